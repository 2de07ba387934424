// Golden tests of the shared records' wire forms: one filled and one empty value of every record,
// written by the "json", "yaml", "xml" and "protobuf" codecs (the binary form as hexadecimal) and
// compared with the checked-in files under golden/. Set MESH_UPDATE_GOLDEN=1 to rewrite them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "mesh/codec/codec.h"
#include "mesh/codec/register.h"
#include "mesh/didor/records.h"
#include "mesh/macro/registry.h"
#include "mesh/types/identity.h"
#include "mesh/types/payload.h"
#include "mesh/types/records.h"
#include "mesh/types/registration.h"

namespace mesh::types {
namespace {

using macro::Kind;
using macro::Type;

// Fills the object v of type t with values made from the field path, so that every field of
// every nested record shows on the wire.
void Fill(const Type* t, void* v, const std::string& path, int depth) {
  if (t == macro::TypeOf<Time>()) {
    *static_cast<Time*>(v) =
        Time::Unix(1700000000, 123000000);  // UTC: the text forms do not hang on the zone
    return;
  }
  const int64_t n = static_cast<int64_t>(path.size());
  switch (t->kind) {
    case Kind::kBool:
      *static_cast<bool*>(v) = true;
      break;
    case Kind::kInt8:
      *static_cast<int8_t*>(v) = static_cast<int8_t>(n);
      break;
    case Kind::kInt16:
      *static_cast<int16_t*>(v) = static_cast<int16_t>(n);
      break;
    case Kind::kInt32:
      *static_cast<int32_t*>(v) = static_cast<int32_t>(n);
      break;
    case Kind::kInt64:
      *static_cast<int64_t*>(v) = n * 1000001;
      break;
    case Kind::kUint8:
      *static_cast<uint8_t*>(v) = static_cast<uint8_t>(n);
      break;
    case Kind::kUint16:
      *static_cast<uint16_t*>(v) = static_cast<uint16_t>(n);
      break;
    case Kind::kUint32:
      *static_cast<uint32_t*>(v) = static_cast<uint32_t>(n);
      break;
    case Kind::kUint64:
      *static_cast<uint64_t*>(v) = static_cast<uint64_t>(n);
      break;
    case Kind::kFloat32:
      *static_cast<float*>(v) = 1.5f;
      break;
    case Kind::kFloat64:
      *static_cast<double*>(v) = 2.5;
      break;
    case Kind::kString:
      *static_cast<std::string*>(v) = path;
      break;
    case Kind::kBytes:
      *static_cast<macro::Bytes*>(v) = macro::Bytes(std::string("\x01\xfe", 2) + path);
      break;
    case Kind::kAny:
      *static_cast<macro::Any*>(v) = macro::Any::Of(path);
      break;
    case Kind::kList:
      Fill(t->elem, t->append(v), path + "0", depth + 1);
      break;
    case Kind::kMap: {
      std::string key = "k";
      if (t->key->kind == Kind::kString) Fill(t->elem, t->emplace(v, &key), path + ".k", depth + 1);
      break;
    }
    case Kind::kNullable:
      if (depth < 6) Fill(t->elem, t->engage(v), path, depth + 1);
      break;
    case Kind::kWrapper:
      Fill(t->elem, t->mderef(v), path, depth + 1);
      break;
    case Kind::kRecord:
      for (const macro::FieldInfo& f : t->fields) Fill(f.type(), f.Get(v), std::string(f.name), depth + 1);
      break;
    default:
      break;
  }
}

struct Sample {
  std::string name;
  std::function<macro::Any(bool filled)> make;
};

template <class R>
Sample Of(std::string name) {
  return {std::move(name), [](bool filled) {
            auto value = std::make_shared<R>();
            if (filled) Fill(macro::TypeOf<R>(), value.get(), "", 0);
            return macro::Any(macro::TypeOf<R>(), value);
          }};
}

std::vector<Sample> Samples() {
  return {
      Of<Principal>("Principal"),
      Of<Location>("Location"),
      Of<Environ>("Environ"),
      Of<Route>("Route"),
      Of<RouteCertificate>("RouteCertificate"),
      Of<Institution>("Institution"),
      Of<Domain>("Domain"),
      Of<Registration>("Registration"),
      Of<Metadata>("Metadata"),
      Of<Reference>("Reference"),
      Of<Service>("Service"),
      Of<Versions>("Versions"),
      Of<Entity>("Entity"),
      Of<CacheEntity>("CacheEntity"),
      Of<Event>("Event"),
      Of<Topic>("Topic"),
      Of<Paging>("Paging"),
      Of<Page<std::shared_ptr<Route>>>("Page of Route"),
      Of<Page<macro::Any>>("Page of any"),
      Of<Outbound>("Outbound"),
      Of<Timeout>("Timeout"),
      Of<KeyExInput>("KeyExInput"),
      Of<KeyExOutput>("KeyExOutput"),
      Of<Keys>("Keys"),
      Of<KeyCsr>("KeyCsr"),
      Of<Credential>("Credential"),
      Of<AccessToken>("AccessToken"),
      Of<AccessGrant>("AccessGrant"),
      Of<AccessCode>("AccessCode"),
      Of<AccessID>("AccessID"),
      Of<Captcha>("Captcha"),
      Of<FileEntry>("FileEntry"),
      Of<Document>("Document"),
      Of<Entry>("Entry"),
      Of<Script>("Script"),
      Of<Vertex>("Vertex"),
      Of<Side>("Side"),
      Of<Triple>("Triple"),
      Of<Tuple>("Tuple"),
      Of<Quad>("Quad"),
      Of<Worker>("Worker"),
      Of<WorkVertex>("WorkVertex"),
      Of<WorkSide>("WorkSide"),
      Of<WorkChart>("WorkChart"),
      Of<WorkGroup>("WorkGroup"),
      Of<WorkIntent>("WorkIntent"),
      Of<OSCharts>("OSCharts"),
      Of<TCPPayload>("TCPPayload"),
      Of<TCPPacket>("TCPPacket"),
      Of<ProbeNode>("ProbeNode"),
      Of<ProbeEdge>("ProbeEdge"),
      Of<ProbeResponse>("ProbeResponse"),
      Of<ReCryptKey>("ReCryptKey"),
      Of<ReCryptObject>("ReCryptObject"),
      Of<DtxDefinition>("DtxDefinition"),
      Of<DtxBranch>("DtxBranch"),
      Of<DistributeOption>("DistributeOption"),
      Of<TransformOption>("TransformOption"),
      Of<didor::RootKey>("RootKey"),
      Of<didor::IncAck>("IncAck"),
      Of<didor::IncNode>("IncNode"),
      Of<didor::IncNodeID>("IncNodeID"),
      Of<didor::IncContractID>("IncContractID"),
      Of<didor::IncState>("IncState"),
      Of<didor::IncOption>("IncOption"),
  };
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class GoldenTest : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { codec::RegisterCodecs(); }
};

std::string Write(const codec::Codec& codec, const std::string& format, const macro::Any& value) {
  if (format == "protobuf") {
    auto buffer = codec.Encode(value);
    if (buffer.err) return "error: " + cause::Parse(buffer.err).message;
    return buffer.value ? Hex(buffer.value->Unread()) : "";
  }
  auto text = codec.EncodeString(value);
  return text.err ? "error: " + cause::Parse(text.err).message : text.value;
}

TEST_P(GoldenTest, EveryRecordInTheFormat) {
  const std::string format = GetParam();
  auto codec = macro::Load<codec::Codec>().GetAs<codec::Codec>(format);
  ASSERT_TRUE(codec);
  std::ostringstream got;
  for (const Sample& sample : Samples()) {
    for (bool filled : {true, false}) {
      got << "== " << sample.name << (filled ? " filled" : " empty") << "\n";
      got << Write(*codec, format, sample.make(filled)) << "\n";
    }
  }
  const std::string path = std::string(MESH_TEST_DATA) + "/golden/records." + format + ".txt";
  if (std::getenv("MESH_UPDATE_GOLDEN")) {
    std::ofstream(path) << got.str();
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::stringstream want;
  want << file.rdbuf();
  EXPECT_EQ(got.str(), want.str()) << "format " << format;
}

INSTANTIATE_TEST_SUITE_P(Formats, GoldenTest, testing::Values("json", "yaml", "xml", "protobuf"));

// The forms that differ from the common rule, read off the codecs' output.
class FormTest : public GoldenTest {};

std::string Json(const macro::Any& value) {
  return macro::Load<codec::Codec>().GetAs<codec::Codec>("json")->EncodeString(value).value;
}

TEST_F(FormTest, Exceptions) {
  EXPECT_EQ(Json(macro::Any::Of(Versions{})), "{}");
  EXPECT_EQ(Json(macro::Any::Of(Versions{"1.6.0.0", std::nullopt})), R"({"version":"1.6.0.0"})");

  Location location{{"QV1", "JG1"}, "ip", "1", "h", "n"};
  EXPECT_EQ(Json(macro::Any::Of(location)),
            R"({"node_id":"QV1","inst_id":"JG1","ip":"ip","port":"1","host":"h","name":"n"})");
  auto yaml = macro::Load<codec::Codec>().GetAs<codec::Codec>("yaml");
  std::string location_yaml = yaml->EncodeString(macro::Any::Of(location)).value;
  EXPECT_NE(location_yaml.find("principal:"), std::string::npos) << location_yaml;

  EXPECT_EQ(Json(macro::Any::Of(KeyExInput{"s", "f", "t"})),
            R"({"sessionId":"s","fromNode":"f","toNode":"t"})");
  std::string keyex_yaml = yaml->EncodeString(macro::Any::Of(KeyExInput{"s", "f", "t"})).value;
  EXPECT_NE(keyex_yaml.find("sessionid:"), std::string::npos) << keyex_yaml;

  TCPPacket packet;
  packet.TCPPayload.Idx = 1;
  EXPECT_EQ(Json(macro::Any::Of(packet)),
            R"({"idx":1,"flag":0,"body":null,"bucket":"","src":"","ref":"","dst":"","sni":"","addr":""})");
  EXPECT_EQ(Json(macro::Any::Of(OSCharts{})),
            R"({"ReleaseName":"","RepoName":"","ChartName":"","K8sNamespace":"","ChartArgs":null,"Cfs":null,)"
            R"("ChartType":"","UniqueName":"","KubeConfig":null})");

  Entry entry;
  entry.UpdateAt = Time::UnixMilli(1700000000000);
  EXPECT_EQ(Json(macro::Any::Of(entry)), R"({"key":"","value":null,"update_at":1700000000000})");
  DtxDefinition dtx;
  dtx.Timeout = Duration{1500000000};
  EXPECT_EQ(Json(macro::Any::Of(dtx)), R"({"xid":"","timeout":1500,"schema":"","flags":0})");
  EXPECT_EQ(Json(macro::Any::Of(KeyCsr{})).find(R"("expire_at":-62135596800000)") != std::string::npos, true);

  // Side carries Dst and Label both under field number 1 (tag 0x0a).
  auto protobuf = macro::Load<codec::Codec>().GetAs<codec::Codec>("protobuf");
  Side side;
  side.Dst = "d";
  side.Label = "l";
  EXPECT_TRUE(Hex(protobuf->Encode(macro::Any::Of(side)).value->Unread()).starts_with("0a01640a016c"));

  Registration registration;
  std::string registration_yaml = yaml->EncodeString(macro::Any::Of(registration)).value;
  for (const char* key :
       {"instance_id:", "name:", "kind:", "address:", "content:", "timestamp:", "attachments:"}) {
    EXPECT_NE(registration_yaml.find(key), std::string::npos) << key << "\n" << registration_yaml;
  }
}

}  // namespace
}  // namespace mesh::types
