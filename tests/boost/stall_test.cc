// Tunnels whose peers stop taking bytes and then leave: every such tunnel ends with its digest
// line, its loop goes back to waiting, and the loop serves the next tunnel as usual. Also the
// limit on a client that does not say who it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/boost/gateway.h"
#include "mesh/boost/postgres.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// The clients' TLS writes go to their sockets with write(2): a peer that has left must not end
// the test process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

constexpr const char* kBulk = "zuvado.node.inst.mesh.test";  // a service that answers with a lot
constexpr const char* kEcho = "vedaz.node.inst.mesh.test";
constexpr size_t kAnswer = 64 << 20;  // far more than the sockets on the way hold

// Waits until fd has bytes to read (or 30 s pass); whether it has.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 30000) == 1;
}

// The CPU clock of a loop's thread.
clockid_t LoopClock(Loops& loops, size_t i) {
  std::promise<clockid_t> clock;
  ::boost::asio::post(loops.At(i), [&clock] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    clock.set_value(id);
  });
  return clock.get_future().get();
}

std::chrono::nanoseconds CpuTime(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A loop that only waits uses next to no processor time over half a second; one that turns
// without waiting uses all it gets.
void ExpectIdle(Loops& loops) {
  for (size_t i = 0; i < loops.Size(); ++i) {
    const clockid_t clock = LoopClock(loops, i);
    const auto cpu0 = CpuTime(clock);
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(500));  // a measuring window, not a wait for an event
    const auto cpu = CpuTime(clock) - cpu0;
    const auto wall = std::chrono::steady_clock::now() - wall0;
    EXPECT_LT(cpu * 2, wall) << "loop " << i << " used " << cpu.count() / 1000000 << " ms of CPU in "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() << " ms";
  }
}

// Closes the socket of fd, with whatever it has not read, and leaves fd open on /dev/null, so that
// its owner's close later closes nothing else.
void CloseSocket(int fd) {
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(dup2(null, fd), fd);
  close(null);
}

// The lines at error level other than failed writes to a peer that has left (a failed write that
// happens to end its tunnel's first direction is told).
std::vector<std::string> UnexpectedErrors(const LogWatch& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.At(log::Level::kError)) {
    if (line.text.rfind("Error while handling TCP connection, write tcp ", 0) != 0) out.push_back(line.text);
  }
  return out;
}

// A tunnel on the same loop works as usual.
void ExpectEchoWorks(uint16_t port) {
  std::string error;
  auto client = TlsClient::Dial(port, Named(kEcho), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("still served"));
  client->CloseNotify();
  EXPECT_EQ(client->ReadAll(), "still served");
}

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sigpipe_ignored);
    gateway_ = StartGateway(TestOptions({{"zuvado", bulk_.Port()}, {"vedaz", echo_.Port()}}), 1);
    ASSERT_NE(gateway_, nullptr);
    port_ = gateway_->PortForTesting();
  }

  // Waits up to 30 s until the service has seen the end of n requests' streams.
  bool WaitEnds(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ends_ >= n; });
  }

  LogWatch logs_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;  // requests whose stream the service has seen end
  // Answers every request with kAnswer bytes, as long as the tunnel takes them, and notes when
  // the stream of the request ends meanwhile.
  TestService bulk_{[this](int fd) {
    char request[64];
    if (recv(fd, request, sizeof request, 0) <= 0) return;
    const std::string chunk(1 << 20, 'a');
    size_t sent = 0;
    bool ended = false;
    while (sent < kAnswer) {
      pollfd p{fd, static_cast<short>(POLLOUT | (ended ? 0 : POLLIN)), 0};
      if (poll(&p, 1, 30000) != 1) return;
      if ((p.revents & POLLIN) != 0 && recv(fd, request, sizeof request, MSG_DONTWAIT) == 0) {
        ended = true;
        std::lock_guard lock(mu_);
        ++ends_;
        cv_.notify_all();
      }
      if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const size_t at = sent % chunk.size();
        const ssize_t n = send(fd, chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) return;
        if (n > 0) sent += static_cast<size_t>(n);
      }
    }
  }};
  TestService echo_{TestService::Echo()};
  std::unique_ptr<Gateway> gateway_;
  uint16_t port_ = 0;
};

// The client asks, reads nothing of the answer, ends its stream with close_notify and closes with
// unread bytes (its system answers the rest with a reset). The gateway's writes to it fail after
// it has seen the client's end of stream.
TEST_F(StallTest, AClientThatStopsReadingAndLeavesEndsItsTunnel) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string error;
    clients.push_back(TlsClient::Dial(port_, Named(kBulk), &error));
    ASSERT_NE(clients.back(), nullptr) << error;
    ASSERT_TRUE(clients.back()->WriteAll("send me a lot"));
  }
  for (auto& client : clients) ASSERT_TRUE(WaitReadable(client->Fd()));  // the answers have begun to arrive
  // Each client's end of stream has gone through the gateway before the client leaves.
  for (auto& client : clients) client->CloseNotify();
  ASSERT_TRUE(WaitEnds(kClients)) << ends_;
  for (auto& client : clients) CloseSocket(client->Fd());
  const auto digests = logs_.WaitDigests(kClients);
  ASSERT_EQ(digests.size(), static_cast<size_t>(kClients));
  for (const auto& digest : digests) {
    const auto fields = DigestFields(digest.text);
    ASSERT_EQ(fields.size(), 9u) << digest.text;
    EXPECT_EQ(fields[7], "Y");
    EXPECT_EQ(fields[6], "13");  // the request reached the service
    EXPECT_GT(std::stoll(fields[5]), 0);
    EXPECT_LT(std::stoll(fields[5]), static_cast<int64_t>(kAnswer));
  }
  EXPECT_EQ(UnexpectedErrors(logs_), std::vector<std::string>());
  EXPECT_LE(logs_.At(log::Level::kError).size(), static_cast<size_t>(kClients));
  ExpectIdle(*gateway_->EventLoops());
  ExpectEchoWorks(port_);
  ExpectIdle(*gateway_->EventLoops());
}

// The same from the other end: the client sends far more than the service takes; the service
// reads nothing, ends its stream and closes with the bytes unread, so that its system resets the
// connection. The gateway's writes to the plain side fail.
TEST_F(StallTest, AServiceThatStopsReadingAndResetsEndsItsTunnel) {
  TestService sink([](int fd) {
    shutdown(fd, SHUT_WR);
    WaitReadable(fd);  // bytes of the client have arrived; they stay unread when fd is closed
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  gateway_.reset();
  gateway_ = StartGateway(TestOptions({{"zuvado", sink.Port()}, {"vedaz", echo_.Port()}}), 1);
  ASSERT_NE(gateway_, nullptr);
  port_ = gateway_->PortForTesting();

  constexpr int kClients = 4;
  std::vector<std::thread> writers;
  std::vector<std::unique_ptr<TlsClient>> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    std::string error;
    clients[i] = TlsClient::Dial(port_, Named(kBulk), &error);
    ASSERT_NE(clients[i], nullptr) << error;
  }
  const std::string request(kAnswer / 4, 'c');
  for (int i = 0; i < kClients; ++i) writers.emplace_back([&, i] { clients[i]->WriteAll(request); });
  const auto digests = logs_.WaitDigests(kClients);
  for (auto& writer : writers) writer.join();  // the gateway's end of the tunnel ends every writer
  ASSERT_EQ(digests.size(), static_cast<size_t>(kClients));
  for (const auto& digest : digests) {
    const auto fields = DigestFields(digest.text);
    ASSERT_EQ(fields.size(), 9u) << digest.text;
    EXPECT_EQ(fields[7], "Y");
    EXPECT_EQ(fields[5], "0");
    EXPECT_LT(std::stoll(fields[6]), static_cast<int64_t>(kAnswer));
  }
  EXPECT_EQ(UnexpectedErrors(logs_), std::vector<std::string>());
  EXPECT_LE(logs_.At(log::Level::kError).size(), static_cast<size_t>(kClients));
  ExpectIdle(*gateway_->EventLoops());
  ExpectEchoWorks(port_);
}

// A client that does not finish its hello within the limit (here the setting's shortest, one
// second) is closed, with one error line and its digest; a tunnel that is up keeps no time-out.
TEST(HelloTimeoutTest, AClientThatDoesNotSayWhoItIsIsClosedAfterTheLimit) {
  ASSERT_EQ(setenv("MESH_GATEWAY_HELLO_TIMEOUT", "1", 1), 0);
  GatewayOptions options = GatewayOptionsFromSettings();
  unsetenv("MESH_GATEWAY_HELLO_TIMEOUT");
  ASSERT_EQ(options.hello_timeout, std::chrono::seconds(1));
  TestService echo(TestService::Echo());
  const GatewayOptions test = TestOptions({{"vedaz", echo.Port()}});
  options.cert = test.cert;
  options.key = test.key;
  options.targets = test.targets;
  LogWatch logs;
  auto gateway = StartGateway(options, 1);
  ASSERT_NE(gateway, nullptr);
  const uint16_t port = gateway->PortForTesting();

  // A tunnel that is up, and stays idle for longer than the limit.
  std::string error;
  auto tunnel = TlsClient::Dial(port, Named(kEcho), &error);
  ASSERT_NE(tunnel, nullptr) << error;
  ASSERT_TRUE(tunnel->WriteAll("before"));
  ASSERT_EQ(tunnel->Read(6), "before");

  const std::string hello = CaptureClientHello(Named(kEcho));
  const std::string postgres(PostgresStartTLSMsg.begin(), PostgresStartTLSMsg.end());
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;  // what the gateway answers before it closes
  } cases[] = {
      {"nothing", "", ""},
      {"part of a hello", hello.substr(0, hello.size() / 2), ""},
      {"part of a PostgreSQL SSL request", postgres.substr(0, 3), ""},
      {"a PostgreSQL SSL request only", postgres, "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = logs.WaitDigests(0).size();
    const size_t errors = logs.At(log::Level::kError).size();
    const int fd = DialTcp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.sent));
    EXPECT_EQ(RecvAll(fd), c.answer);  // until the gateway closes
    close(fd);
    const auto digests = logs.WaitDigests(before + 1);
    ASSERT_EQ(digests.size(), before + 1);
    const auto fields = DigestFields(digests.back().text);
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[2], "");  // nothing was dialled
    EXPECT_EQ(fields[7], "N");
    EXPECT_EQ(fields[8], "");
    const auto lines = logs.At(log::Level::kError);
    ASSERT_EQ(lines.size(), errors + 1);
    EXPECT_EQ(lines.back().trace, digests.back().trace);
    EXPECT_EQ(lines.back().text.rfind("read tcp 127.0.0.1:", 0), 0u) << lines.back().text;
    EXPECT_NE(lines.back().text.find(": i/o timeout"), std::string::npos) << lines.back().text;
  }

  // The tunnel that was up outlived every limit above.
  ASSERT_TRUE(tunnel->WriteAll("after"));
  tunnel->CloseNotify();
  EXPECT_EQ(tunnel->ReadAll(), "after");
}

}  // namespace
}  // namespace mesh::boost
