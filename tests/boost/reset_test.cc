// Tunnels whose client writes without reading and then leaves with a reset while the service
// still answers: the service is stuck writing its answers, and the tunnel's side towards it is
// stuck writing the client's bytes. The reset must end such a tunnel both ways: both of its
// sockets closed, its digest line written with the counts so far, and the process back at the
// descriptors it held before. Through the gateway alone and through an outbound listener into it.
// Also a tunnel whose handler throws.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/boost/outbound.h"
#include "mesh/tool/addr.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// A client's write into a tunnel that has already ended must not end the test process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

constexpr const char* kName = "zuvado.node.inst.mesh.test";
constexpr int kClients = 5;

// An echo service that tells when its answers no longer go out at once: the tunnel has stopped
// reading them (its client reads nothing), and the service stops reading in turn.
class StuckEcho {
 public:
  uint16_t Port() const { return service_.Port(); }

  // Waits up to 30 s until n connections have had to wait to send.
  bool WaitStuck(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stuck_ >= n; });
  }
  // The connections that have had to wait to send.
  int StuckNow() {
    std::lock_guard lock(mu_);
    return stuck_;
  }

 private:
  void Stuck() {
    std::lock_guard lock(mu_);
    ++stuck_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int stuck_ = 0;
  TestService service_{[this](int fd) {
    char buf[16384];
    bool told = false;
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = send(fd, buf + off, static_cast<size_t>(n - off), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
          off += w;
          continue;
        }
        if (w < 0 && errno != EAGAIN) return;
        if (!told) Stuck();
        told = true;
        // Until the tunnel reads again, or closes this connection (or the test ends it).
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 60000) != 1) return;
      }
    }
  }};
};

// Writes chunks with write until the service is stuck (stuck holds) and the socket then stays
// full for a fifth of a second. At most 30 s.
void FillUp(int fd, const std::function<bool()>& write, const std::function<bool()>& stuck) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (write()) continue;
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, 200);
    if (ready == 0 && stuck()) return;
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return;
  }
  ADD_FAILURE() << "the tunnel kept taking bytes for 30 s, or its service never had to wait";
}

void NonBlocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// The descriptors of the process fall back to baseline; waits up to 30 s.
bool BackTo(int baseline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (OpenDescriptors() > baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every digest of the clients says "Y" and counts bytes both ways.
void ExpectDigests(const std::vector<LogWatch::Line>& digests, size_t n, const std::string& accepted_at) {
  size_t ours = 0;
  for (const auto& digest : digests) {
    const auto fields = DigestFields(digest.text);
    ASSERT_EQ(fields.size(), 9u) << digest.text;
    if (fields[1] != accepted_at) continue;
    ++ours;
    EXPECT_EQ(fields[7], "Y") << digest.text;
    EXPECT_GT(std::stoll(fields[5]), 0) << digest.text;
    EXPECT_GT(std::stoll(fields[6]), 0) << digest.text;
  }
  EXPECT_EQ(ours, n);
}

TEST(ResetTunnelTest, AClientThatResetsWhileTheServiceIsStuckEndsItsTunnelThroughTheGateway) {
  ASSERT_TRUE(sigpipe_ignored);
  LogWatch logs;
  StuckEcho echo;
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 2);
  ASSERT_NE(gateway, nullptr);
  const uint16_t port = gateway->PortForTesting();
  const int baseline = OpenDescriptors();

  const std::string chunk(64 * 1024, 'x');
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string error;
    clients.push_back(TlsClient::Dial(port, Named(kName), &error));
    ASSERT_NE(clients.back(), nullptr) << error;
    NonBlocking(clients.back()->Fd());
    FillUp(
        clients.back()->Fd(), [&] { return clients.back()->TryWrite(chunk); },
        [&, i] { return echo.StuckNow() > i; });
  }
  ASSERT_TRUE(echo.WaitStuck(kClients));
  for (auto& client : clients) client->Reset();

  const auto digests = logs.WaitDigests(kClients);
  ExpectDigests(digests, kClients, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(BackTo(baseline)) << OpenDescriptors() << " descriptors open, " << baseline << " before";
}

TEST(ResetTunnelTest, AClientThatResetsWhileTheServiceIsStuckEndsItsTunnelThroughAnOutboundListener) {
  ASSERT_TRUE(sigpipe_ignored);
  LogWatch logs;
  StuckEcho echo;
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 2);
  ASSERT_NE(gateway, nullptr);
  OutboundOptions options;
  options.targets = {"zuvado"};
  options.domain = "mesh.test";
  options.roots = TestPki().ca;
  options.mesh_address = [port = gateway->PortForTesting()] { return "127.0.0.1:" + std::to_string(port); };
  options.node_id = [](const macro::ContextPtr&) { return cause::Result<std::string>{"node", {}}; };
  auto table = std::make_unique<Selectors>(options, std::make_shared<Loops>(2));
  auto addresses = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(addresses.err) << addresses.err.Text();
  const std::string listener = addresses.value["zuvado"];
  const int baseline = OpenDescriptors();

  const std::string chunk(64 * 1024, 'x');
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = DialTcp(static_cast<uint16_t>(tool::NewAddr(listener, 0).Port));
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    NonBlocking(fd);
    FillUp(
        fd, [&] { return send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; },
        [&, i] { return echo.StuckNow() > i; });
  }
  ASSERT_TRUE(echo.WaitStuck(kClients));
  for (const int fd : clients) ResetClose(fd);

  // The outbound end's digests, and the gateway's for the same tunnels.
  const auto digests = logs.WaitDigests(2 * kClients);
  ExpectDigests(digests, kClients, listener);
  EXPECT_TRUE(BackTo(baseline)) << OpenDescriptors() << " descriptors open, " << baseline << " before";
}

// A handler of a tunnel that throws (here a log line that fails: the digest line as the tunnel
// ends, the line of a reset while it runs): the exception is told once, that tunnel ends with its
// sockets closed, and the loop goes on serving the next one.
TEST(ResetTunnelTest, AnExceptionOutOfAHandlerEndsThatTunnelOnly) {
  ASSERT_TRUE(sigpipe_ignored);
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 1);
  ASSERT_NE(gateway, nullptr);
  const uint16_t port = gateway->PortForTesting();
  // One tunnel first, so that whatever the process opens once (its log files) is open before the
  // descriptors are counted.
  auto Echoes = [port](const std::string& text) {
    std::string error;
    auto client = TlsClient::Dial(port, Named(kName), &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->WriteAll(text));
    EXPECT_EQ(client->Read(text.size()), text);
    client->CloseNotify();
    EXPECT_EQ(client->ReadAll(), "");
  };
  {
    LogWatch logs;
    Echoes("first");
    ASSERT_EQ(logs.WaitDigests(1).size(), 1u);
  }
  const struct {
    const char* what;
    const char* throwing;  // the line that throws
    bool reset;            // the client leaves with a reset, else with close_notify
  } cases[] = {
      {"the digest line", "digest,", false},
      {"the line of a reset", "Error while handling TCP connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogWatch logs;
    const int baseline = OpenDescriptors();
    logs.ThrowOnce(c.throwing);
    std::string error;
    auto client = TlsClient::Dial(port, Named(kName), &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->WriteAll("ping"));
    ASSERT_EQ(client->Read(4), "ping");
    if (c.reset) {
      client->Reset();
    } else {
      client->CloseNotify();
      EXPECT_EQ(client->ReadAll(), "");
    }
    client.reset();
    ASSERT_TRUE(logs.WaitFor("log line failed on purpose"));
    EXPECT_TRUE(BackTo(baseline)) << OpenDescriptors() << " descriptors open, " << baseline << " before";
    size_t told = 0;
    for (const auto& line : logs.At(log::Level::kError)) {
      told += line.text.find("log line failed on purpose") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(told, 1u);

    // The same loop serves the next tunnel.
    Echoes("still served");
    EXPECT_EQ(logs.WaitDigests(2).size(), 2u);
  }
}

}  // namespace
}  // namespace mesh::boost
