// The HTTP provider of a node brought up as the program brings it up: everything registered as the
// daemon registers it, the process in the isolate mode (so the node environment is the placeholder
// and nothing is asked of the mesh), every runtime-aware component initialised, the registry of
// executions started, and the real provider served in process on a free loopback port. curl calls
// the built-in version service and uploads to a storage plug-in of the test's own. A process of its
// own: it fills the process registry and sets the run mode before anything reads it.
#include "../system/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../system/urn_context.h"
#include "mesh/crypt/base64.h"
#include "mesh/didor/build.h"
#include "mesh/didor/runtime.h"
#include "mesh/http/forward.h"
#include "mesh/http/request.h"
#include "mesh/mpc/context.h"
#include "mesh/sidecar/register.h"
#include "mesh/system/network.h"
#include "mesh/tool/settings.h"
#include "support.h"

namespace mesh::http::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Node : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("MESH_MODE", "524298", 1);  // Isolate with the default Failfast and JsonLogFormat
    sidecar::RegisterAll();
    store = std::make_shared<MemoryStore>();
    store_r.emplace(macro::Load<MimeAccess>().ReplaceForTest(macro::Load<MimeAccess>().Name(), store));
    cause::Error err = node.Up("http");
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override { (void)node.Down(); }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(node.provider->Port()) + path;
  }

  static inline system::testing::ServedNode<HttpProvider> node;
  static inline std::shared_ptr<MemoryStore> store;
  std::optional<macro::Replacement> store_r;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Node);

std::string VersionUrn() { return "mesh-urn: " + system::testing::UrnOf(tool::Name() + ".builtin.version"); }
std::string Expected() { return tool::NodeVersion(tool::Name(), didor::Version); }

TEST(HttpNodeTest, TheVersionServiceAnswersInJson) {
  Answer a = Curl(
      {"-H", VersionUrn(), "-H", "Content-Type: application/json", "-d", "{}", Node::Url("/mpc/invoke")});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "application/json");
  nlohmann::json reply = nlohmann::json::parse(a.body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << a.body;
  EXPECT_EQ(reply.value("code", ""), "E0000000000") << a.body;
  EXPECT_EQ(reply.value("message", ""), "请求成功");
  ASSERT_TRUE(reply["content"].is_object()) << a.body;
  EXPECT_EQ(reply["content"].value("version", ""), Expected());
  EXPECT_EQ(reply["content"]["infos"].value(tool::Name() + ".version", ""), Expected());
}

// In the other formats the same answer, in the request's format; XML has no form for the version's
// map of infos, so there the call fails with the encoder's text.
TEST(HttpNodeTest, TheVersionServiceAnswersInTheRequestsFormat) {
  struct Case {
    std::string content_type, body, answer_type;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"application/x-yaml",
       "{}",
       "application/x-yaml",
       {"E0000000000", "请求成功", "version: " + Expected()}},
      {"application/toml",
       "",
       "application/toml",
       {"Code = \"E0000000000\"", "请求成功", "Version = \"" + Expected() + "\""}},
      {"application/xml",
       "<xml></xml>",
       "application/xml",
       {"<Outbound><code>E0000000500</code><message>xml: unsupported type: map[string]string</message>"}},
  };
  for (const Case& c : cases) {
    Answer a = Curl({"-H", VersionUrn(), "-H", "Content-Type: " + c.content_type, "--data-binary", c.body,
                     Node::Url("/mpc/invoke")});
    EXPECT_EQ(a.status, 200) << c.content_type;
    EXPECT_EQ(a.Header("content-type"), c.answer_type) << c.content_type;
    for (const std::string& part : c.parts) EXPECT_THAT(a.body, HasSubstr(part)) << c.content_type;
  }
}

// A mesh call runs on the connection's loop only when the registry has made its execution and
// that execution never blocks: of the built-in services, version but not debug, and only with its
// body in memory.
TEST(HttpNodeTest, OnlyCallsOfServicesDeclaredNeverToBlockRunOnTheLoop) {
  const std::string name = tool::Name();
  const std::string version = system::testing::UrnOf(name + ".builtin.version");
  const std::string debug = system::testing::UrnOf(name + ".builtin.debug");
  // The first call of each makes the services.
  for (const std::string& urn : {version, debug})
    ASSERT_EQ(Curl({"-H", "mesh-urn: " + urn, "-H", "Content-Type: application/json", "-d", "{}",
                    Node::Url("/mpc/invoke")})
                  .status,
              200);
  auto spilled = http::TempFile::Make();
  ASSERT_FALSE(spilled.err);
  ASSERT_FALSE(spilled.value->Append("{}"));
  struct Case {
    const char* what;
    std::string urn;
    std::shared_ptr<const Body> body;
    bool on_loop;
  };
  const Case cases[] = {
      {"version", version, Body::Of("{}"), true},
      {"version without a body", version, Body::Empty(), true},
      {"debug", debug, Body::Of("{}"), false},
      {"version with its body in a file", version, spilled.value->Slice(0, 2), false},
      {"no URN", "", Body::Of("{}"), false},
      {"a service nobody publishes", system::testing::UrnOf(name + ".builtin.nothing"), Body::Of("{}"),
       false},
  };
  cause::Result<std::shared_ptr<Router>> router = MakeRouter();
  ASSERT_FALSE(router.err);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r;
    r.method = "POST";
    r.target = r.path = "/mpc/invoke";
    if (!c.urn.empty()) r.headers.set("mesh-urn", c.urn);
    r.body = c.body;
    EXPECT_EQ(NeverBlocks(r), c.on_loop);
    // Both routes of a mesh call ask it.
    for (const char* path : {"/mpc/invoke", "/"}) {
      const Match match = router.value->Lookup("POST", path);
      ASSERT_EQ(match.kind, Match::Kind::kRoute) << path;
      ASSERT_TRUE(match.bound->on_loop_for) << path;
      EXPECT_EQ(match.bound->on_loop_for(r), c.on_loop) << path;
    }
  }
}

TEST(HttpNodeTest, AnUploadNamesThePlaceholderNodeAndDownloadsBack) {
  TempFile file("bytes of the node", "node.txt");
  Answer up = Curl({"-F", "f=@" + file.path + ";type=text/plain", Node::Url("/mpc/w")});
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_THAT(up.body, StartsWith("/mpc/urn/"));
  cause::Result<std::string> name = crypt::Base64().InformPlain(up.body.substr(9));
  ASSERT_FALSE(name.err);
  // The upload URN carries the isolate placeholder's node identifier (URN text is in lower case).
  EXPECT_THAT(name.value, HasSubstr(cause::Lower(system::Placeholder()->NodeId))) << name.value;
  EXPECT_THAT(name.value, HasSubstr("w.mime.mesh"));
  EXPECT_TRUE(Node::store->Has(up.body));

  Answer down = Curl({Node::Url(up.body)});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "bytes of the node");
  EXPECT_EQ(down.Header("content-type"), "text/plain");
  EXPECT_EQ(down.Header("content-disposition"), "inline; filename=\"node.txt\"");
}

}  // namespace
}  // namespace mesh::http::testing
