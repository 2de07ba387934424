// The gateway under many tunnels at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// Opens a thousand echo tunnels from as many threads and checks each echo and digest. Clients,
// gateway and service share one process, so the test first raises the soft descriptor limit, at
// most to the hard one. Payload gives each connection its own bytes, so data that strayed between
// tunnels would show up as a difference.
void RaiseFileLimit(rlim_t want) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = std::min(want, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Bytes that differ for every connection and position.
std::string Payload(int connection, size_t size) {
  std::string out(size, '\0');
  // The multiplier is odd and the factor at least 1, so the seed is not zero, a state the xor
  // shifts below could never leave.
  uint32_t x = 2654435761u * static_cast<uint32_t>(connection + 1);
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(GatewayLoadTest, AThousandTunnelsAtOnceCarryEveryByte) {
  constexpr int kConnections = 1000;
  constexpr size_t kBytes = 20000;
  // A tunnel takes four sockets here: the client's, the gateway's two and the service's. 9000
  // leaves ample room.
  RaiseFileLimit(8 * kConnections + 1000);
  LogWatch logs;
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 4);
  ASSERT_NE(gateway, nullptr);

  std::barrier all_up(kConnections);
  std::atomic<int> good{0};
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      std::string error;
      auto client = TlsClient::Dial(gateway->PortForTesting(), Named("zuvado.node.inst.mesh.test"), &error);
      all_up.arrive_and_wait();  // every tunnel is open before any byte flows
      // Checked only after the barrier: a client that failed to dial must arrive too, or the
      // others would wait forever.
      if (client == nullptr) {
        failures[i] = error;
        return;
      }
      const std::string payload = Payload(i, kBytes);
      if (!client->WriteAll(payload)) {
        failures[i] = "write failed";
        return;
      }
      client->CloseNotify();
      if (client->ReadAll() != payload) {
        failures[i] = "the echo differs";
        return;
      }
      good.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(failures[i], "") << "connection " << i;
  EXPECT_EQ(good.load(), kConnections);
  const auto digests = logs.WaitDigests(kConnections);
  ASSERT_EQ(digests.size(), static_cast<size_t>(kConnections));
  for (const auto& digest : digests) {
    const auto fields = DigestFields(digest.text);
    EXPECT_EQ(fields[5], std::to_string(kBytes));
    EXPECT_EQ(fields[6], std::to_string(kBytes));
    EXPECT_EQ(fields[7], "Y");
  }
  EXPECT_TRUE(logs.At(log::Level::kError).empty());
}

}  // namespace
}  // namespace mesh::boost
