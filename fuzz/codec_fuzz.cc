// libFuzzer target of one decoder: the target's CodecName() names it ("json", "protobuf",
// "protobuf4", "yaml", "toml" or "xml"; codec.cmake gives each target its own, so that this file
// is compiled once for all of them). Decodes the input into records of every field kind, an any-value and
// call envelopes (hand-written ones and some made from the interface tables), then writes what it
// read and reads that again. For "json" it also reads the input into some of them through the
// streaming reader alone and stops at the first target or error that differs from the Jsonizer's.
// Any crash, sanitizer report, unbounded recursion or such difference is a finding; errors are
// expected.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "codec_fuzz_records.h"
#include "mesh/codec/json_reader.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/codec/proto/protobuf.h"
#include "mesh/codec/proto4/protobuf4.h"
#include "mesh/codec/text_codecs.h"
#include "mesh/proxy/envelopes.h"

namespace mesh::codec::fuzz {
std::string_view CodecName();
}  // namespace mesh::codec::fuzz

namespace {

using namespace mesh;               // NOLINT
using namespace mesh::codec::fuzz;  // NOLINT

const codec::Codec& Subject() {
  static const codec::Codec* c = []() -> const codec::Codec* {
    std::string_view name = CodecName();
    if (name == "json") return new codec::Json();
    if (name == "protobuf") return new codec::proto::Protobuf();
    if (name == "protobuf4") return new codec::proto4::Protobuf4();
    if (name == "yaml") return new codec::Yaml();
    if (name == "toml") return new codec::Toml();
    return new codec::Xml();
  }();
  return *c;
}

template <class T>
void Through(std::string_view input) {
  const codec::Codec& c = Subject();
  T value{};
  auto [v, err] = c.DecodeString(input, macro::Any::Ref(&value));
  if (err) return;
  auto [text, werr] = c.EncodeString(macro::Any::Ref(&value));
  if (werr) return;
  T again{};
  (void)c.DecodeString(text, macro::Any::Ref(&again));
}

// Envelopes made from the interface tables, as the call core and the transports decode them:
// into a new envelope through its Value, then written and read again.
template <class E>
void Envelope(std::string_view input) {
  const codec::Codec& c = Subject();
  E value;
  auto [v, err] = c.DecodeString(input, proxy::ValueOf(value));
  if (err) return;
  auto [text, werr] = c.EncodeString(proxy::ValueOf(value));
  if (werr) return;
  E again;
  (void)c.DecodeString(text, proxy::ValueOf(again));
}

// Generated envelopes with a record (KV.Put), a list of records (Network.Refresh), a map and
// bytes (Session.Push), a duration (Scheduler.Period), a page of records (Network.Index) and an
// interface result (Transport.Open).
void Envelopes(std::string_view input) {
  Envelope<proxy::MeshKVPutParameters>(input);
  Envelope<proxy::MeshNetworkRefreshParameters>(input);
  Envelope<proxy::MeshSessionPushParameters>(input);
  Envelope<proxy::MeshSchedulerPeriodParameters>(input);
  Envelope<proxy::MeshNetworkIndexReturns>(input);
  Envelope<proxy::MeshKVGetReturns>(input);
  Envelope<proxy::MeshTransportOpenReturns>(input);
}

// The Jsonizer's read of input (simdjson's index for short texts) against the streaming reader's:
// the same error text and the same target, written back.
template <class T>
void SameAsStreamed(std::string_view input, codec::ReadOptions options = {}) {
  T fast{}, streamed{};
  cause::Error a = codec::Jsonizer::UnmarshalValue(input, macro::TypeOf<T>(), &fast, options);
  cause::Error b = codec::internal::UnmarshalStreamed(input, macro::TypeOf<T>(), &streamed, options);
  std::string ta = a ? a.Text() : "", tb = b ? b.Text() : "";
  std::string wa = codec::Jsonizer::Marshal(macro::Any::Ref(&fast)).value;
  std::string wb = codec::Jsonizer::Marshal(macro::Any::Ref(&streamed)).value;
  if (ta == tb && wa == wb) return;
  std::fprintf(stderr, "readers differ:\n  error %s\n     vs %s\n  target %s\n      vs %s\n", ta.c_str(),
               tb.c_str(), wa.c_str(), wb.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view name = codec::fuzz::CodecName();
  if (name == "protobuf4") {
    FuzzParameters p;
    (void)Subject().DecodeString(input, macro::Any::Ref(&p));
    (void)Subject().EncodeString(macro::Any::Ref(&p));
    FuzzReturns r;
    (void)Subject().DecodeString(input, macro::Any::Ref(&r));
    (void)Subject().EncodeString(macro::Any::Ref(&r));
    Envelopes(input);
    return 0;
  }
  if (name == "json") {
    SameAsStreamed<macro::Any>(input);
    SameAsStreamed<macro::Any>(input, {.use_number = true, .disallow_unknown_fields = true});
    SameAsStreamed<Wide>(input);
    SameAsStreamed<Loose>(input);
    SameAsStreamed<std::shared_ptr<Node>>(input);
  }
  Envelopes(input);
  Through<Wide>(input);
  Through<std::shared_ptr<Node>>(input);
  Through<std::vector<std::string>>(input);
  Through<std::map<std::string, int32_t>>(input);
  if (name != "protobuf") {
    Through<macro::Any>(input);
    Through<Loose>(input);
  }
  return 0;
}
