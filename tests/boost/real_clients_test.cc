// The gateway with real peers: OpenSSL's s_client, curl against Python's HTTP server, and psql
// against a PostgreSQL 15 server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// A temporary directory that everyone may enter, removed at the end.
class TempDir {
 public:
  // mkdtemp rewrites the X's in place, so the template has to be a writable array. It creates the
  // directory with mode 0700; the chmod widens that to 0755 so that a server running as another
  // user can reach its own subdirectories.
  TempDir() {
    char path[] = "/tmp/mesh-tunnel-peer-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor; a directory
    // that cannot be removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Polls by connecting, up to 200 times with 50 ms between tries, so it gives up after roughly 10
// seconds. A successful probe is closed at once without sending anything.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = DialTcp(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(RealClientsTest, OpensslSClientEchoesThroughTheGateway) {
  LogWatch logs;
  TempDir dir;
  const std::string request = "hello through the tunnel\n";
  TestService echo(TestService::EchoUpTo(request.size()));
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}));
  ASSERT_NE(gateway, nullptr);
  const std::string input = dir.Path() + "/request.txt";
  {
    // Closed before the command runs, so that the buffered text is in the file when the shell
    // opens it as input.
    FILE* f = fopen(input.c_str(), "w");
    fputs(request.c_str(), f);
    fclose(f);
  }
  const std::string name = "zuvado.node.inst.mesh.test";
  int status = 0;
  // With -quiet, s_client ignores the end of its input, so the session lasts until the far side
  // closes it. -verify_return_error turns a failed certificate or host name check into a failed
  // handshake instead of a message.
  const std::string out =
      RunCommand("openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(gateway->PortForTesting()) +
                     " -servername " + name + " -verify_hostname " + name + " -CAfile " + TestPki().ca +
                     " -verify_return_error < " + input + " 2>/dev/null",
                 20, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, request);
  const auto digests = logs.WaitDigests(1);
  ASSERT_EQ(digests.size(), 1u);
  const auto fields = DigestFields(digests[0].text);
  EXPECT_EQ(fields[5], std::to_string(request.size()));
  EXPECT_EQ(fields[6], std::to_string(request.size()));
  EXPECT_EQ(fields[7], "Y");
  EXPECT_EQ(fields[8], name);
}

TEST(RealClientsTest, CurlFetchesFromPythonsHttpServer) {
  LogWatch logs;
  TempDir dir;
  std::string body;
  // The numbers 0 to 19999, each with a comma: 20 + 270 + 3600 + 45000 + 60000 = 108890 bytes.
  for (int i = 0; i < 20000; ++i) body += std::to_string(i) + ",";
  {
    FILE* f = fopen((dir.Path() + "/data.txt").c_str(), "w");
    fputs(body.c_str(), f);
    fclose(f);
  }
  const uint16_t http_port = FreePort();
  // Made before the fork: the child only execs.
  const std::string port_text = std::to_string(http_port);
  const std::string directory = dir.Path();
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    execlp("python3", "python3", "-m", "http.server", port_text.c_str(), "--bind", "127.0.0.1", "--directory",
           directory.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers that the
    // child inherited from the test process.
    _exit(127);
  }
  ASSERT_TRUE(WaitListening(http_port));
  auto gateway = StartGateway(TestOptions({{"zuvado", http_port}}));
  ASSERT_NE(gateway, nullptr);
  const std::string port = std::to_string(gateway->PortForTesting());
  // The second name puts one more label in front; it must reach the same service and pass curl's
  // certificate check too.
  for (const std::string name : {"zuvado.node.inst.mesh.test", "x.zuvado.node.inst.mesh.test"}) {
    SCOPED_TRACE(name);
    int status = 0;
    const std::string out =
        RunCommand("curl -sS --noproxy '*' --cacert " + TestPki().ca + " --resolve " + name + ":" + port +
                       ":127.0.0.1 https://" + name + ":" + port + "/data.txt",
                   20, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.size(), body.size());
    EXPECT_TRUE(out == body);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  // One digest for each curl run, since separate processes cannot share a connection.
  const auto digests = logs.WaitDigests(2);
  ASSERT_EQ(digests.size(), 2u);
  for (const auto& digest : digests) EXPECT_EQ(DigestFields(digest.text)[7], "Y");
}

// A PostgreSQL 15 server on 127.0.0.1, run as the postgres user when the test runs as root.
class Postgres {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  explicit Postgres(const TempDir& dir) : dir_(dir.Path()), port_(FreePort()) {}
  // Stops the server only if Start succeeded. An immediate stop skips the clean shutdown, which is
  // enough for data that is about to be deleted, and -w waits for it to finish.
  ~Postgres() {
    if (started_)
      Shell(As() + std::string(kBin) + "/pg_ctl -w -m immediate -D " + dir_ + "/data stop >/dev/null 2>&1");
  }

  static bool Installed() { return access((std::string(kBin) + "/initdb").c_str(), X_OK) == 0; }

  // The order matters: initdb and the server refuse to run as root, so under root both directories
  // must belong to postgres before initdb writes there. A directory that already exists makes
  // mkdir, and so Start, fail.
  bool Start() {
    const std::string data = dir_ + "/data", sock = dir_ + "/sock";
    if (Shell("mkdir -m 0700 " + data + " && mkdir -m 0700 " + sock) != 0) return false;
    if (geteuid() == 0 && Shell("chown postgres:postgres " + data + " " + sock) != 0) return false;
    if (Shell(As() + std::string(kBin) + "/initdb -A trust -U postgres -D " + data + " >/dev/null 2>&1") !=
        0) {
      return false;
    }
    // The server itself speaks no TLS, so a client that insists on TLS can succeed only if the
    // gateway terminates it.
    const std::string options = "-c ssl=off -c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                                " -c unix_socket_directories=" + sock;
    // pg_ctl waits up to 60 seconds for the server to be ready, so the caller needs no polling.
    // The log goes in the socket directory because the server's user can write there.
    started_ = Shell(As() + std::string(kBin) + "/pg_ctl -w -t 60 -D " + data + " -l " + sock + "/log -o '" +
                     options + "' start >/dev/null 2>&1") == 0;
    return started_;
  }
  uint16_t Port() const { return port_; }

 private:
  static std::string As() { return geteuid() == 0 ? "runuser -u postgres -- " : ""; }

  const std::string dir_;
  const uint16_t port_;
  bool started_ = false;
};

TEST(RealClientsTest, PsqlQueriesPostgresThroughTheGateway) {
  if (!Postgres::Installed()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  LogWatch logs;
  TempDir dir;
  // Declared after dir so that it is destroyed first: the server stops before its files are
  // removed.
  Postgres postgres(dir);
  ASSERT_TRUE(postgres.Start());
  auto gateway = StartGateway(TestOptions({{"pgsvc", postgres.Port()}}));
  ASSERT_NE(gateway, nullptr);
  const std::string name = "pgsvc.node.inst.mesh.test";
  int status = 0;
  // host supplies the name and hostaddr the address, so nothing is looked up. -X ignores the
  // user's psqlrc, and -tA prints bare values, leaving just "1" and a newline. Errors join the
  // output so that a failure shows them.
  const std::string out =
      RunCommand(std::string(Postgres::kBin) + "/psql -X -tAc 'select 1' \"host=" + name +
                     " hostaddr=127.0.0.1 port=" + std::to_string(gateway->PortForTesting()) +
                     " sslmode=require sslrootcert=" + TestPki().ca +
                     " gssencmode=disable user=postgres dbname=postgres\" 2>&1",
                 30, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "1\n");
  const auto digests = logs.WaitDigests(1);
  ASSERT_EQ(digests.size(), 1u);
  const auto fields = DigestFields(digests[0].text);
  EXPECT_EQ(fields[7], "Y");
  EXPECT_EQ(fields[8], name);
  // Only checked to be nonzero, as the byte counts include the protocol's startup messages as well
  // as the query.
  EXPECT_NE(fields[5], "0");
  EXPECT_NE(fields[6], "0");
  EXPECT_TRUE(logs.At(log::Level::kError).empty());
}

}  // namespace
}  // namespace mesh::boost
