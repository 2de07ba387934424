// The provider under hostile peers, in a process of its own (the test host, a child under
// `timeout`): a message that inflates to gigabytes, header blocks that never end, headers past
// the bound however they are encoded, blocks that refer to one table entry thousands of times,
// streams that never end, floods of control frames, many connections from one address and
// silent connections while descriptors run out. Each case checks that the host lives, answers a
// real client (python3-grpcio) afterwards and, where memory is at stake, stays within a coarse
// bound; speed and memory are measured in bench/, not here. The hostile bytes come from our own
// HTTP/2 writer (h2_writer.py), since no gRPC library sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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

// One run of our HTTP/2 writer against the host: its lines.
// args: the mode, then its arguments after the host and port.
std::vector<std::string> Writer(const Host& host, const std::vector<std::string>& args, int seconds = 120) {
  std::vector<std::string> command = {"/usr/bin/python3", MESH_GRPC_H2_WRITER, args[0], "127.0.0.1",
                                      host.port()};
  command.insert(command.end(), args.begin() + 1, args.end());
  Child writer(command, seconds);
  std::vector<std::string> lines;
  for (std::string line = writer.ReadLine(); !line.empty(); line = writer.ReadLine()) lines.push_back(line);
  return lines;
}

// The host answers a real client, and its memory grew by less than bound since before.
void StillServes(Host& host, int64_t before, int64_t bound) {
  ASSERT_TRUE(host.Running()) << "the host ended";
  EXPECT_EQ(host.Call(), "OK");
  const int64_t peak = StatusBytes(host.pid(), "VmHWM");
  EXPECT_LT(peak - before, bound) << "peak " << peak << ", before " << before;
}

TEST(GrpcHostileTest, AHeaderBlockThatNeverEndsEndsItsConnectionBeforeTheLibraryHoldsIt) {
  // Before the guard, the host read such a block for as long as it came (gigabytes), and a value
  // that claims 2 GiB held every new connection back.
  struct Case {
    std::string mode, ended;
  };
  for (const Case& c : {Case{"small", "goaway 11 "}, Case{"big", "goaway 9 "}}) {
    SCOPED_TRACE(c.mode);
    Host host = CappedHost(int64_t{4} << 30);
    ASSERT_FALSE(host.port().empty()) << "the host did not start";
    const int64_t before = StatusBytes(host.pid(), "VmHWM");
    // CONTINUATION frames for at most 30 s (a safety stop): the block bound, 64 KiB, ends it.
    const std::vector<std::string> lines = Writer(host, {"continuation", "30", c.mode}, 60);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.ended)) << lines[0];
    // What the writer got into the sockets' buffers before the GOAWAY came, no more.
    EXPECT_LT(std::stoll(lines[0].substr(lines[0].rfind(' ') + 1)), int64_t{32} << 20) << lines[0];
    StillServes(host, before, int64_t{64} << 20);
  }
}

TEST(GrpcHostileTest, HeadersPastTheBoundAreRefusedHoweverTheyAreEncodedAndTheConnectionServesOn) {
  Host host = CappedHost(int64_t{4} << 30);
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  // One connection: a header of 100 bytes is served; 9,000 and 12,000 bytes (past the 8 KiB
  // bound, under twice it) and 60,000 bytes in CONTINUATION frames are refused; each call after
  // a refusal is served, so the library's table stayed in step with the writer's.
  const std::vector<std::string> lines =
      Writer(host, {"headers", "100", "9000", "0", "12000", "0", "60000", "0"});
  const std::vector<std::string> served_or_refused = {"status 0 ", "status 8 ", "status 0 ", "status 8 ",
                                                      "status 0 ", "status 8 ", "status 0 "};
  ASSERT_EQ(lines.size(), served_or_refused.size());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with(served_or_refused[i])) << i << ": " << lines[i];
  EXPECT_NE(lines[1].find("exceeds limit (9528 vs. 8192)"), std::string::npos) << lines[1];
}

// A host with the settings given (and a log file), as a list of "KEY=VALUE".
Host HostWith(const std::vector<std::string>& settings, const LogFile* log = nullptr) {
  std::vector<std::string> prefix = {"env", "MALLOC_ARENA_MAX=2"};
  if (log) prefix.push_back("MESH_LOG=" + log->path);
  prefix.insert(prefix.end(), settings.begin(), settings.end());
  return Host(prefix);
}

// Waits (30 s at most) until the log holds text.
bool LogShows(const LogFile& log, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (log.Text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(GrpcHostileTest, HeaderBlocksThatReferToOneEntryThousandsOfTimesAreRefusedWithoutTheirMemory) {
  // 700 streams at window 0, each block referring to a 4,000-byte entry 4,000 times (16 MB
  // decoded, 4 KB on the wire): the library held about 700 KB for each before the guard.
  // No cap on the address space: the pool's threads reserve their stacks as the calls come. The
  // writer sends every stream before it reads an answer; on a loaded machine that can pass the
  // port's idle time-out, whose own test is below, so it is set far past this test's length.
  Host host = HostWith({"MESH_GRPC_IDLE_TIMEOUT=300"});
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  const int64_t before = StatusBytes(host.pid(), "VmHWM");
  const std::vector<std::string> lines = Writer(host, {"refs", "700", "4000"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "statuses 8=700");
  StillServes(host, before, int64_t{128} << 20);
}

TEST(GrpcHostileTest, StreamsPastThePortsCountAreRefusedAndIdleStreamsAreReset) {
  LogFile log;
  Host host = HostWith({"MESH_GRPC_STREAM_LIMIT=50", "MESH_GRPC_STREAM_IDLE_TIMEOUT=1"}, &log);
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  const int64_t before = StatusBytes(host.pid(), "VmHWM");
  // 80 streams that send one byte and never end: 30 refused (REFUSED_STREAM), 50 reset
  // (CANCEL) once idle for a second; before the guard all 80 stayed open for ever.
  const std::vector<std::string> lines = Writer(host, {"streams", "80", "30"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "resets 7=30 8=50 open 0");
  StillServes(host, before, int64_t{64} << 20);
  EXPECT_TRUE(LogShows(log, "(MESH_GRPC_STREAM_LIMIT); a new one was refused")) << log.Text();
  EXPECT_TRUE(LogShows(log, "(MESH_GRPC_STREAM_IDLE_TIMEOUT) and was reset")) << log.Text();
}

TEST(GrpcHostileTest, AFloodOfControlFramesEndsItsConnection) {
  Host host = HostWith({"MESH_GRPC_CONTROL_FRAMES=100"});
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  // 100,000 WINDOW_UPDATE frames and no work: the library took them all before the guard.
  const std::vector<std::string> lines = Writer(host, {"control", "100000"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("goaway 11 ")) << lines[0];
  ASSERT_TRUE(host.Running());
  EXPECT_EQ(host.Call(), "OK");
}

// A TCP connection to the host from the loopback address from (127.0.0.x); -1 on failure.
int Connect(const Host& host, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host.port())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the host did with a connection within 30 s: "served" (its SETTINGS came), "closed", or
// "nothing".
std::string Fate(int fd, std::chrono::milliseconds wait = 30s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "nothing";
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK) > 0 ? "served" : "closed";
}

TEST(GrpcHostileTest, ConnectionsAreCappedPerPeerAddressAndInAll) {
  LogFile log;
  Host host = HostWith({"MESH_GRPC_PEER_CONNECTIONS=3", "MESH_GRPC_CONNECTION_LIMIT=5"}, &log);
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  std::vector<int> held;
  // Three of 127.0.0.1 are taken, its fourth is closed at once.
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect(host));
    ASSERT_GE(held.back(), 0);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fate(held[i]), "served") << i;
  EXPECT_EQ(Fate(held[3]), "closed");
  // Two of another address fill the cap of five; a sixth waits in the listen queue.
  for (const char* from : {"127.0.0.2", "127.0.0.2"}) {
    held.push_back(Connect(host, from));
    EXPECT_EQ(Fate(held.back()), "served");
  }
  held.push_back(Connect(host, "127.0.0.3"));
  EXPECT_TRUE(LogShows(log, "at their cap (MESH_GRPC_CONNECTION_LIMIT)")) << log.Text();
  EXPECT_EQ(Fate(held.back(), 300ms), "nothing");
  // Once one ends, the waiting one is taken.
  ::close(held[0]);
  held[0] = -1;
  EXPECT_EQ(Fate(held.back()), "served");
  EXPECT_TRUE(LogShows(log, "peer 127.0.0.1 holds 3 connections, its share")) << log.Text();
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
}

TEST(GrpcHostileTest, SilentConnectionsAreClosedAndTheListenerKeepsTheDescriptorReserve) {
  LogFile log;
  constexpr int kLimit = 200;
  Host host({"env", "MESH_LOG=" + log.path, "MESH_GRPC_IDLE_TIMEOUT=1", "prlimit",
             "--nofile=" + std::to_string(kLimit)});
  ASSERT_FALSE(host.port().empty()) << "the host did not start";
  ASSERT_EQ(host.Call(), "OK");
  // More connections than the host has descriptors, all silent: the listener pauses with the
  // reserve (half the limit here) left, and closes the silent ones a second after their accept.
  std::vector<int> conns;
  for (int i = 0; i < kLimit + 50; ++i) {
    conns.push_back(Connect(host));
    ASSERT_GE(conns.back(), 0) << i;
  }
  ASSERT_TRUE(LogShows(log, "descriptors open, 100 kept in reserve")) << log.Text();
  EXPECT_LE(OpenDescriptors(host.pid()), size_t{kLimit} - 50);
  // Served while the silent connections are still open on this side.
  EXPECT_EQ(host.Call(), "OK");
  EXPECT_TRUE(LogShows(log, "(MESH_GRPC_IDLE_TIMEOUT) before it opened")) << log.Text();
  EXPECT_TRUE(LogShows(log, "accept tcp 127.0.0.1:0: resumed")) << log.Text();
  for (int fd : conns) ::close(fd);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("Too many open files"), std::string::npos) << text;
}

}  // namespace
}  // namespace mesh::grpc::testing
