// Tests of the shared records' own operations and of the forms their field tables declare.
#include "mesh/types/records.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "mesh/types/identity.h"
#include "mesh/types/payload.h"
#include "mesh/types/registration.h"

namespace mesh::types {
namespace {

TEST(IdentityTest, TextForms) {
  Principal p{"QV1", "JG1"};
  EXPECT_EQ(p.String(), R"({"node_id":"QV1","inst_id":"JG1"})");
  Location l{p, "10.0.0.1", "7304", "host-a", "mesh"};
  EXPECT_EQ(
      l.String(),
      R"({"node_id":"QV1","inst_id":"JG1","ip":"10.0.0.1","host":"host-a","port":"7304","name":"mesh"})");
  // Put in as they are, without escaping.
  EXPECT_EQ((Principal{"a\"b", ""}).String(), R"({"node_id":"a"b","inst_id":""})");
}

TEST(IdentityTest, ID) {
  Route route;
  route.NodeId = "QV12345A0000421";
  EXPECT_EQ(route.ID(nullptr), (NodeID{"QV", "12345", "A", "000042", "1"}));

  route.NodeId = "QV12345A000042";
  Capture log;
  EXPECT_EQ(route.ID(nullptr), NodeID{});
  EXPECT_TRUE(log.HoldsAt("ERR", "NodeID QV12345A000042 is illegal.")) << log.Text();

  Environ env;
  env.NodeId = "QV12345A0000421";
  EXPECT_EQ(env.ID(nullptr).SEQ, "000042");
}

TEST(IdentityTest, RouteCopyAndCertificate) {
  Route route;
  route.NodeId = "n";
  route.Category = "tee";
  route.HostKey = "hk";
  route.GuestCrt = "gc";
  route.Downstream = 9;
  auto copy = route.Copy();
  EXPECT_EQ(*copy, route);
  EXPECT_NE(copy.get(), &route);
  EXPECT_EQ(route.GetCertificate(nullptr), (RouteCertificate{"", "hk", "", "", "", "gc"}));
  route.Address = "a:1,b:2";
  EXPECT_EQ(route.URC().Addrs(), (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(IdentityTest, CertificateOverride) {
  const RouteCertificate mine{"hr", "hk", "hc", "gr", "gk", "gc"};
  struct Case {
    std::optional<RouteCertificate> other;
    RouteCertificate want;
  } cases[] = {
      {std::nullopt, mine},
      {RouteCertificate{"HR", "HK", "", "", "", ""}, {"HR", "hk", "hc", "gr", "gk", "gc"}},
      {RouteCertificate{"", "", "", "", "GK", "GC"}, {"hr", "hk", "hc", "gr", "GK", "GC"}},
      {RouteCertificate{"HR", "HK", "HC", "GR", "GK", "GC"}, {"HR", "HK", "HC", "GR", "GK", "GC"}},
      {RouteCertificate{"", "", "HC", "GR", "GK", ""}, {"hr", "hk", "hc", "GR", "gk", "gc"}},
  };
  for (const Case& c : cases) {
    RouteCertificate got = mine.Override(c.other ? &*c.other : nullptr);
    EXPECT_EQ(got, c.want);
  }
  Route route;
  route.HostRoot = "R";
  route.GuestKey = "K";
  route.GuestCrt = "C";
  EXPECT_EQ(mine.Override0(&route), (RouteCertificate{"R", "hk", "hc", "gr", "K", "C"}));
  EXPECT_EQ(mine.Override0(nullptr), mine);
}

TEST(VersionsTest, Compare) {
  struct Case {
    std::string mine, theirs;
    int want;
  } cases[] = {
      {"1.6.0.0", "1.6.*", 0}, {"1.6.0", "1.10.0", 1}, {"1.5", "1.5.1", 0},
      {"", "1.0", -1},         {"", "", -1},           {"1.0", "", 1},
      {"1.4.9", "1.5", -1},    {"2", "1", 1},          {"1.6.0", "*.6.1", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ((Versions{c.mine, std::nullopt}).Compare(c.theirs), c.want) << c.mine << " " << c.theirs;
}

macro::Btt Bind(std::string topic, std::string code) {
  macro::Btt b;
  b.Topic = std::move(topic);
  b.Code = std::move(code);
  return b;
}

TEST(TopicTest, Match) {
  Topic topic{"a", "b", "g", "s"};
  macro::Btt any = Bind("a", "*");
  macro::Btt same = Bind("a", "b");
  macro::Btt upper = Bind("A", "b");
  macro::Btt other_code = Bind("a", "c");
  EXPECT_TRUE(topic.Match({&any}));
  EXPECT_TRUE(topic.Match({&same}));
  EXPECT_FALSE(topic.Match({&upper}));
  EXPECT_FALSE(topic.Match({&other_code}));
  EXPECT_FALSE(topic.Match({}));
  EXPECT_TRUE(topic.Match({nullptr, &upper, nullptr, &same}));
  std::vector<std::shared_ptr<macro::Btt>> list{nullptr, std::make_shared<macro::Btt>(any)};
  EXPECT_TRUE(topic.Match(list));

  macro::Btt binding = Bind("t2", "c2");
  topic.With(binding);
  EXPECT_EQ(topic.Topic, "t2");
  EXPECT_EQ(topic.Code, "c2");
  EXPECT_EQ(topic.Group, "g");
  EXPECT_EQ(topic.Sets, "s");
}

TEST(PagingTest, Factors) {
  Paging paging;
  EXPECT_EQ(paging.GetFactor("x"), "");
  paging.SetFactor("empty", macro::Any::Of(std::string()));
  paging.SetFactor("text", macro::Any::Of(std::string("v")));
  paging.SetFactor("number", macro::Any::Of(int64_t{10}));
  paging.SetFactor("flag", macro::Any::Of(true));
  paging.SetFactor("absent", macro::Any());
  EXPECT_EQ(paging.GetFactor("missing"), "");
  EXPECT_EQ(paging.GetFactor("empty"), "");
  EXPECT_EQ(paging.GetFactor("absent"), "");
  EXPECT_EQ(paging.GetFactor("text"), "v");
  EXPECT_EQ(paging.GetFactor("number"), "10");
  EXPECT_EQ(paging.GetFactor("flag"), "true");
  paging.SetFactor("text", macro::Any::Of(std::string("w")));
  EXPECT_EQ(paging.GetFactor("text"), "w");

  paging.Order = "asc";
  Paging& same = paging.Reset("sid", 2, 20);
  EXPECT_EQ(&same, &paging);
  EXPECT_EQ(paging.SID, "sid");
  EXPECT_EQ(paging.Index, 2);
  EXPECT_EQ(paging.Limit, 20);
  EXPECT_EQ(paging.Order, "asc");
  EXPECT_EQ(paging.Factor->size(), 5u);
}

TEST(OutboundTest, Returns) {
  Outbound out;
  std::vector<macro::Any> content = out.GetContent(nullptr);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_FALSE(content[0].HasValue());
  out.SetContent(nullptr, {macro::Any::Of(std::string("x")), macro::Any::Of(int64_t{1})});
  out.SetContent(nullptr, {});
  ASSERT_NE(out.GetContent(nullptr)[0].As<std::string>(), nullptr);
  EXPECT_EQ(*out.GetContent(nullptr)[0].As<std::string>(), "x");
  out.SetCode("E0000000500");
  out.SetMessage("m");
  out.SetCause(nullptr, std::make_shared<macro::Cause>());
  EXPECT_EQ(out.GetCode(), "E0000000500");
  EXPECT_EQ(out.GetMessage(), "m");
  EXPECT_NE(out.GetCause(nullptr), nullptr);
  EXPECT_EQ(out.Value().Ptr(), &out);
}

TEST(EntityTest, LocalOperations) {
  Entity e = Entity::AsEmpty();
  EXPECT_EQ(e.Codec, "json");
  EXPECT_EQ(e.Schema, "");
  EXPECT_TRUE(e.Buffer.IsNull());
  EXPECT_FALSE(e.Present());
  e.Buffer = "";
  EXPECT_FALSE(e.Present());
  e.Buffer = "{}";
  EXPECT_TRUE(e.Present());
  EXPECT_EQ(e.String(), "{}");
}

TEST(WorkChartTest, AppendsKeepRepeats) {
  WorkChart chart;
  auto vertex = std::make_shared<WorkVertex>();
  chart.Vertex(vertex).Vertex(vertex);
  ASSERT_TRUE(chart.Vertices);
  EXPECT_EQ(chart.Vertices->size(), 2u);
  EXPECT_EQ((*chart.Vertices)[1], vertex);
  chart.Link(std::make_shared<WorkSide>());
  EXPECT_EQ(chart.Sides->size(), 1u);
}

// The declared forms that differ from the common rule, as peers share them.
TEST(RecordFormTest, Exceptions) {
  auto field = [](const macro::Type* t, std::string_view name) -> const macro::FieldInfo& {
    for (const auto& f : t->fields) {
      if (f.name == name) return f;
    }
    static macro::FieldInfo none{};
    ADD_FAILURE() << "no field " << name;
    return none;
  };
  const macro::Type* side = macro::TypeOf<Side>();
  EXPECT_EQ(field(side, "Dst").index, 1);
  EXPECT_EQ(field(side, "Label").index, 1);
  const macro::Type* quad = macro::TypeOf<Quad>();
  EXPECT_EQ(field(quad, "L").index, 3);
  EXPECT_EQ(field(quad, "Attrs").index, 5);
  EXPECT_EQ(field(quad, "Raw").index, 6);

  const macro::Type* key = macro::TypeOf<KeyExInput>();
  EXPECT_EQ(field(key, "SessionId").json_key, "sessionId");
  EXPECT_EQ(field(key, "SessionId").yaml_key, "sessionid");
  EXPECT_EQ(field(key, "FromNode").json_key, "fromNode");

  const macro::Type* charts = macro::TypeOf<OSCharts>();
  std::vector<std::string> keys;
  for (const auto& f : charts->fields) keys.push_back(f.json_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ReleaseName", "RepoName", "ChartName", "K8sNamespace",
                                            "ChartArgs", "Cfs", "ChartType", "UniqueName", "KubeConfig"}));

  const macro::Type* location = macro::TypeOf<Location>();
  EXPECT_TRUE(field(location, "Principal").embedded());
  EXPECT_EQ(field(location, "Principal").yaml_key, "principal");
  EXPECT_EQ(field(location, "IP").index, 10);
  const macro::Type* packet = macro::TypeOf<TCPPacket>();
  EXPECT_TRUE(field(packet, "TCPPayload").embedded());
  EXPECT_EQ(field(packet, "TCPPayload").yaml_key, "tcppayload");
  EXPECT_EQ(field(packet, "Bucket").index, 4);

  const macro::Type* versions = macro::TypeOf<Versions>();
  EXPECT_TRUE(field(versions, "Version").omit_empty());
  EXPECT_TRUE(field(versions, "Infos").omit_empty());

  const macro::Type* probe = macro::TypeOf<ProbeResponse>();
  EXPECT_EQ(field(probe, "Traceid").yaml_key, "traceid");
  EXPECT_EQ(field(probe, "Nodes").xml_key, "Nodes");
  EXPECT_EQ(macro::TypeOf<DtxDefinition>()->fields.front().index, 1);
  EXPECT_EQ(macro::TypeOf<TCPHeader>()->kind, macro::Kind::kWrapper);
  EXPECT_EQ(macro::TypeOf<Duration>()->kind, macro::Kind::kWrapper);
  EXPECT_TRUE(macro::TypeOf<Duration>()->json_write);
  EXPECT_TRUE(macro::TypeOf<Time>()->json_read);
}

}  // namespace
}  // namespace mesh::types
