// The gateway's accept loop when the process runs out of files.
//
// The test lowers the process's file limit, so it runs alone in its own executable, and not under
// the sanitizers, whose runtimes need files of their own while they check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// No descriptors kept in reserve: the listener meets the limit itself, as when something else of
// the process has taken the files, and its accept fails.
const bool no_reserve = setenv("MESH_DESCRIPTOR_RESERVE", "0", 1) == 0;

// The number the next new file would get: with the limit there, no new file can be opened.
int LowestFreeFd() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

TEST(GatewayAcceptTest, KeepsAcceptingAfterRunningOutOfFiles) {
  ASSERT_TRUE(no_reserve);
  LogWatch logs;
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 1);
  ASSERT_NE(gateway, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);  // made before the limit falls
  ASSERT_GE(fd, 0);

  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeFd());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(gateway->PortForTesting());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const bool told = logs.WaitFor("too many open files");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(told);

  // The connection that waited in the backlog is served once files are free again.
  std::string error;
  auto client = TlsClient::Over(fd, Named("zuvado.node.inst.mesh.test"), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("still here"));
  EXPECT_EQ(client->Read(10), "still here");
  client->CloseNotify();
  client->ReadAll();
  EXPECT_EQ(DigestFields(logs.WaitDigests(1).at(0).text)[7], "Y");
  const auto warnings = logs.At(log::Level::kWarn);
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text.rfind("accept tcp 127.0.0.1:", 0), 0u) << warnings[0].text;
  EXPECT_NE(warnings[0].text.find(": accept: too many open files"), std::string::npos) << warnings[0].text;
  // The episode is told once as it begins and once as it ends.
  EXPECT_EQ(warnings.size(), 1u);
  const auto infos = logs.At(log::Level::kInfo);
  size_t resumed = 0;
  for (const auto& line : infos) resumed += line.text.find(": resumed") != std::string::npos ? 1 : 0;
  EXPECT_EQ(resumed, 1u);
}

}  // namespace
}  // namespace mesh::boost
