// The gateway against clients that would hold its descriptors or its processors: a client that
// stops after its ClientHello, a peer that opens more connections than its share, and a TLS 1.3
// peer that sends key update after key update. Real TLS clients, services and sockets on
// 127.0.0.1, with small bounds so that each case needs few connections.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "mesh/boost/gateway.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

constexpr const char* kTunnelName = "zuvado.node.inst.mesh.test";

// Whether the gateway ends fd's stream within 30 s (whatever it sent before is read and dropped).
bool EndedByGateway(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return n == 0 || errno == ECONNRESET;
  }
}

// One echo round trip over a tunnel.
void ExpectEcho(TlsClient& client, const std::string& text) {
  ASSERT_TRUE(client.WriteAll(text));
  EXPECT_EQ(client.Read(text.size()), text);
}

// A client that sends its whole ClientHello and then nothing: its target is dialled and its
// handshake begun, and the handshake's time-out ends it as a failed handshake ends a tunnel. A
// tunnel whose handshake ended keeps no time-out.
TEST(HostileClientTest, AClientThatStopsAfterItsHelloIsClosedAtTheHandshakeTimeOut) {
  LogWatch logs;
  TestService echo(TestService::Echo());
  GatewayOptions options = TestOptions({{"zuvado", echo.Port()}});
  options.handshake_timeout = std::chrono::seconds(1);
  // One loop: the time-outs run in the order they were set.
  auto gateway = StartGateway(options, 1);
  ASSERT_NE(gateway, nullptr);
  const uint16_t port = gateway->PortForTesting();
  std::string error;
  auto tunnel = TlsClient::Dial(port, Named(kTunnelName), &error);
  ASSERT_NE(tunnel, nullptr) << error;
  ExpectEcho(*tunnel, "before");

  const int fd = DialTcp(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, CaptureClientHello(Named(kTunnelName))));
  EXPECT_TRUE(EndedByGateway(fd));
  close(fd);
  const auto digests = logs.WaitDigests(1);
  ASSERT_EQ(digests.size(), 1u);
  const auto fields = DigestFields(digests[0].text);
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(fields[2], "127.0.0.1:" + std::to_string(echo.Port()));  // it was dialled
  EXPECT_EQ(fields[5], "0");
  EXPECT_EQ(fields[7], "Y");  // as for a failed handshake
  EXPECT_EQ(fields[8], kTunnelName);
  const auto errors = logs.At(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].trace, digests[0].trace);
  EXPECT_EQ(errors[0].text.rfind("Error while handling TCP connection, read tcp 127.0.0.1:", 0), 0u)
      << errors[0].text;
  EXPECT_NE(errors[0].text.find(": i/o timeout"), std::string::npos) << errors[0].text;

  // The tunnel that was up outlived the time-out.
  ExpectEcho(*tunnel, "after");
  tunnel->CloseNotify();
  EXPECT_EQ(tunnel->ReadAll(), "");
  EXPECT_EQ(logs.WaitDigests(2).size(), 2u);
}

// A peer address holds at most its share of the gateway's connections: one more is closed before
// anything is read from it, told once as the episode begins and once as it ends, and its place is
// free again once one of the peer's connections has ended.
TEST(HostileClientTest, APeerPastItsShareIsClosedAtOnce) {
  types::Capture captured;
  LogWatch logs;
  TestService echo(TestService::Echo());
  GatewayOptions options = TestOptions({{"zuvado", echo.Port()}});
  options.per_peer = 2;
  options.hello_timeout = std::chrono::hours(1);
  // One loop: the connections are taken in the order they came.
  auto gateway = StartGateway(options, 1);
  ASSERT_NE(gateway, nullptr);
  const uint16_t port = gateway->PortForTesting();

  const int first = DialTcp(port);
  const int second = DialTcp(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int past = DialTcp(port);
    ASSERT_GE(past, 0);
    EXPECT_TRUE(EndedByGateway(past));
    close(past);
  }
  // The two within the share are still served: one of them starts a tunnel now.
  std::string error;
  auto tunnel = TlsClient::Over(first, Named(kTunnelName), &error);
  ASSERT_NE(tunnel, nullptr) << error;
  ExpectEcho(*tunnel, "within");
  close(second);
  EXPECT_EQ(logs.WaitDigests(1).size(), 1u);  // the second's, with its place given back
  auto again = TlsClient::Dial(port, Named(kTunnelName), &error);
  ASSERT_NE(again, nullptr) << error;
  ExpectEcho(*again, "again");
  tunnel->CloseNotify();
  again->CloseNotify();
  EXPECT_EQ(tunnel->ReadAll(), "");
  EXPECT_EQ(again->ReadAll(), "");
  // Only the connections that were served have digests.
  EXPECT_EQ(logs.WaitDigests(3).size(), 3u);
  EXPECT_FALSE(gateway->Stop(nullptr));
  EXPECT_EQ(logs.Lines().size(), 3u + 1u + 1u);  // the start, the digests, the listener's end

  const std::string listener = "accept tcp 127.0.0.1:" + std::to_string(port) + ": peer 127.0.0.1 ";
  EXPECT_EQ(captured.CountAt("WRN", listener + "holds 2 connections, its share"), 1);
  EXPECT_EQ(
      captured.CountAt("INF", listener + "back under its share of 2 connections; 2 connections were refused"),
      1);
}

// A TLS 1.3 client may send the key updates its tunnel allows in a minute; the one past them ends
// the tunnel with the failure told and its digest line.
TEST(HostileClientTest, KeyUpdatesPastTheBoundEndTheTunnel) {
  LogWatch logs;
  TestService echo(TestService::Echo());
  GatewayOptions options = TestOptions({{"zuvado", echo.Port()}});
  options.key_updates = 3;
  auto gateway = StartGateway(options);
  ASSERT_NE(gateway, nullptr);
  std::string error;
  auto client = TlsClient::Dial(gateway->PortForTesting(), Named(kTunnelName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_EQ(SSL_version(client->Ssl()), TLS1_3_VERSION);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each asks the gateway to update its own keys as well.
    ASSERT_EQ(SSL_key_update(client->Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    ExpectEcho(*client, "k" + std::to_string(i));
  }
  ASSERT_EQ(SSL_key_update(client->Ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  client->WriteAll("past");
  EXPECT_EQ(client->ReadAll(), "");
  const auto digests = logs.WaitDigests(1);
  ASSERT_EQ(digests.size(), 1u);
  const auto fields = DigestFields(digests[0].text);
  EXPECT_EQ(fields[5], "6");  // the three echoes, and nothing of the last write
  EXPECT_EQ(fields[6], "6");
  EXPECT_EQ(fields[7], "Y");
  const auto errors = logs.At(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text,
            "Error while handling TCP connection, tls: too many key updates, more than 3 in a minute");
}

}  // namespace
}  // namespace mesh::boost
