// The built-in diagnostics and a sticker's service seen from outside: a real gRPC client
// (python3-grpcio) calls the node through the real gRPC provider, served in this process on a free
// loopback port, with everything registered as the program registers it. The process runs in the
// isolate mode, so the node environment is the placeholder and never asked of the mesh. A process
// of its own: it fills the process registry and sets the run-mode and clock settings before
// anything reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../grpc/support.h"
#include "../types/capture.h"
#include "mesh/codec/register.h"
#include "mesh/crypt/base64.h"
#include "mesh/crypt/register.h"
#include "mesh/didor/build.h"
#include "mesh/didor/register.h"
#include "mesh/didor/runtime.h"
#include "mesh/grpc/provider.h"
#include "mesh/grpc/register.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/register.h"
#include "mesh/proxy/register.h"
#include "mesh/system/register.h"
#include "mesh/tool/settings.h"
#include "node.h"
#include "sticker.h"
#include "support.h"
#include "urn_context.h"

namespace mesh::system {
namespace {

using namespace std::chrono_literals;
using grpc::testing::Child;
using testing::UrnOf;

// The node as the program brings it up: registration in the program's order, every runtime-aware
// component initialised, the runtime hooks started, the gRPC provider serving.
class Node : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("MESH_MODE", "524298", 1);  // Isolate with the default Failfast and JsonLogFormat
    ::setenv("MESH_SYSTEM_CLOCK", "1", 1);
    log::SetLevel(log::Level::kInfo);
    codec::RegisterCodecs();
    crypt::RegisterCryptors();
    didor::RegisterModel();
    mpc::RegisterCallCore();
    grpc::RegisterGrpc();
    RegisterSystem();
    proxy::RegisterProxies();
    RegisterServerSides();
    // Counts the system clock's runs, whatever the log level.
    macro::Provide<didor::Listener>(clock_watch);
    // A service of the fuzzy endpoint, filed as a hosting program files one: before the start.
    macro::Provide<didor::IEndpointSticker>(sticker);
    cause::Error err = node.Up("grpc");
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override { EXPECT_FALSE(node.Down()); }

  static inline testing::ServedNode<grpc::GrpcProvider> node;
  static inline const std::shared_ptr<testing::RecordingListener> clock_watch =
      std::make_shared<testing::RecordingListener>("mesh.schedule.system.clock", "*", "clock-watch");
  static inline const std::shared_ptr<testing::ObjectSticker> sticker =
      std::make_shared<testing::ObjectSticker>("blackbox.sticker");
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Node);

// One call of the python client to the service name, with a JSON body: the status name and the
// reply as JSON (null when the call failed).
std::pair<std::string, nlohmann::json> PythonCall(const std::string& service, const std::string& body) {
  std::string hex;
  for (unsigned char c : body) {
    hex.push_back("0123456789abcdef"[c >> 4]);
    hex.push_back("0123456789abcdef"[c & 15]);
  }
  Child client({"/usr/bin/python3", MESH_GRPC_PEER, "client", std::to_string(Node::node.provider->Port()),
                "/mesh-rpc/v1", UrnOf(service), hex});
  std::string status = client.ReadLine();
  std::string out = client.ReadLine();
  EXPECT_EQ(client.Wait(), 0);
  if (status != "OK") return {status + ": " + out, nullptr};
  std::string bytes;
  for (size_t i = 0; i + 1 < out.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16)));
  return {status, nlohmann::json::parse(bytes, nullptr, false)};
}

TEST(BuiltinOverGrpc, VersionAnswersTheNodeVersion) {
  const std::string name = tool::Name();
  auto [status, reply] = PythonCall(name + ".builtin.version", "{}");
  ASSERT_EQ(status, "OK");
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply.value("code", ""), "E0000000000") << reply.dump();
  EXPECT_EQ(reply.value("message", ""), "请求成功");
  const std::string expected = tool::NodeVersion(name, didor::Version);
  ASSERT_TRUE(reply["content"].is_object()) << reply.dump();
  EXPECT_EQ(reply["content"].value("version", ""), expected);
  EXPECT_EQ(reply["content"]["infos"].value(name + ".version", ""), expected);
  EXPECT_EQ(reply["content"]["infos"].value(name + ".commit_id", ""), std::string(didor::CommitID()));
}

TEST(BuiltinOverGrpc, FallbackAndAFailedDebugAnswerTheirCodes) {
  // The fallback answers by the called name's last segment.
  auto [status, reply] = PythonCall(tool::Name() + ".builtin.fallback", "{}");
  ASSERT_EQ(status, "OK");
  EXPECT_EQ(reply.value("code", ""), "E0000000520") << reply.dump();
  auto [dstatus, dreply] = PythonCall(tool::Name() + ".builtin.debug", R"({"features":{"log.level":"x"}})");
  ASSERT_EQ(dstatus, "OK");
  EXPECT_EQ(dreply.value("code", ""), "E0000000500") << dreply.dump();
}

// The sticker's service, published by the call core at the start: a call of its name reaches the
// endpoint's stub and the sticker, and its reply comes back as the content of the returns envelope.
TEST(StickerOverGrpc, ACallOfTheStickersNameIsAnsweredByTheSticker) {
  const int before = Node::sticker->sticks;
  const std::string payload = R"({"a":"1"})";
  auto [status, reply] =
      PythonCall("blackbox.sticker", R"({"buff":")" + crypt::Base64Encode(payload) + R"("})");
  ASSERT_EQ(status, "OK");
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply.value("code", ""), "E0000000000") << reply.dump();
  ASSERT_TRUE(reply["content"].is_string()) << reply.dump();
  auto [content, err] = crypt::Base64Decode(reply["content"].get<std::string>());
  ASSERT_FALSE(err) << reply.dump();
  EXPECT_EQ(content, R"({"a":"1","by":"blackbox.sticker"})");
  EXPECT_EQ(Node::sticker->sticks, before + 1);
}

TEST(BuiltinOverGrpc, DebugLevelShowsTheSystemClockAtItsPeriod) {
  const std::string line = "Scheduler emit mesh.schedule.system.clock";
  types::StdoutFile out;
  // At the info level the clock runs without its line: two runs begun while the file was taken.
  const size_t runs = Node::clock_watch->Count();
  ASSERT_GE(Node::clock_watch->WaitFor(runs + 2), runs + 2) << "the system clock does not run";
  EXPECT_EQ(out.Count(line), 0u) << out.Text();
  auto [status, reply] = PythonCall(tool::Name() + ".builtin.debug", R"({"features":{"log.level":"31"}})");
  ASSERT_EQ(status, "OK");
  EXPECT_EQ(reply.value("code", ""), "E0000000000") << reply.dump();
  // The clock's lines now show, one per period (1 s): three of them, the last two runs a period
  // apart by the times the runs themselves carry (a slow reader of the file sees lines late).
  const size_t before = out.Count(line);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t shown = 0;
  while ((shown = out.Count(line) - before) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling the log file, not waiting for the event's time
  }
  log::SetLevel(log::Level::kInfo);
  ASSERT_GE(shown, 3u) << out.Text();
  const auto events = Node::clock_watch->Events();
  ASSERT_GE(events.size(), 2u);
  auto gap = std::chrono::milliseconds(std::stoll(events.back()->Timestamp) -
                                       std::stoll(events[events.size() - 2]->Timestamp));
  EXPECT_GT(gap, 500ms);
  EXPECT_LT(gap, 5s);
}

}  // namespace
}  // namespace mesh::system
