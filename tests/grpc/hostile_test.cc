// The provider under hostile peers, in a process of its own (the test host, a child under
// `timeout`): a message that inflates to gigabytes, a header block that never ends, descriptors
// running out. Each case checks that
// the host lives, answers a real client (python3-grpcio) afterwards and stays within a coarse
// memory bound; speed and memory are measured in bench/, not here. The hostile bytes come from
// our own HTTP/2 writer (h2_writer.py), since no gRPC library sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "support.h"

namespace mesh::grpc::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A number from a "Name:   N kB" line of /proc/<pid>/status, in bytes (0 when missing).
int64_t StatusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The test host serving our provider, started with the prefix before it (env, prlimit).
class Host {
 public:
  explicit Host(std::vector<std::string> prefix)
      : child_(
            [&] {
              prefix.insert(prefix.end(), {MESH_GRPC_HOST, "mesh", "quiet"});
              return prefix;
            }(),
            300) {
    for (std::string line = child_.ReadLine(); !line.empty(); line = child_.ReadLine()) {
      if (line.starts_with("port ")) {
        port_ = line.substr(5);
        break;
      }
    }
    pid_ = child_.ProgramPid();
  }
  const std::string& port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool Running() { return child_.Running(); }
  // One call of a real client: its status name ("OK" when answered).
  std::string Call() {
    Child client({"/usr/bin/python3", kPeer, "client", port_, "/mesh-rpc/v1", UrnWith("00"), "7b7d"});
    return client.ReadLine();
  }

 private:
  Child child_;
  std::string port_;
  pid_t pid_ = 0;
};

// The host's lines, for the log file of its environment.
struct LogFile {
  LogFile() {
    char name[] = "/tmp/grpc_hostile_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
  }
  ~LogFile() { std::filesystem::remove(path); }
  std::string Text() const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path;
};

// A host whose address space is capped at bytes: where a bound fails, the host takes gigabytes,
// and the cap makes it fail fast instead of filling the machine (sanitizers reserve too much
// address space for a cap: none then). Few malloc arenas keep the cap predictable.
Host CappedHost(int64_t bytes) {
  std::vector<std::string> prefix = {"env", "MALLOC_ARENA_MAX=2"};
  if (!kSanitized) prefix.insert(prefix.end(), {"prlimit", "--as=" + std::to_string(bytes)});
  return Host(prefix);
}

TEST(GrpcHostileTest, AMessageThatInflatesPastTheBoundIsRefusedBeforeItIsInflatedWhole) {
  Host host = CappedHost(int64_t{3} << 30);
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  const int64_t before = StatusBytes(host.pid(), "VmRSS");
  // 1 GiB of zeros, about 1 MB on the wire, whose gzip trailer claims 100 bytes (so that the
  // bound, 128 MiB, is what stops it); the bound is 128 MiB.
  Child bomb({"/usr/bin/python3", MESH_GRPC_H2_WRITER, "bomb", "127.0.0.1", host.port(), "1073741824", "100"},
             120);
  const std::string status = bomb.ReadLine();
  EXPECT_TRUE(status.starts_with("status 8 ")) << status;  // RESOURCE_EXHAUSTED
  EXPECT_TRUE(bomb.ReadLine().starts_with("sent ")) << status;
  ASSERT_TRUE(host.Running()) << "the host ended";
  EXPECT_EQ(host.Call(), "OK");
  // The peak stays far below the gigabyte the message claims: the bound and a copy at most.
  const int64_t peak = StatusBytes(host.pid(), "VmHWM");
  EXPECT_LT(peak - before, int64_t{640} << 20) << "peak " << peak << ", before " << before;
}

TEST(GrpcHostileTest, AHeaderBlockThatNeverEndsIsCutOffByTheMemoryQuota) {
  // Without the quota the host reads such a block for as long as it comes, and keeps what it read.
  Host host = CappedHost(int64_t{4} << 30);
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  const int64_t before = StatusBytes(host.pid(), "VmRSS");
  // Small headers in CONTINUATION frames, for at most 120 s (a safety stop: the quota, 512 MiB,
  // ends it after 0.4 to 1.6 GB).
  Child flood(
      {"/usr/bin/python3", MESH_GRPC_H2_WRITER, "continuation", "127.0.0.1", host.port(), "120", "small"},
      180);
  const std::string ended = flood.ReadLine();
  EXPECT_TRUE(ended.starts_with("goaway 11 ")) << ended;  // ENHANCE_YOUR_CALM
  ASSERT_TRUE(host.Running()) << "the host ended";
  EXPECT_EQ(host.Call(), "OK");
  // The library's accounting lags what it holds: the peak is a few times the quota, never the
  // gigabytes of the whole flood.
  const int64_t peak = StatusBytes(host.pid(), "VmHWM");
  EXPECT_LT(peak - before, int64_t{3} << 30) << "peak " << peak << ", before " << before;
}

TEST(GrpcHostileTest, TheProviderAcceptsAgainOnceDescriptorsAreFree) {
  LogFile log;
  constexpr int kLimit = 200;
  Host host({"env", "MESH_LOG=" + log.path, "prlimit", "--nofile=" + std::to_string(kLimit)});
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  ASSERT_EQ(host.Call(), "OK");
  // More connections than the host has descriptors: it takes what it can, the rest wait.
  std::vector<int> conns;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host.port())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kLimit + 50; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    conns.push_back(fd);
  }
  // The host runs out of descriptors: every one is in use, and the next accept fails.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (OpenDescriptors(host.pid()) < size_t{kLimit} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(OpenDescriptors(host.pid()), size_t{kLimit}) << "the host never ran out of descriptors";
  deadline = std::chrono::steady_clock::now() + 10s;
  while (log.Text().find("Too many open files") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  for (int fd : conns) ::close(fd);
  // Served again, as soon as the descriptors are free; the episode is told once, and its end.
  EXPECT_EQ(host.Call(), "OK");
  ASSERT_TRUE(host.Running());
  // The log file is written behind the call: wait for the episode's end to reach it.
  const auto written = std::chrono::steady_clock::now() + 30s;
  while (log.Text().find("resumed") == std::string::npos && std::chrono::steady_clock::now() < written)
    std::this_thread::sleep_for(10ms);
  const std::string text = log.Text();
  size_t told = 0;
  for (size_t at = text.find("Too many open files"); at != std::string::npos;
       at = text.find("Too many open files", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << log.path << ": " << text;
  EXPECT_NE(text.find("GRPC accept on 127.0.0.1:0 resumed"), std::string::npos) << text;
}

}  // namespace
}  // namespace mesh::grpc::testing
