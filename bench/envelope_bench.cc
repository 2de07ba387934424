// Encode and decode of two envelopes made from the interface tables, the parameters of
// Network.Refresh (a list of 100 routes) and the returns of Network.Index (a page of 100 routes),
// in "json" and "protobuf", beside hand-written records of the same fields through the same
// codecs. Prints the ratios (generated / hand-written) at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "mesh/codec/proto/protobuf.h"
#include "mesh/codec/text_codecs.h"
#include "mesh/proxy/envelopes.h"
#include "ratio_reporter.h"

namespace {

using namespace mesh;  // NOLINT
using macro::Any;
using macro::Field;

// The same fields as the generated envelopes, declared by hand.
struct HandRefreshParameters {
  static constexpr std::string_view kTypeName = "bench.RefreshParameters";
  proxy::AttachmentMap Attachments;
  // Payload looks for a member with this name to pick the builder. Under another name it would
  // pick IndexReturns, which does not compile for this type.
  types::Refs<types::Route> Routes;
  static constexpr auto kFields =
      std::make_tuple(Field<&HandRefreshParameters::Attachments>("Attachments", "attachments", -1),
                      Field<&HandRefreshParameters::Routes>("Routes", "routes", 0));
};

struct HandIndexReturns {
  static constexpr std::string_view kTypeName = "bench.IndexReturns";
  std::string Code;
  std::string Message;
  std::shared_ptr<macro::Cause> Cause;
  types::PageOf<types::Route> Content;
  static constexpr auto kFields = std::make_tuple(
      Field<&HandIndexReturns::Code>("Code", "code", 0).Comment("Result code"),
      Field<&HandIndexReturns::Message>("Message", "message", 5).Comment("Result message"),
      Field<&HandIndexReturns::Cause>("Cause", "cause", 10).Comment("Service cause stacktrace"),
      Field<&HandIndexReturns::Content>("Content", "content", 15));
};

// Adding 100 keeps the numbers at three digits, so all the ids are 16 characters long: i = 7 gives
// a NodeId ending in 107, with Status 3 and Version 7. Each call makes new records, so no two
// payloads share a route.
std::vector<std::shared_ptr<types::Route>> Routes() {
  std::vector<std::shared_ptr<types::Route>> routes;
  for (int i = 0; i < 100; ++i) {
    auto r = std::make_shared<types::Route>();
    r->NodeId = "LX00000100000" + std::to_string(100 + i);
    r->InstId = "JG00000100000" + std::to_string(100 + i);
    r->Name = "node " + std::to_string(i);
    r->InstName = "institution " + std::to_string(i);
    r->Address = "10.0.0." + std::to_string(i) + ":8865";
    r->Describe = "a peer node";
    r->Status = i % 4;
    r->Version = i;
    r->ExpireAt = 1700000000000 + i;
    routes.push_back(std::move(r));
  }
  return routes;
}

// Fills either parameter type, since both have the same member names. Attachments is a pointer and
// is allocated before the entry goes in.
template <class P>
P RefreshParameters() {
  P p;
  p.Attachments = std::make_shared<std::map<std::string, std::string>>();
  (*p.Attachments)["mesh-trace-id"] = "0a1b2c3d4e5f";
  p.Routes = Routes();
  return p;
}

template <class R>
R IndexReturns() {
  R r;
  r.Code = "E0000000000";
  r.Message = "Success";
  r.Content = std::make_shared<types::Page<std::shared_ptr<types::Route>>>();
  r.Content->Index = 1;
  // Limit and Total state the 100 records that Routes returns, so the three have to change
  // together.
  r.Content->Limit = 100;
  r.Content->Total = 100;
  r.Content->Data = Routes();
  return r;
}

// The record as a value for the codecs, the way the call core hands envelopes over.
Any ValueOf(HandRefreshParameters& p) { return Any::AddressOf(&p); }
// The value refers to the caller's record instead of holding a copy, so the record must outlive
// it. Decode depends on this to have its target filled.
Any ValueOf(HandIndexReturns& r) { return Any::AddressOf(&r); }
Any ValueOf(proxy::MeshNetworkRefreshParameters& p) { return proxy::ValueOf(p); }
Any ValueOf(proxy::MeshNetworkIndexReturns& r) { return proxy::ValueOf(r); }

// Zero selects JSON and any other number Protocol Buffers. Both codecs are built on the first call
// and last to the end of the program, so the returned reference stays valid.
const codec::Codec& CodecNamed(int which) {
  static const codec::Json json;
  static const codec::proto::Protobuf protobuf;
  // Without the cast the two arms would be unrelated types and the conditional would not compile.
  return which == 0 ? static_cast<const codec::Codec&>(json) : protobuf;
}

// The test is made while compiling and the branch not taken is never instantiated. That is
// required, because IndexReturns<E> would not compile for a type without Code and Content.
template <class E>
E Payload() {
  if constexpr (requires(E e) { e.Routes; }) {
    return RefreshParameters<E>();
  } else {
    return IndexReturns<E>();
  }
}

template <class E>
void Encode(benchmark::State& s) {
  const codec::Codec& c = CodecNamed(static_cast<int>(s.range(0)));
  E e = Payload<E>();
  Any v = ValueOf(e);
  for (auto _ : s) benchmark::DoNotOptimize(c.Encode(v));
}

template <class E>
void Decode(benchmark::State& s) {
  const codec::Codec& c = CodecNamed(static_cast<int>(s.range(0)));
  E e = Payload<E>();
  std::string bytes = c.EncodeString(ValueOf(e)).value;
  for (auto _ : s) {
    // A new record each round, so its construction and destruction are part of the time for both
    // kinds of envelope alike.
    E back;
    benchmark::DoNotOptimize(c.DecodeString(bytes, ValueOf(back)));
  }
  s.counters["bytes"] = static_cast<double>(bytes.size());
}

// Argument 0: "json", 1: "protobuf".
BENCHMARK(Encode<proxy::MeshNetworkRefreshParameters>)->Arg(0)->Arg(1);
BENCHMARK(Encode<HandRefreshParameters>)->Arg(0)->Arg(1);
BENCHMARK(Decode<proxy::MeshNetworkRefreshParameters>)->Arg(0)->Arg(1);
BENCHMARK(Decode<HandRefreshParameters>)->Arg(0)->Arg(1);
BENCHMARK(Encode<proxy::MeshNetworkIndexReturns>)->Arg(0)->Arg(1);
BENCHMARK(Encode<HandIndexReturns>)->Arg(0)->Arg(1);
BENCHMARK(Decode<proxy::MeshNetworkIndexReturns>)->Arg(0)->Arg(1);
BENCHMARK(Decode<HandIndexReturns>)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mesh::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (time of the generated envelope / time of the hand-written record):\n");
  for (const char* op : {"Encode", "Decode"}) {
    // Two operations, two codecs and two envelopes make eight ratios. The argument strings have to
    // agree with the numbers that CodecNamed takes.
    for (const auto& [arg, codec] : {std::pair{"0", "json"}, std::pair{"1", "protobuf"}}) {
      for (const auto& [generated, hand] :
           {std::pair{"proxy::MeshNetworkRefreshParameters", "HandRefreshParameters"},
            std::pair{"proxy::MeshNetworkIndexReturns", "HandIndexReturns"}}) {
        std::string label = std::string(op) + " " + generated + " " + codec;
        // The names must match the registered text exactly, with the proxy:: prefix and the
        // argument, such as "Encode<proxy::MeshNetworkIndexReturns>/1" against
        // "Encode<HandIndexReturns>/1".
        reporter.Ratio(label, std::string(op) + "<" + generated + ">/" + arg,
                       std::string(op) + "<" + hand + ">/" + arg, 1.05);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
