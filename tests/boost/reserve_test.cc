// The descriptor reserve against what the tunnel opens besides its accepts: the gateway's dials to
// its targets and the outbound listeners. The tests lower the process's file limit until the
// reserve is all that is left, so they run alone in their own executable, and not under the
// sanitizers, whose runtimes need files of their own while they check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "mesh/boost/outbound.h"
#include "mesh/cause/error.h"
#include "mesh/tool/descriptors.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// Small, as the reserve is never more than half the limit.
constexpr int kReserve = 8;
const bool reserve_set = setenv("MESH_DESCRIPTOR_RESERVE", std::to_string(kReserve).c_str(), 1) == 0;

constexpr const char* kName = "zuvado.node.inst.mesh.test";

// Holds the soft limit on open files at the descriptors open now and the reserve, so that nothing
// more may be opened through the reserve; the limit is restored when it ends.
class ReserveOnly {
 public:
  explicit ReserveOnly(int more = 0) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    const int open = OpenDescriptors();
    tight.rlim_cur = static_cast<rlim_t>(open + kReserve + more);
    ok_ = open >= kReserve && setrlimit(RLIMIT_NOFILE, &tight) == 0;
    tool::RecountDescriptors();
  }
  ~ReserveOnly() { Restore(); }
  void Restore() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
    tool::RecountDescriptors();
  }
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

size_t Holding(const std::vector<LogWatch::Line>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Clients that were accepted while there was room send their hellos once there is none: their
// dials are refused (an "N" digest each, without a dialled address), rather than taking the
// descriptors that the reserve keeps. Once there is room again, tunnels are dialled as before.
TEST(DescriptorReserveTest, TheGatewayDialsOnlyWhatTheReserveLeaves) {
  ASSERT_TRUE(reserve_set);
  LogWatch logs;
  TestService echo(TestService::Echo());
  GatewayOptions options = TestOptions({{"zuvado", echo.Port()}});
  options.handshake_timeout = std::chrono::seconds(1);
  auto gateway = StartGateway(options, 1);
  ASSERT_NE(gateway, nullptr);
  const uint16_t port = gateway->PortForTesting();
  const std::string hello = CaptureClientHello(Named(kName));
  // The clients' sockets are made first: under the limit, only the gateway's side is new.
  constexpr int kClients = 6;
  std::vector<int> clients;
  for (int i = 0; i < kClients + 4; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (const int fd : clients) ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    ReserveOnly limit(kClients);
    ASSERT_TRUE(limit.Ok());
    // The gateway accepts what there is room for, and pauses before the last clients.
    for (const int fd : clients)
      ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(logs.WaitFor(": paused, "));
    for (const int fd : clients) ASSERT_TRUE(SendAll(fd, hello));
    // Each connection ends: refused, or (dialled once a refused one has given back its descriptor)
    // at the handshake time-out, as these clients never answer the gateway.
    const auto digests = logs.WaitDigests(clients.size());
    ASSERT_EQ(digests.size(), clients.size());
    size_t refused = 0;
    for (const auto& digest : digests) {
      const auto fields = DigestFields(digest.text);
      ASSERT_EQ(fields.size(), 9u);
      EXPECT_EQ(fields[8], kName);
      if (fields[7] == "N") {
        EXPECT_EQ(fields[2], "");
        ++refused;
      }
    }
    EXPECT_GE(refused, 1u);
    limit.Restore();
    for (const int fd : clients) close(fd);
  }
  std::string error;
  auto client = TlsClient::Dial(port, Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("room again"));
  EXPECT_EQ(client->Read(10), "room again");

  const std::string dial = "gateway 127.0.0.1:" + std::to_string(port) + ": dial: ";
  // Each run of refusals is told as it begins and as it ends (at the next dial that has room).
  const size_t runs = Holding(logs.At(log::Level::kWarn), dial + "refused, ");
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(Holding(logs.At(log::Level::kInfo), dial + "resumed, "), runs);
  // Nothing ran out of files, and a refused dial is told by its episode's lines only.
  EXPECT_EQ(Holding(logs.Lines(), "too many open files"), 0u);
  for (const auto& line : logs.At(log::Level::kError)) {
    EXPECT_NE(line.text.find(": i/o timeout"), std::string::npos) << line.text;
  }
}

// An Allocate while the process has only its reserve left opens no listener and fails with code
// E0000000503; the refusals are told once as they begin and once as they end.
TEST(DescriptorReserveTest, AllocateOpensListenersOnlyWhatTheReserveLeaves) {
  ASSERT_TRUE(reserve_set);
  LogWatch logs;
  OutboundOptions options;
  options.targets = {"zuvado", "vedaz"};
  options.domain = "mesh.test";
  options.roots = TestPki().ca;
  options.node_id = [](const macro::ContextPtr&) { return cause::Result<std::string>{"node", {}}; };
  Selectors table(options, std::make_shared<Loops>(1));
  ASSERT_FALSE(table.Allocate(nullptr, "first").err);  // the loops and the TLS configurations are made
  {
    ReserveOnly limit;
    ASSERT_TRUE(limit.Ok());
    for (const char* inst : {"second", "third"}) {
      SCOPED_TRACE(inst);
      auto refused = table.Allocate(nullptr, inst);
      ASSERT_TRUE(refused.err);
      EXPECT_EQ(cause::Coder(refused.err), "E0000000503") << refused.err.Text();
    }
  }
  auto allocated = table.Allocate(nullptr, "second");
  ASSERT_FALSE(allocated.err) << allocated.err.Text();
  EXPECT_EQ(allocated.value.size(), 2u);
  EXPECT_EQ(Holding(logs.At(log::Level::kWarn), "listen tcp 127.0.0.1:0: refused, "), 1u);
  EXPECT_EQ(Holding(logs.At(log::Level::kInfo), "listen tcp 127.0.0.1:0: resumed, "), 1u);
  EXPECT_EQ(Holding(logs.At(log::Level::kInfo), "Listening and serving TCP  1.3 on "), 4u);
}

}  // namespace
}  // namespace mesh::boost
