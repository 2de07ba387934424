// The daemon as a program: the real `sidecar` binary, and the same entry point, daemon and runtime
// starter over stand-in providers (daemon_host), each run as a child process with its home and
// log in a temporary directory, driven by signals.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "mesh/macro/plain_context.h"
#include "mesh/plugin/locker.h"
#include "mesh/types/urn.h"
#include "netns.h"
#include "process.h"
#include "support.h"

namespace mesh::sidecar {
namespace {

using testing::Child;

class DaemonProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_OWN_NETWORK(); }
  std::map<std::string, std::string> Env() const {
    // The daemon as it runs: its lines through the log writer thread.
    return {{"MESH_HOME", dir_.Path()},
            {"MESH_LOG", dir_.Path() + "/log/sidecar.log"},
            {"HOME", dir_.Path()},
            {"MESH_LOG_BUFFER", ""}};
  }
  std::unique_ptr<Child> Run(const std::string& program, std::map<std::string, std::string> extra = {},
                             const std::vector<std::string>& args = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    const std::string n = std::to_string(++runs_);
    auto child =
        std::make_unique<Child>(program, env, dir_.Path() + "/out" + n, dir_.Path() + "/err" + n, args);
    EXPECT_GT(child->Pid(), 0);
    return child;
  }
  std::string PidFile() const { return dir_.Path() + "/mesh/sidecar/mesh.lock"; }
  std::string ErrorLog() const { return dir_.Path() + "/mesh/sidecar/error.log"; }
  std::string Started(const Child& child) const {
    return "SIDECAR has been started with " + std::to_string(child.Pid()) + ". ";
  }

  testing::TempDir dir_;
  int runs_ = 0;
};

// ---- The stand-in runtime: the signals and the PID file -----------------------------------

TEST_F(DaemonProgramTest, AnInterruptStopsTheRuntimeInOrderAndRemovesThePidFile) {
  auto child = Run(DAEMON_HOST_BINARY);
  ASSERT_TRUE(child->AwaitOut(Started(*child))) << child->Out();
  EXPECT_EQ(testing::ReadAll(PidFile()), std::to_string(child->Pid()));
  const std::string out = child->Out();
  // The runtime address is the local address at port 7204; HTTP is submitted first, on 7205.
  EXPECT_NE(out.find(":7204"), std::string::npos) << out;
  EXPECT_TRUE(child->AwaitOut("http serving on 0.0.0.0:7205")) << child->Out();
  EXPECT_TRUE(child->AwaitOut("grpc serving on 0.0.0.0:7204")) << child->Out();
  // Standard error goes to the error log.
  EXPECT_EQ(testing::ReadAll(ErrorLog()), "written to standard error\n");
  EXPECT_EQ(child->Err(), "");

  // Hang-up and the user signals change nothing.
  child->Signal(SIGHUP);
  child->Signal(SIGUSR1);
  child->Signal(SIGUSR2);
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(), 0) << child->Out();
  EXPECT_FALSE(testing::Exists(PidFile()));
  const std::string all = child->Out();
  const size_t stopped = all.find("hook stopped"), grpc = all.find("grpc closed"),
               http = all.find("http closed");
  ASSERT_NE(stopped, std::string::npos) << all;
  ASSERT_NE(grpc, std::string::npos) << all;
  ASSERT_NE(http, std::string::npos) << all;
  EXPECT_LT(stopped, grpc);
  EXPECT_LT(grpc, http);
  // The waiter, its shutdown callback and the hook's own callback all stop the hooks: once.
  EXPECT_EQ(all.find("hook stopped", stopped + 1), std::string::npos) << all;
  // Every line carries the sidecar's own name.
  EXPECT_NE(all.find("sidecar"), std::string::npos);
  EXPECT_EQ(all.find(" shutdown: "), std::string::npos) << all;
}

TEST_F(DaemonProgramTest, TerminateRunsTheShutdownAndQuitLeavesThePidFile) {
  auto terminated = Run(DAEMON_HOST_BINARY);
  ASSERT_TRUE(terminated->AwaitOut(Started(*terminated))) << terminated->Out();
  terminated->Signal(SIGTERM);
  ASSERT_EQ(terminated->Wait(), 0) << terminated->Out();
  EXPECT_FALSE(testing::Exists(PidFile()));

  auto quit = Run(DAEMON_HOST_BINARY);
  ASSERT_TRUE(quit->AwaitOut(Started(*quit))) << quit->Out();
  quit->Signal(SIGQUIT);
  ASSERT_EQ(quit->Wait(), 0) << quit->Out();
  EXPECT_EQ(testing::ReadAll(PidFile()), std::to_string(quit->Pid()));

  // The next start finds the recorded process gone and takes the file over without a word.
  auto next = Run(DAEMON_HOST_BINARY);
  ASSERT_TRUE(next->AwaitOut(Started(*next))) << next->Out();
  EXPECT_EQ(next->Out().find("already boot"), std::string::npos) << next->Out();
  EXPECT_EQ(testing::ReadAll(PidFile()), std::to_string(next->Pid()));
  next->Signal(SIGINT);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(DaemonProgramTest, ASecondInstanceRefusesWhileTheFirstRuns) {
  auto first = Run(DAEMON_HOST_BINARY);
  ASSERT_TRUE(first->AwaitOut(Started(*first))) << first->Out();
  auto second = Run(DAEMON_HOST_BINARY);
  ASSERT_EQ(second->Wait(), 0) << second->Out();
  EXPECT_NE(second->Out().find("SIDECAR cant lock " + PidFile() + ", already boot with pid " +
                               std::to_string(first->Pid()) + ". "),
            std::string::npos)
      << second->Out();
  EXPECT_EQ(second->Out().find("hook started"), std::string::npos) << second->Out();
  EXPECT_EQ(testing::ReadAll(PidFile()), std::to_string(first->Pid()));
  EXPECT_TRUE(first->Running());
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_FALSE(testing::Exists(PidFile()));
}

TEST_F(DaemonProgramTest, AMissingProviderIsLoggedAndTheProcessEndsWithZero) {
  auto child = Run(DAEMON_HOST_BINARY, {{"DAEMON_HOST_NO_HTTP", "1"}});
  ASSERT_EQ(child->Wait(), 0) << child->Out();
  EXPECT_NE(child->Out().find("hook started"), std::string::npos) << child->Out();
  EXPECT_NE(child->Out().find("No Provider named http exist "), std::string::npos) << child->Out();
  EXPECT_EQ(child->Out().find("has been started"), std::string::npos) << child->Out();
  // Nothing ran the shutdown: the file keeps the identifier.
  EXPECT_EQ(testing::ReadAll(PidFile()), std::to_string(child->Pid()));
}

TEST_F(DaemonProgramTest, TheRuntimeSettingsComeFromTheEarlierKeysAndTheRuntimeHost) {
  auto host = Run(DAEMON_HOST_BINARY, {{"MESH_RUNTIME_HOST", "node.example"}});
  ASSERT_TRUE(host->AwaitOut("hook started, runtime node.example:7204")) << host->Out();
  host->Signal(SIGINT);
  ASSERT_EQ(host->Wait(), 0);

  auto runtime =
      Run(DAEMON_HOST_BINARY, {{"MESH_RUNTIME", "127.0.0.1:9100"}, {"MESH_RUNTIME_HOST", "node.example"}});
  ASSERT_TRUE(runtime->AwaitOut("http serving on 0.0.0.0:9101")) << runtime->Out();
  EXPECT_TRUE(runtime->AwaitOut("grpc serving on 0.0.0.0:9100")) << runtime->Out();
  runtime->Signal(SIGINT);
  ASSERT_EQ(runtime->Wait(), 0);

  // No local address to be learned: the loopback one, and the failure logged once the logger runs.
  auto unrouted = Run(DAEMON_HOST_BINARY, {{"MESH_PROBE", "not-an-address"}});
  ASSERT_TRUE(unrouted->AwaitOut("hook started, runtime 127.0.0.1:7204")) << unrouted->Out();
  EXPECT_NE(unrouted->Out().find("dial udp not-an-address:80: not an IPv4 address and port"),
            std::string::npos)
      << unrouted->Out();
  unrouted->Signal(SIGINT);
  ASSERT_EQ(unrouted->Wait(), 0);
}

// The real gateway hook in the daemon: listening on 7300 once started, stopped by the waiter and
// by the shutdown callback at once without a failure, closed when the process ends.
TEST_F(DaemonProgramTest, AnInterruptStopsTheGatewayHookFromBothTasksAtOnce) {
  auto child = Run(DAEMON_HOST_BINARY, {{"DAEMON_HOST_GATEWAY", "1"},
                                        {"MESH_GATEWAY_CERT", DEV_CERT_DIR "/gateway.pem"},
                                        {"MESH_GATEWAY_KEY", DEV_CERT_DIR "/gateway.key"}});
  ASSERT_TRUE(child->AwaitOut(Started(*child))) << child->Out();
  const std::string out = child->Out();
  EXPECT_NE(out.find("Listening and serving TCP  1.3 on 0.0.0.0:7300"), std::string::npos) << out;
  EXPECT_NE(out.find("Health stats with job-1"), std::string::npos) << out;
  EXPECT_TRUE(testing::Connects(7300));
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(), 0) << child->Out();
  EXPECT_EQ(child->Out().find("Hook sidecar exec"), std::string::npos) << child->Out();
  EXPECT_NE(child->Out().find("accept tcp 0.0.0.0:7300: use of closed network connection"), std::string::npos)
      << child->Out();
  EXPECT_FALSE(testing::Connects(7300));
  EXPECT_FALSE(testing::Exists(PidFile()));
}

TEST_F(DaemonProgramTest, AGatewayWithoutACertificateEndsTheStart) {
  auto child = Run(DAEMON_HOST_BINARY,
                   {{"DAEMON_HOST_GATEWAY", "1"}, {"MESH_GATEWAY_CERT", ""}, {"MESH_GATEWAY_KEY", ""}});
  ASSERT_EQ(child->Wait(), 1) << child->Out();
  EXPECT_NE(child->Out().find("Hook sidecar exec, "), std::string::npos) << child->Out();
  EXPECT_FALSE(testing::Connects(7300));
}

// Settings that the sidecar cannot use: each is named once, with the text given and the value
// used, and the sidecar serves on what it used (the runtime text has no port: 8864 and 8865).
TEST_F(DaemonProgramTest, TheRealSidecarNamesEachSettingItCannotUseOnceAndServesOnItsFallback) {
  struct Row {
    const char* key;
    const char* given;
    std::string used;
  };
  const std::vector<Row> rows = {
      {"MESH_GATEWAY_HELLO_TIMEOUT", "-5", "using 30"},
      {"MESH_HTTP_LOOPS", "999", "using 0"},
      {"MESH_HTTP_BODY_TIMEOUT", "-1", "using "},
      {"MESH_HTTP_SPILL_BUDGET", "x", "using "},
      {"MESH_GRPC_MEMORY_LIMIT", "-1", "using "},
      {"MESH_DESCRIPTOR_RESERVE", "-1", "using 256"},
      {"MESH_LOG_BUFFER", "abc", "using 1048576"},
      {"MESH_SIDECAR", "garbage", "using no target"},
      {"MESH_RUNTIME", "notanaddress", "using notanaddress:8864"},
  };
  std::map<std::string, std::string> env = {{"MESH_GATEWAY_CERT", DEV_CERT_DIR "/gateway.pem"},
                                            {"MESH_GATEWAY_KEY", DEV_CERT_DIR "/gateway.key"},
                                            {"MESH_GATEWAY_CA", DEV_CERT_DIR "/root.pem"}};
  for (const Row& r : rows) env[r.key] = r.given;
  auto sidecar = Run(SIDECAR_BINARY, env);
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving HTTP 1.x on 0.0.0.0:8865")) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving HTTP 2.0 on 0.0.0.0:8864")) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving TCP  1.3 on 0.0.0.0:7300")) << sidecar->Out();
  EXPECT_TRUE(testing::Connects(8865));
  sidecar->Signal(SIGTERM);
  EXPECT_EQ(sidecar->Wait(), 0) << sidecar->Out();
  const std::string out = sidecar->Out();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    const std::string named = std::string("Setting ") + r.key + "=\"" + r.given + "\" is not ";
    const size_t at = out.find(named);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(named, at + 1), std::string::npos) << out;  // once
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(r.used), std::string::npos) << line;
  }
}

// ---- The real sidecar: what it does before its runtime starts -----------------------------

TEST_F(DaemonProgramTest, TheSidecarRefusesToStartWhileTheLockIsHeld) {
  const std::string own = std::to_string(::getpid());
  for (const std::string& content : std::vector<std::string>{own, "", std::to_string(testing::DeadPid())}) {
    SCOPED_TRACE(content);
    testing::WriteAll(PidFile(), content);
    plugin::Locker holder(PidFile());
    ASSERT_TRUE(holder.TryLock().value);
    auto child = Run(SIDECAR_BINARY);
    ASSERT_EQ(child->Wait(), 0) << child->Out();
    const std::string shown = content.empty() ? "-1" : content;
    EXPECT_NE(child->Out().find("SIDECAR cant lock " + PidFile() + ", already boot with pid " + shown + ". "),
              std::string::npos)
        << child->Out();
    EXPECT_EQ(testing::ReadAll(PidFile()), content);
    EXPECT_EQ(child->Out().find("Listening"), std::string::npos) << child->Out();
  }
}

TEST_F(DaemonProgramTest, TheSidecarStopsOnAPidFileThatHoldsNoIdentifier) {
  for (const std::string& content :
       std::vector<std::string>{"4242\n", "junk", "+4242", "4294967296", "123456789012345678901234567890"}) {
    SCOPED_TRACE(content);
    testing::WriteAll(PidFile(), content);
    auto child = Run(SIDECAR_BINARY);
    ASSERT_EQ(child->Wait(), 0) << child->Out();
    EXPECT_NE(child->Out().find("invalid process identifier"), std::string::npos) << child->Out();
    EXPECT_EQ(testing::ReadAll(PidFile()), content);
    EXPECT_EQ(child->Out().find("Listening"), std::string::npos) << child->Out();
  }
}

TEST_F(DaemonProgramTest, TheSidecarStopsWhenItsDirectoryCannotBeMade) {
  testing::WriteAll(dir_.Path() + "/home/mesh", "a file where the directory should be");
  auto child = Run(SIDECAR_BINARY, {{"MESH_HOME", dir_.Path() + "/home"}});
  ASSERT_EQ(child->Wait(), 0) << child->Out();
  EXPECT_NE(child->Out().find(dir_.Path() + "/home/mesh"), std::string::npos) << child->Out();
  EXPECT_FALSE(testing::Exists(dir_.Path() + "/home/mesh/sidecar"));
}

TEST_F(DaemonProgramTest, AnEmptyHomeSettingFallsBackToTheUsersHome) {
  testing::WriteAll(dir_.Path() + "/mesh/sidecar/mesh.lock", "junk");
  auto child = Run(SIDECAR_BINARY, {{"MESH_HOME", ""}});
  ASSERT_EQ(child->Wait(), 0) << child->Out();
  // HOME is the temporary directory: the file found there stops the start.
  EXPECT_NE(child->Out().find("invalid process identifier"), std::string::npos) << child->Out();
}

TEST_F(DaemonProgramTest, WithoutAnyHomeTheDirectoryLiesUnderTheWorkingDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as a user without a home needs root";
  // A user that the password database does not know, without HOME and MESH_HOME: no home at all.
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  const std::string work = dir_.Path() + "/work";
  testing::WriteAll(work + "/mesh/sidecar/mesh.lock", "junk");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
  ASSERT_EQ(::chown(dir_.Path().c_str(), uid, uid), 0);
  std::vector<std::string> texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    if (!kv.starts_with("HOME=") && !kv.starts_with("MESH_HOME=") && !kv.starts_with("MESH_LOG="))
      texts.push_back(kv);
  }
  texts.push_back("MESH_LOG=" + dir_.Path() + "/log/sidecar.log");
  std::vector<char*> envp;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  const std::string out = dir_.Path() + "/out";
  const char* program = SIDECAR_BINARY;
  char* const argv[] = {const_cast<char*>(program), nullptr};
  // The child makes only async-signal-safe calls: this process has threads.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(work.c_str()) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
      ::_exit(99);
    ::execve(program, argv, envp.data());
    ::_exit(98);
  }
  int status = 0;
  for (int i = 0; i < 30000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (::waitpid(pid, &status, WNOHANG) == 0) {  // a safety stop only
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadAll(out);
  // The file found under the working directory stops the start; the error log is made beside it.
  EXPECT_NE(testing::ReadAll(out).find("invalid process identifier"), std::string::npos)
      << testing::ReadAll(out);
  EXPECT_TRUE(testing::Exists(work + "/mesh/sidecar/error.log"));
  EXPECT_EQ(testing::ReadAll(work + "/mesh/sidecar/mesh.lock"), "junk");
}

// ---- The real sidecar in a mesh of its own ------------------------------------------------

// A listening socket on 127.0.0.1 at a port the system picks; -1 when none could be made.
int ListenLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A connection to 127.0.0.1:port; -1 when refused.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Reads until the peer ends its side (or a failure); what arrived.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// The tunnel target's local service: echoes each connection's bytes and ends its side when the
// client ends its own.
class Echo {
 public:
  Echo() : fd_(ListenLoopback(&port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(conn, buf, sizeof buf)) > 0) {
          if (::write(conn, buf, static_cast<size_t>(n)) != n) break;
        }
        ::close(conn);
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

class SidecarMeshTest : public DaemonProgramTest {
 protected:
  void SetUp() override {
    DaemonProgramTest::SetUp();
    if (IsSkipped()) return;
    registry_ = Run("/usr/bin/timeout", {}, {"120", "/usr/bin/python3", MESH_REGISTRY_SCRIPT});
    ASSERT_TRUE(registry_->AwaitOut("\n")) << registry_->Out() << registry_->Err();
    const std::string out = registry_->Out();
    ASSERT_EQ(out.rfind("port ", 0), 0u) << out;
    registry_port_ = out.substr(5, out.find('\n') - 5);
  }
  void TearDown() override {
    // timeout hands the termination on to the registry.
    if (registry_) {
      registry_->Signal(SIGTERM);
      registry_->Wait();
    }
  }

  // The sidecar with the settings of this mesh and extra; under wrapper (a program and its
  // arguments, which runs the sidecar's path given last) when there is one.
  std::unique_ptr<Child> RunSidecar(uint16_t echo_port, std::map<std::string, std::string> extra = {},
                                    std::vector<std::string> wrapper = {}) {
    std::map<std::string, std::string> env = {
        {"MESH_ADDRESS", "127.0.0.1:7300"},
        {"MESH_DIRECT", "mesh.registry=127.0.0.1:" + registry_port_},
        {"MESH_SIDECAR", "echo=tcp://127.0.0.1:" + std::to_string(echo_port)},
        {"MESH_GATEWAY_CERT", DEV_CERT_DIR "/gateway.pem"},
        {"MESH_GATEWAY_KEY", DEV_CERT_DIR "/gateway.key"},
        {"MESH_GATEWAY_CA", DEV_CERT_DIR "/root.pem"}};
    for (auto& [k, v] : extra) env[k] = v;
    if (wrapper.empty()) return Run(SIDECAR_BINARY, env);
    const std::string program = wrapper.front();
    wrapper.erase(wrapper.begin());
    wrapper.push_back(SIDECAR_BINARY);
    return Run(program, env, wrapper);
  }

  // The JSON of the request of the registry's call number n (from 1) of the verb ("put",
  // "remove"); null when none came.
  nlohmann::json RegistryBody(const std::string& verb, size_t n = 1) {
    const std::string head = "registry " + verb + "\nbody ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::string out = registry_->Out();
      size_t at = std::string::npos;
      for (size_t i = 0, from = 0; i < n; ++i, from = at + 1) {
        at = out.find(head, from);
        if (at == std::string::npos) break;
      }
      const size_t nl = at == std::string::npos ? at : out.find('\n', at + head.size());
      if (nl != std::string::npos) {
        return nlohmann::json::parse(out.substr(at + head.size(), nl - at - head.size()), nullptr, false);
      }
      if (std::chrono::steady_clock::now() > end) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The body of "/stats" over HTTP on 7205 by curl; empty when nothing answered.
  std::string Stats() {
    auto curl = Run("/usr/bin/curl", {}, {"-s", "--max-time", "30", "http://127.0.0.1:7205/stats"});
    curl->Wait();
    return curl->Out();
  }

  // One sidecar call over HTTP on 7205 by curl: the reply's JSON, null when none came.
  nlohmann::json Call(const std::string& name, const std::string& body) {
    types::URN urn;
    urn.Name = name;
    urn.NodeId = "QV0000000000000";
    urn.Flag = types::FromURNFlag(macro::PlainContext::Background(), "000100" + std::string(31, '0'));
    auto curl = Run("/usr/bin/curl", {},
                    {"-s", "--max-time", "30", "-H", "mesh-urn: " + urn.String(), "-H",
                     "Content-Type: application/json", "-d", body, "http://127.0.0.1:7205/mpc/invoke"});
    EXPECT_EQ(curl->Wait(), 0) << curl->Err();
    return nlohmann::json::parse(curl->Out(), nullptr, false);
  }

  std::unique_ptr<Child> registry_;
  std::string registry_port_;
};

std::vector<std::string> DigestLines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = out.find("digest,"); at != std::string::npos; at = out.find("digest,", at + 1)) {
    // The record ends at the first blank, where the line's fields begin.
    lines.push_back(out.substr(at + 7, out.find_first_of(" \n", at) - at - 7));
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1) {
    fields.push_back(line.substr(from, comma - from));
  }
  fields.push_back(line.substr(from));
  return fields;
}

TEST_F(SidecarMeshTest, AnAllocatedPortTunnelsThroughTheOwnGatewayUntilFinalize) {
  Echo echo;
  auto sidecar = RunSidecar(echo.Port());
  ASSERT_TRUE(sidecar->AwaitOut(Started(*sidecar))) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving HTTP 1.x on 0.0.0.0:7205")) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving TCP  1.3 on 0.0.0.0:7300")) << sidecar->Out();

  // Allocate registers the tunnel and hands out the listener of the one target.
  nlohmann::json reply = Call("mesh.sidecar.allocate", R"({"inst_id":"JG0000000000000000"})");
  ASSERT_TRUE(reply.is_object()) << sidecar->Out();
  ASSERT_EQ(reply["code"], "E0000000000") << reply.dump() << sidecar->Out();
  ASSERT_TRUE(registry_->AwaitOut("registry put\n")) << registry_->Out();
  const std::string handed = reply["content"].value("echo", "");
  ASSERT_EQ(handed.rfind("127.0.0.1:", 0), 0u) << reply.dump();
  const uint16_t port = static_cast<uint16_t>(std::stoi(handed.substr(10)));

  // A client's bytes come back from the echo over the tunnel.
  const int client = ConnectLoopback(port);
  ASSERT_GE(client, 0);
  const std::string sent = "through the tunnel and back\n";
  ASSERT_EQ(::write(client, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(ReadToEnd(client), sent);
  ::close(client);

  // Two digest lines: the outbound hop (client to the gateway) and the gateway's (to the echo),
  // chained by the dialled connection's own address.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (DigestLines(sidecar->Out()).size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<std::string> digests = DigestLines(sidecar->Out());
  ASSERT_EQ(digests.size(), 2u) << sidecar->Out();
  std::vector<std::string> outbound = Fields(digests[0]), gateway = Fields(digests[1]);
  ASSERT_EQ(outbound.size(), 9u) << digests[0];
  ASSERT_EQ(gateway.size(), 9u) << digests[1];
  // The gateway's line may come first: the outbound one is the one accepted on the handed port.
  if (outbound[1] != handed) std::swap(outbound, gateway);
  EXPECT_EQ(outbound[1], handed) << digests[0] << "\n" << digests[1];
  EXPECT_EQ(outbound[2], "127.0.0.1:7300");
  EXPECT_EQ(gateway[0], outbound[3]);
  EXPECT_EQ(gateway[1], "127.0.0.1:7300");
  EXPECT_EQ(gateway[2], "127.0.0.1:" + std::to_string(echo.Port()));
  EXPECT_EQ(outbound[7], "Y");
  EXPECT_EQ(gateway[7], "Y");
  EXPECT_EQ(gateway[8], "echo.QV0000000000000.JG0000000000000000.mesh.internal");
  for (const auto* hop : {&outbound, &gateway}) {
    EXPECT_EQ((*hop)[5], std::to_string(sent.size()));
    EXPECT_EQ((*hop)[6], std::to_string(sent.size()));
  }

  // Finalize removes the registration and closes the handed-out listener.
  reply = Call("mesh.sidecar.finalize", R"({"inst_id":"JG0000000000000000"})");
  ASSERT_TRUE(reply.is_object()) << sidecar->Out();
  EXPECT_EQ(reply["code"], "E0000000000") << reply.dump();
  EXPECT_TRUE(registry_->AwaitOut("registry remove\n")) << registry_->Out();
  EXPECT_FALSE(testing::Connects(port));

  sidecar->Signal(SIGINT);
  ASSERT_EQ(sidecar->Wait(), 0) << sidecar->Out();
  EXPECT_FALSE(testing::Exists(PidFile()));
  EXPECT_FALSE(testing::Connects(7300));
}

// The number of times text occurs in out.
size_t Occurrences(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// Started under a low limit on open files, the sidecar raises its soft limit to the hard one and
// says so. Flooded with connections, its listeners stop taking them while the process is short of
// its reserve (the connections wait in the listen queue), each says so once, and each resumes,
// saying so once, when the flood has gone; the connection that waited is served.
TEST_F(SidecarMeshTest, ListenersPauseShortOfTheDescriptorLimitAndResume) {
  Echo echo;
  auto sidecar =
      RunSidecar(echo.Port(), {{"MESH_DESCRIPTOR_RESERVE", "64"}}, {"/usr/bin/prlimit", "--nofile=100:300"});
  ASSERT_TRUE(sidecar->AwaitOut(Started(*sidecar))) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving TCP  1.3 on 0.0.0.0:7300")) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving HTTP 1.x on 0.0.0.0:7205")) << sidecar->Out();
  EXPECT_NE(sidecar->Out().find("Open files limit 300 (was 100), hard limit 300"), std::string::npos)
      << sidecar->Out();
  ASSERT_EQ(Stats(), "E0000000000") << sidecar->Out();

  // Idle connections to the HTTP port, until it pauses (at most the whole limit's worth).
  const std::string http_paused = "accept tcp 0.0.0.0:7205: paused, ";
  std::vector<int> flood;
  for (int i = 0; i < 300 && Occurrences(sidecar->Out(), http_paused) == 0; ++i) {
    const int fd = ConnectLoopback(7205);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the lines out
  }
  ASSERT_TRUE(sidecar->AwaitOut(http_paused)) << sidecar->Out();
  // The gateway finds the process short of room too, once a connection comes to it.
  const int waiting = ConnectLoopback(7300);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(sidecar->AwaitOut("accept tcp 0.0.0.0:7300: paused, ")) << sidecar->Out();
  for (int i = 0; i < 20; ++i) flood.push_back(ConnectLoopback(7205));  // more wait in the queue
  EXPECT_TRUE(sidecar->Running());
  EXPECT_TRUE(testing::Connects(7204));  // gRPC still takes connections

  for (const int fd : flood) ::close(fd);
  ASSERT_TRUE(sidecar->AwaitOut("accept tcp 0.0.0.0:7205: resumed, ")) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("accept tcp 0.0.0.0:7300: resumed, ")) << sidecar->Out();
  // The gateway takes the connection that waited: its end of stream ends it.
  ::shutdown(waiting, SHUT_WR);
  EXPECT_EQ(ReadToEnd(waiting), "");
  ::close(waiting);
  EXPECT_EQ(Stats(), "E0000000000") << sidecar->Out();
  const std::string out = sidecar->Out();
  EXPECT_EQ(Occurrences(out, http_paused), 1u) << out;
  EXPECT_EQ(Occurrences(out, "accept tcp 0.0.0.0:7300: paused, "), 1u) << out;
  EXPECT_EQ(Occurrences(out, "accept tcp 0.0.0.0:7205: resumed, "), 1u) << out;
  EXPECT_EQ(Occurrences(out, "too many open files"), 0u) << out;

  sidecar->Signal(SIGINT);
  ASSERT_EQ(sidecar->Wait(), 0) << sidecar->Out();
}

// The tunnel registration as the registry receives it from the real sidecar, sent by Allocate past
// the isolate mode and removed by Finalize: field by field, with the placeholder identity of the
// isolate mode as the node and the institution of every service.
TEST_F(SidecarMeshTest, TheTunnelRegistrationReachesTheRegistryFieldByField) {
  Echo echo;
  auto sidecar = RunSidecar(echo.Port(), {{"MESH_RUNTIME_HOST", "node.example"}});
  ASSERT_TRUE(sidecar->AwaitOut(Started(*sidecar))) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving HTTP 1.x on 0.0.0.0:7205")) << sidecar->Out();
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = ms();
  nlohmann::json reply = Call("mesh.sidecar.allocate", R"({"inst_id":"JG0000000000000000"})");
  const int64_t after = ms();
  ASSERT_TRUE(reply.is_object()) << sidecar->Out();
  ASSERT_EQ(reply["code"], "E0000000000") << reply.dump() << sidecar->Out();

  const nlohmann::json put = RegistryBody("put");
  ASSERT_TRUE(put.is_object()) << registry_->Out();
  const nlohmann::json& r = put["registration"];
  ASSERT_TRUE(r.is_object()) << put.dump();
  ASSERT_TRUE(r["instance_id"].is_string()) << r.dump();
  EXPECT_FALSE(r["instance_id"].get<std::string>().empty()) << r.dump();
  EXPECT_EQ(r["name"], "mesh") << r.dump();  // fixed at initialisation, before "mesh.name" is set
  EXPECT_EQ(r["kind"], "transport") << r.dump();
  EXPECT_EQ(r["address"], "node.example:7300") << r.dump();
  ASSERT_TRUE(r["timestamp"].is_number_integer()) << r.dump();
  EXPECT_GE(r["timestamp"].get<int64_t>(), before) << r.dump();
  EXPECT_LE(r["timestamp"].get<int64_t>(), after) << r.dump();
  EXPECT_EQ(r["attachments"], nlohmann::json::object()) << r.dump();
  const nlohmann::json& content = r["content"];
  EXPECT_EQ(content["references"], nlohmann::json::array()) << r.dump();
  const nlohmann::json service = {{"urn", ""},
                                  {"namespace", ""},
                                  {"name", "echo"},
                                  {"version", ""},
                                  {"proto", ""},
                                  {"codec", ""},
                                  {"flags", 0},
                                  {"timeout", 0},
                                  {"retries", 0},
                                  {"node", "QV0000000000000"},
                                  {"inst", "JG0000000000000000"},
                                  {"zone", ""},
                                  {"cluster", ""},
                                  {"cell", ""},
                                  {"group", ""},
                                  {"sets", "mesh"},
                                  {"address", "node.example:7300"},
                                  {"kind", "TCPService"},
                                  {"lang", "C++"},
                                  {"attrs", nlohmann::json::object()}};
  EXPECT_EQ(content["services"], nlohmann::json::array({service})) << r.dump();

  // Finalize removes the same registration: the same instance, name, kind, address and services.
  reply = Call("mesh.sidecar.finalize", R"({"inst_id":"JG0000000000000000"})");
  ASSERT_TRUE(reply.is_object()) << sidecar->Out();
  EXPECT_EQ(reply["code"], "E0000000000") << reply.dump();
  const nlohmann::json removed = RegistryBody("remove");
  ASSERT_TRUE(removed.is_object()) << registry_->Out();
  for (const char* key : {"instance_id", "name", "kind", "address", "content", "attachments"}) {
    EXPECT_EQ(removed["registration"][key], r[key]) << key;
  }
  sidecar->Signal(SIGINT);
  ASSERT_EQ(sidecar->Wait(), 0) << sidecar->Out();
}

// Hang-up changes nothing; a second instance started meanwhile logs the lock line, exits with 0
// and leaves the first as it was; quit ends the process with 0 and leaves the PID file.
TEST_F(SidecarMeshTest, TheRealSidecarOutlivesAHangUpAndASecondInstanceAndQuitLeavesThePidFile) {
  Echo echo;
  auto sidecar = RunSidecar(echo.Port());
  ASSERT_TRUE(sidecar->AwaitOut(Started(*sidecar))) << sidecar->Out();
  ASSERT_TRUE(sidecar->AwaitOut("Listening and serving HTTP 1.x on 0.0.0.0:7205")) << sidecar->Out();
  const std::string pid = std::to_string(sidecar->Pid());
  ASSERT_EQ(Stats(), "E0000000000") << sidecar->Out();

  sidecar->Signal(SIGHUP);
  auto second = RunSidecar(echo.Port());
  ASSERT_EQ(second->Wait(), 0) << second->Out();
  EXPECT_NE(second->Out().find("SIDECAR cant lock " + PidFile() + ", already boot with pid " + pid + ". "),
            std::string::npos)
      << second->Out();
  EXPECT_EQ(second->Out().find("Listening"), std::string::npos) << second->Out();
  // The first one, after the hang-up and beside the second: running, recorded, serving.
  EXPECT_EQ(Stats(), "E0000000000") << sidecar->Out();
  EXPECT_TRUE(testing::Connects(7300));
  EXPECT_TRUE(sidecar->Running()) << sidecar->Out();
  EXPECT_EQ(testing::ReadAll(PidFile()), pid);

  sidecar->Signal(SIGQUIT);
  ASSERT_EQ(sidecar->Wait(), 0) << sidecar->Out();
  EXPECT_EQ(testing::ReadAll(PidFile()), pid);
  EXPECT_FALSE(testing::Connects(7205));
}

TEST_F(SidecarMeshTest, TerminateEndsTheRealSidecarWithZeroAndRemovesThePidFile) {
  Echo echo;
  auto sidecar = RunSidecar(echo.Port());
  ASSERT_TRUE(sidecar->AwaitOut(Started(*sidecar))) << sidecar->Out();
  EXPECT_EQ(testing::ReadAll(PidFile()), std::to_string(sidecar->Pid()));
  sidecar->Signal(SIGTERM);
  ASSERT_EQ(sidecar->Wait(), 0) << sidecar->Out();
  EXPECT_FALSE(testing::Exists(PidFile()));
}

}  // namespace
}  // namespace mesh::sidecar
