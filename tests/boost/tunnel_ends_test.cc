// Tests of how the gateway tells the end of a tunnel: a half-close that fails, a half-close of a
// socket that is no longer connected, and a tunnel that cannot be set up once its target is
// dialled. Real clients, services and sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/boost/gateway.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

constexpr const char* kName = "zuvado.node.inst.mesh.test";

// While set, OpenSSL cannot allocate a TLS connection (an SSL object; nothing else fails).
std::atomic<bool> ssl_objects_fail{false};
std::atomic<int> ssl_objects_refused{0};

bool Refused(const char* file) {
  if (!ssl_objects_fail.load() || file == nullptr || std::strstr(file, "ssl_lib.c") == nullptr) return false;
  ssl_objects_refused++;
  return true;
}
void* Malloc(size_t n, const char* file, int) { return Refused(file) ? nullptr : std::malloc(n); }
void* Realloc(void* p, size_t n, const char* file, int) {
  return Refused(file) ? nullptr : std::realloc(p, n);
}
void Free(void* p, const char*, int) { std::free(p); }

// Set before OpenSSL allocates anything in this process (it takes no allocator after that).
const bool kAllocatorSet = CRYPTO_set_mem_functions(&Malloc, &Realloc, &Free) == 1;

// A one-way latch between a test and a service thread.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits up to 30 s; whether it was opened.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Reads exactly n bytes from fd; whether they came.
bool RecvExactly(int fd, size_t n) {
  char buf[256];
  while (n > 0) {
    const ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The descriptor of this process's TCP socket from local port to peer port on 127.0.0.1; -1 if none.
int FindSocket(uint16_t local, uint16_t peer) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
    sockaddr_in mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 && mine.sin_family == AF_INET &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) == 0 &&
        ntohs(mine.sin_port) == local && ntohs(theirs.sin_port) == peer) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

std::vector<std::string> Texts(const LogWatch& logs, log::Level level) {
  std::vector<std::string> out;
  for (const auto& line : logs.At(level)) out.push_back(line.text);
  return out;
}

// The fields of the one digest line of a test with one connection.
std::vector<std::string> OneDigest(const LogWatch& logs) {
  const auto digests = logs.WaitDigests(1);
  EXPECT_EQ(digests.size(), 1u);
  return digests.size() == 1 ? DigestFields(digests[0].text) : std::vector<std::string>(9);
}

int Containing(const LogWatch& logs, std::string_view text) {
  int n = 0;
  for (const auto& line : logs.Lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The service's side is reset after the request: the direction towards the client ends with the
// reset (told at debug level), half-closes the client's side and, being a failure, ends the tunnel
// both ways. Nothing is told of the service's side, which the reset left unconnected.
TEST(TunnelEndsTest, AHalfCloseOfASocketNoLongerConnectedIsNotTold) {
  LogWatch logs;
  TestService resetting([](int fd) {
    if (!RecvExactly(fd, 3)) return;
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);  // the service's close resets
  });
  auto gateway = StartGateway(TestOptions({{"zuvado", resetting.Port()}}), 1);
  ASSERT_NE(gateway, nullptr);
  std::string error;
  auto client = TlsClient::Dial(gateway->PortForTesting(), Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("abc"));
  EXPECT_EQ(client->ReadAll(), "");  // the gateway's close_notify: that direction has ended
  client->CloseNotify();
  const auto fields = OneDigest(logs);
  EXPECT_EQ(fields[5], "0");
  EXPECT_EQ(fields[6], "3");
  EXPECT_EQ(fields[7], "Y");
  EXPECT_TRUE(Texts(logs, log::Level::kError).empty());
  const auto debug = Texts(logs, log::Level::kDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("Error while handling TCP connection, read tcp 127.0.0.1:", 0), 0u) << debug[0];
  EXPECT_NE(debug[0].find("connection reset by peer"), std::string::npos) << debug[0];
  EXPECT_EQ(Containing(logs, "Error while terminating TCP connection"), 0);
}

// The client's side cannot be half-closed (its socket's write side was shut from outside the
// gateway): the failure is told at error level, once, and the tunnel ends as usual.
TEST(TunnelEndsTest, AFailedHalfCloseIsTold) {
  LogWatch logs;
  Gate request_read, service_ends;
  TestService service([&](int fd) {
    if (!RecvExactly(fd, 4)) return;
    request_read.Open();
    if (!service_ends.Wait()) return;
    shutdown(fd, SHUT_WR);
    RecvAll(fd);  // until the client's end has come through
  });
  auto gateway = StartGateway(TestOptions({{"zuvado", service.Port()}}), 1);
  ASSERT_NE(gateway, nullptr);
  const uint16_t gateway_port = gateway->PortForTesting();
  std::string error;
  auto client = TlsClient::Dial(gateway_port, Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("ping"));
  ASSERT_TRUE(request_read.Wait());  // the tunnel is up
  const int accepted = FindSocket(gateway_port, LocalPort(client->Fd()));
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(shutdown(accepted, SHUT_WR), 0);
  service_ends.Open();  // the service's end reaches the gateway, which half-closes the client's side
  EXPECT_EQ(client->ReadAll(), "");
  // Told before the client's own end goes through.
  ASSERT_TRUE(logs.WaitFor("Error while terminating TCP connection, "));
  client->ShutdownWrite();
  const auto fields = OneDigest(logs);
  EXPECT_EQ(fields[5], "0");
  EXPECT_EQ(fields[6], "4");
  EXPECT_EQ(fields[7], "Y");
  const auto errors = Texts(logs, log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error while terminating TCP connection, write tcp 127.0.0.1:", 0), 0u)
      << errors[0];
  EXPECT_NE(errors[0].find("broken pipe"), std::string::npos) << errors[0];
  EXPECT_EQ(Containing(logs, "Error while terminating TCP connection"), 1);
}

// Once the target has been dialled, the tunnel still needs its TLS connection; when that cannot
// be made, the connection fails with the error told, the dialled side is closed and the digest has
// the dialled addresses, no bytes and "N". The gateway goes on serving.
TEST(TunnelEndsTest, ATunnelThatCannotBeSetUpAfterItsDialSaysN) {
  ASSERT_TRUE(kAllocatorSet) << "OpenSSL allocated before the test's allocator was set";
  LogWatch logs;
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 1);
  ASSERT_NE(gateway, nullptr);
  const uint16_t port = gateway->PortForTesting();
  const std::string hello = CaptureClientHello(Named(kName));

  const int fd = DialTcp(port);
  ASSERT_GE(fd, 0);
  ssl_objects_fail = true;
  ASSERT_TRUE(SendAll(fd, hello));
  const auto digests = logs.WaitDigests(1);
  ssl_objects_fail = false;
  EXPECT_EQ(RecvAll(fd), "");  // closed without an answer
  close(fd);
  ASSERT_GT(ssl_objects_refused.load(), 0);
  ASSERT_EQ(digests.size(), 1u);
  const auto fields = DigestFields(digests[0].text);
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(fields[2], "127.0.0.1:" + std::to_string(echo.Port()));
  EXPECT_EQ(fields[3].rfind("127.0.0.1:", 0), 0u) << fields[3];
  EXPECT_EQ(fields[5], "0");
  EXPECT_EQ(fields[6], "0");
  EXPECT_EQ(fields[7], "N");
  EXPECT_EQ(fields[8], kName);
  EXPECT_EQ(Texts(logs, log::Level::kError).size(), 1u);
  ASSERT_TRUE(echo.WaitAccepted(1));

  std::string error;
  auto client = TlsClient::Dial(port, Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("still serving"));
  EXPECT_EQ(client->Read(13), "still serving");
  client->CloseNotify();
  EXPECT_EQ(client->ReadAll(), "");
  const auto both = logs.WaitDigests(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(DigestFields(both[1].text)[7], "Y");
}

}  // namespace
}  // namespace mesh::boost
