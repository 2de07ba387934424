// Encode and decode of one returns envelope (a record of ten fields and a list of 100 such records)
// in "json" and "protobuf", beside the same data through generated Protocol Buffers code (binary,
// and its JSON printer and parser) and through nlohmann-json's DOM; the "json" reads also of one
// record, of broken texts and through the streaming reader alone. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "codec_bench.pb.h"
#include "mesh/codec/json_reader.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/codec/proto/protobuf.h"
#include "mesh/crypt/base64.h"
#include "mesh/macro/method.h"
#include "ratio_reporter.h"

namespace {

using mesh::macro::Any;
using mesh::macro::Bytes;
using mesh::macro::Field;

struct Item {
  static constexpr std::string_view kTypeName = "bench.Item";
  std::string Name;
  std::string Id;
  int64_t Count = 0;
  int32_t Status = 0;
  double Score = 0;
  bool Active = false;
  std::vector<std::string> Labels;
  std::map<std::string, std::string> Meta;
  Bytes Blob;
  int64_t UpdatedAt = 0;
  static constexpr auto kFields = std::make_tuple(
      Field<&Item::Name>("Name", "name", 1), Field<&Item::Id>("Id", "id", 2),
      Field<&Item::Count>("Count", "count", 3), Field<&Item::Status>("Status", "status", 4),
      Field<&Item::Score>("Score", "score", 5), Field<&Item::Active>("Active", "active", 6),
      Field<&Item::Labels>("Labels", "labels", 7), Field<&Item::Meta>("Meta", "meta", 8),
      Field<&Item::Blob>("Blob", "blob", 9), Field<&Item::UpdatedAt>("UpdatedAt", "updated_at", 10));
};

// Data puts record 0 in Head and records 1 to 100 in Items, so one envelope carries 101 records in
// all.
struct Page {
  static constexpr std::string_view kTypeName = "bench.Page";
  std::shared_ptr<Item> Head;
  std::vector<std::shared_ptr<Item>> Items;
  static constexpr auto kFields =
      std::make_tuple(Field<&Page::Head>("Head", "head", 1), Field<&Page::Items>("Items", "items", 2));
};

struct Returns {
  static constexpr std::string_view kTypeName = "bench.Returns";
  std::string Code;
  std::string Message;
  std::shared_ptr<mesh::macro::Cause> Cause;
  std::shared_ptr<Page> Content;
  static constexpr auto kFields = std::make_tuple(
      Field<&Returns::Code>("Code", "code", 0), Field<&Returns::Message>("Message", "message", 5),
      Field<&Returns::Cause>("Cause", "cause", 10), Field<&Returns::Content>("Content", "content", 15));
};

// Every value follows from i alone, so each run works on the same input. For i = 7 the name is
// "service-7", the Id ends in 1007, Status is 3, Score 1.75, Active true, the third label "zone-1"
// and Blob is 24 times 'h'.
std::shared_ptr<Item> MakeItem(int i) {
  auto it = std::make_shared<Item>();
  it->Name = "service-" + std::to_string(i);
  it->Id = "LX0000010000" + std::to_string(1000 + i);
  it->Count = 1000000 + i;
  it->Status = i % 4;
  it->Score = i * 0.25;
  it->Active = i % 2;
  it->Labels = {"mpc", "tee", "zone-" + std::to_string(i % 3)};
  it->Meta = {{"owner", "inst" + std::to_string(i)}, {"region", "east"}};
  it->Blob = Bytes(std::string(24, static_cast<char>('a' + i % 26)));
  it->UpdatedAt = 1700000000000 + i;
  return it;
}

// Builds the envelope on the first call and returns the same object afterwards. It is never
// deleted, so no destructor runs for it at exit. The benchmarks share it, and the ones that cast
// away const rely on the encoder leaving it unchanged.
const Returns& Data() {
  static const Returns* r = [] {
    auto* out = new Returns();
    out->Code = "E0000000000";
    out->Message = "ok";
    out->Content = std::make_shared<Page>();
    out->Content->Head = MakeItem(0);
    for (int i = 1; i <= 100; ++i) out->Content->Items.push_back(MakeItem(i));
    return out;
  }();
  return *r;
}

// Adds to m rather than replacing its content: add_labels appends, so a message filled twice would
// hold six labels instead of three. Both callers pass a newly made sub-message.
void Fill(mesh::bench::Item& m, const Item& it) {
  m.set_name(it.Name);
  m.set_id(it.Id);
  m.set_count(it.Count);
  m.set_status(it.Status);
  m.set_score(it.Score);
  m.set_active(it.Active);
  for (const auto& l : it.Labels) m.add_labels(l);
  for (const auto& [k, v] : it.Meta) (*m.mutable_meta())[k] = v;
  m.set_blob(it.Blob);
  m.set_updated_at(it.UpdatedAt);
}

const mesh::bench::Returns& Generated() {
  static const mesh::bench::Returns* g = [] {
    auto* m = new mesh::bench::Returns();
    const Returns& r = Data();
    m->set_code(r.Code);
    m->set_message(r.Message);
    Fill(*m->mutable_content()->mutable_head(), *r.Content->Head);
    for (const auto& it : r.Content->Items) Fill(*m->mutable_content()->add_items(), *it);
    return m;
  }();
  return *g;
}

// nlohmann-json DOM mapping of the same records.
nlohmann::json ToDom(const Item& it) {
  // nlohmann-json reads a braced list whose elements are all pairs starting with a string as an
  // object, not an array. JSON has no type for raw bytes, so Blob goes in as Base64 text, which
  // FromDom turns back.
  return nlohmann::json{
      {"name", it.Name},           {"id", it.Id},       {"count", it.Count},
      {"status", it.Status},       {"score", it.Score}, {"active", it.Active},
      {"labels", it.Labels},       {"meta", it.Meta},   {"blob", mesh::crypt::Base64Encode(it.Blob)},
      {"updated_at", it.UpdatedAt}};
}
nlohmann::json ToDom(const Returns& r) {
  // Starts as an explicit array, because a default json value is null and an empty list would then
  // be written as null instead of [].
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : r.Content->Items) items.push_back(ToDom(*it));
  return nlohmann::json{{"code", r.Code},
                        {"message", r.Message},
                        {"cause", nullptr},
                        {"content", {{"head", ToDom(*r.Content->Head)}, {"items", std::move(items)}}}};
}
void FromDom(const nlohmann::json& j, Item& it) {
  it.Name = j.at("name").get<std::string>();
  it.Id = j.at("id").get<std::string>();
  it.Count = j.at("count").get<int64_t>();
  it.Status = j.at("status").get<int32_t>();
  it.Score = j.at("score").get<double>();
  it.Active = j.at("active").get<bool>();
  it.Labels = j.at("labels").get<std::vector<std::string>>();
  it.Meta = j.at("meta").get<std::map<std::string, std::string>>();
  it.Blob = Bytes(mesh::crypt::Base64Decode(j.at("blob").get<std::string>()).value);
  it.UpdatedAt = j.at("updated_at").get<int64_t>();
}
void FromDom(const nlohmann::json& j, Returns& r) {
  r.Code = j.at("code").get<std::string>();
  r.Message = j.at("message").get<std::string>();
  r.Content = std::make_shared<Page>();
  r.Content->Head = std::make_shared<Item>();
  FromDom(j.at("content").at("head"), *r.Content->Head);
  for (const auto& e : j.at("content").at("items")) {
    auto it = std::make_shared<Item>();
    FromDom(e, *it);
    r.Content->Items.push_back(std::move(it));
  }
}

void BM_Protobuf_Encode(benchmark::State& s) {
  Any v = Any::AddressOf(const_cast<Returns*>(&Data()));
  for (auto _ : s) benchmark::DoNotOptimize(mesh::codec::proto::Marshal(v));
}
void BM_Protobuf_Decode(benchmark::State& s) {
  std::string bytes = mesh::codec::proto::Marshal(Any::AddressOf(const_cast<Returns*>(&Data()))).value;
  for (auto _ : s) {
    // A new target each round keeps the lists from one decode out of the next. Making and
    // destroying it counts in the measured time, as it does in the other decode benchmarks.
    Returns r;
    benchmark::DoNotOptimize(mesh::codec::proto::Unmarshal(bytes, Any::Ref(&r)));
  }
  s.counters["bytes"] = static_cast<double>(bytes.size());
}
void BM_Generated_Encode(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(Generated().SerializeAsString());
}
void BM_Generated_Decode(benchmark::State& s) {
  std::string bytes = Generated().SerializeAsString();
  for (auto _ : s) {
    mesh::bench::Returns m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
  }
  s.counters["bytes"] = static_cast<double>(bytes.size());
}
void BM_Json_Encode(benchmark::State& s) {
  Any v = Any::AddressOf(const_cast<Returns*>(&Data()));
  for (auto _ : s) benchmark::DoNotOptimize(mesh::codec::Jsonizer::Marshal(v));
}
void BM_Json_Decode(benchmark::State& s) {
  std::string text = mesh::codec::Jsonizer::Marshal(Any::Ref(const_cast<Returns*>(&Data()))).value;
  for (auto _ : s) {
    Returns r;
    benchmark::DoNotOptimize(mesh::codec::Jsonizer::Unmarshal(text, r));
  }
  s.counters["bytes"] = static_cast<double>(text.size());
}
// The same envelope through the streaming reader alone (nlohmann-json's parser: texts past the
// indexed limit, and the second read of a broken text).
void BM_Json_DecodeStreamed(benchmark::State& s) {
  std::string text = mesh::codec::Jsonizer::Marshal(Any::Ref(const_cast<Returns*>(&Data()))).value;
  for (auto _ : s) {
    Returns r;
    benchmark::DoNotOptimize(
        mesh::codec::internal::UnmarshalStreamed(text, mesh::macro::TypeOf<Returns>(), &r));
  }
  s.counters["bytes"] = static_cast<double>(text.size());
}
// One record of the envelope's list.
void BM_Json_DecodeRecord(benchmark::State& s) {
  // The temporary record lives until the end of this whole statement, so the value made from it
  // stays valid while Marshal runs.
  std::string text = mesh::codec::Jsonizer::Marshal(Any::Of(*MakeItem(7))).value;
  for (auto _ : s) {
    Item it;
    benchmark::DoNotOptimize(mesh::codec::Jsonizer::Unmarshal(text, it));
  }
  s.counters["bytes"] = static_cast<double>(text.size());
}
// Broken texts, each read into a record: empty, cut in a value, cut in a text, a bad byte with
// a long tail, a second value, nesting far past the depth bound, and the envelope without its
// last byte.
const std::vector<std::string>& BrokenTexts() {
  // The position in this list is the benchmark's argument: 0 is the empty text, 5 the deep nesting
  // and 6 the cut envelope. A text added here needs a wider range where BM_Json_DecodeBroken is
  // registered.
  static const std::vector<std::string> texts = {
      "",
      R"({"name":"x")",
      R"({"name":"x)",
      "{\"name\":" + std::string(1000, '!') + "}",
      R"({"name":"x"} x)",
      std::string(100000, '['),
      [] {
        std::string t = mesh::codec::Jsonizer::Marshal(Any::Ref(const_cast<Returns*>(&Data()))).value;
        t.pop_back();
        return t;
      }(),
  };
  return texts;
}
void BM_Json_DecodeBroken(benchmark::State& s) {
  const std::string& text = BrokenTexts()[static_cast<size_t>(s.range(0))];
  for (auto _ : s) {
    // Returns has no field called name, so texts 1 to 4 carry a key that the target does not
    // declare. The result is not checked; only the time of the read counts.
    Returns r;
    benchmark::DoNotOptimize(mesh::codec::Jsonizer::Unmarshal(text, r));
  }
  s.counters["bytes"] = static_cast<double>(text.size());
}
void BM_GeneratedJson_Encode(benchmark::State& s) {
  for (auto _ : s) {
    std::string out;
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(Generated(), &out));
  }
}
void BM_GeneratedJson_Decode(benchmark::State& s) {
  // The Protocol Buffers JSON mapping quotes 64-bit integers, so this text need not be the one
  // BM_Json_Decode reads; the parser is timed on the output of its own printer.
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(Generated(), &text);
  for (auto _ : s) {
    mesh::bench::Returns m;
    benchmark::DoNotOptimize(google::protobuf::util::JsonStringToMessage(text, &m));
  }
}
void BM_NlohmannDom_Encode(benchmark::State& s) {
  // Building the DOM is timed together with dump, so this covers the whole way from the structs to
  // the text, as BM_Json_Encode does.
  for (auto _ : s) benchmark::DoNotOptimize(ToDom(Data()).dump());
}
void BM_NlohmannDom_Decode(benchmark::State& s) {
  std::string text = ToDom(Data()).dump();
  for (auto _ : s) {
    Returns r;
    // Parsing into a DOM and copying it into the structs both count, so the end result is the same
    // kind of object that BM_Json_Decode fills.
    FromDom(nlohmann::json::parse(text), r);
    benchmark::DoNotOptimize(r);
  }
}

// Each benchmark is registered under its function name, and main looks the results up by those
// strings, so renaming one that has a ratio means changing main too.
BENCHMARK(BM_Protobuf_Encode);
BENCHMARK(BM_Generated_Encode);
BENCHMARK(BM_Protobuf_Decode);
BENCHMARK(BM_Generated_Decode);
BENCHMARK(BM_Json_Encode);
BENCHMARK(BM_NlohmannDom_Encode);
BENCHMARK(BM_GeneratedJson_Encode);
BENCHMARK(BM_Json_Decode);
BENCHMARK(BM_Json_DecodeStreamed);
BENCHMARK(BM_Json_DecodeRecord);
// Both ends are included, which gives seven runs named BM_Json_DecodeBroken/0 to /6, one for each
// text.
BENCHMARK(BM_Json_DecodeBroken)->DenseRange(0, 6);
BENCHMARK(BM_NlohmannDom_Decode);
BENCHMARK(BM_GeneratedJson_Decode);

}  // namespace

// Initialize has to come first, as it takes the benchmark flags out of argv. The reporter is
// handed to the run and gets the timings there, so the ratios can be asked for only afterwards.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mesh::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (time of ours / time of theirs):\n");
  reporter.Ratio("protobuf encode / generated binary encode", "BM_Protobuf_Encode", "BM_Generated_Encode",
                 1.5);
  reporter.Ratio("protobuf decode / generated binary decode", "BM_Protobuf_Decode", "BM_Generated_Decode",
                 1.5);
  reporter.Ratio("json encode / nlohmann DOM encode", "BM_Json_Encode", "BM_NlohmannDom_Encode", 1.0);
  reporter.Ratio("json decode / nlohmann DOM decode", "BM_Json_Decode", "BM_NlohmannDom_Decode", 1.0);
  reporter.Ratio("json encode / generated JSON printer", "BM_Json_Encode", "BM_GeneratedJson_Encode", 1.0);
  reporter.Ratio("json decode / generated JSON parser", "BM_Json_Decode", "BM_GeneratedJson_Decode", 1.0);
  reporter.Ratio("json decode / the streaming reader alone", "BM_Json_Decode", "BM_Json_DecodeStreamed", 1.0);
  benchmark::Shutdown();
  return 0;
}
