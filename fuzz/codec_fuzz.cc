// libFuzzer target of one decoder: MESH_FUZZ_CODEC names it ("json", "protobuf", "protobuf4",
// "yaml", "toml" or "xml"). Decodes the input into records of every field kind, an any-value and
// call envelopes, then writes what it read and reads that again. Any crash, sanitizer report or
// unbounded recursion is a finding; errors are expected.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec_fuzz_records.h"
#include "mesh/codec/proto/protobuf.h"
#include "mesh/codec/proto4/protobuf4.h"
#include "mesh/codec/text_codecs.h"

namespace {

using namespace mesh;               // NOLINT
using namespace mesh::codec::fuzz;  // NOLINT

const codec::Codec& Subject() {
  static const codec::Codec* c = []() -> const codec::Codec* {
    std::string_view name = MESH_FUZZ_CODEC;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view name = MESH_FUZZ_CODEC;
  if (name == "protobuf4") {
    FuzzParameters p;
    (void)Subject().DecodeString(input, macro::Any::Ref(&p));
    (void)Subject().EncodeString(macro::Any::Ref(&p));
    FuzzReturns r;
    (void)Subject().DecodeString(input, macro::Any::Ref(&r));
    (void)Subject().EncodeString(macro::Any::Ref(&r));
    return 0;
  }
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
