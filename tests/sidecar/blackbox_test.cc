// The daemon as a program: the real `sidecar` binary, and the same entry point, daemon and runtime
// starter over stand-in providers (daemon_host), each run as a child process with its home and
// log in a temporary directory, driven by signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "mesh/plugin/locker.h"
#include "process.h"
#include "support.h"

namespace mesh::sidecar {
namespace {

using testing::Child;

class DaemonProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {
        {"MESH_HOME", dir_.Path()}, {"MESH_LOG", dir_.Path() + "/log/sidecar.log"}, {"HOME", dir_.Path()}};
  }
  std::unique_ptr<Child> Run(const std::string& program, std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    const std::string n = std::to_string(++runs_);
    auto child = std::make_unique<Child>(program, env, dir_.Path() + "/out" + n, dir_.Path() + "/err" + n);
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
       std::vector<std::string>{"4242\n", "junk", "123456789012345678901234567890"}) {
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

}  // namespace
}  // namespace mesh::sidecar
