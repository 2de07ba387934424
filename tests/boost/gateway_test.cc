// Tests of the inbound TLS gateway with real TLS clients, services and sockets on 127.0.0.1.
#include "mesh/boost/gateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/boost/conn.h"
#include "mesh/boost/loops.h"
#include "mesh/boost/postgres.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// Runs a real gateway on loopback before real services and checks both what clients receive and
// what the gateway logs. SetUp starts the fixture's gateway; the loop tests start their own to
// choose how many loops it has. Most tests wait for a connection's digest before looking at error
// or debug lines, so they need a failure logged no later than its digest. Digest fields are
// checked by position: 0 to 3 are addresses, 4 the duration, 5 and 6 the bytes sent to the client
// and to the service, 7 whether the service was reached, 8 the server name.
constexpr const char* kName = "zuvado.node.inst.mesh.test";

class GatewayTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use gateway_ and port_
  // without checking them again.
  void SetUp() override {
    // Three routes cover the cases: a service that echoes, one that speaks first, and a port where
    // the dial is refused.
    gateway_ = StartGateway(
        TestOptions({{"zuvado", echo_.Port()}, {"vedaz", banner_.Port()}, {"closed", ClosedPort()}}));
    ASSERT_NE(gateway_, nullptr);
    port_ = gateway_->PortForTesting();
  }

  // The one digest line of a test that runs one connection, as fields.
  std::vector<std::string> OneDigest() {
    auto digests = logs_.WaitDigests(1);
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. Without a digest
    // the result is an empty vector.
    EXPECT_EQ(digests.size(), 1u);
    return digests.empty() ? std::vector<std::string>() : DigestFields(digests[0].text);
  }
  std::vector<std::string> Texts(log::Level level) {
    std::vector<std::string> out;
    for (auto& line : logs_.At(level)) out.push_back(line.text);
    return out;
  }

  // Members are destroyed in reverse order: the gateway goes first, while the services it dials
  // and the log watch still exist. Being built first, logs_ also sees the line the gateway writes
  // as it starts.
  LogWatch logs_;
  TestService echo_{TestService::Echo()};
  TestService banner_{TestService::Banner("220 ready\r\n")};
  std::unique_ptr<Gateway> gateway_;
  uint16_t port_ = 0;
};

TEST_F(GatewayTest, RoutesByTheFifthLabelFromTheEnd) {
  // Counted from the end, the labels are test, mesh, inst, node, zuvado. The second name has a
  // sixth label, x, which must not change the route but must appear in the digest.
  for (const std::string name : {"zuvado.node.inst.mesh.test", "x.zuvado.node.inst.mesh.test"}) {
    SCOPED_TRACE(name);
    std::string error;
    auto client = TlsClient::Dial(port_, Named(name), &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->WriteAll("hello tunnel"));
    EXPECT_EQ(client->Read(12), "hello tunnel");
    client->CloseNotify();
    // The client's close has to travel through the gateway to the service and back as an end of
    // stream; an empty read shows that nothing was added to the echo on the way.
    EXPECT_EQ(client->ReadAll(), "");
  }
  auto digests = logs_.WaitDigests(2);
  ASSERT_EQ(digests.size(), 2u);
  // The connections ran one after the other, so the second digest and the service's second peer
  // both belong to the name with the extra label.
  const auto fields = DigestFields(digests[1].text);
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(fields[1], "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(fields[2], "127.0.0.1:" + std::to_string(echo_.Port()));
  // The gateway's own end of the dialled connection, compared with the peer address the service
  // saw.
  EXPECT_EQ(fields[3], echo_.Peers().at(1));
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // client's port is picked by the system and is left unchecked.
  EXPECT_EQ(fields[0].rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(std::regex_match(fields[4], std::regex("[0-9]+ms")));
  EXPECT_EQ(fields[5], "12");
  EXPECT_EQ(fields[6], "12");
  EXPECT_EQ(fields[7], "Y");
  EXPECT_EQ(fields[8], "x.zuvado.node.inst.mesh.test");
  EXPECT_EQ(echo_.Accepted(), 2);
  EXPECT_TRUE(Texts(log::Level::kError).empty());
  // Each connection has a trace id of its own.
  EXPECT_NE(digests[0].trace, digests[1].trace);
  EXPECT_FALSE(digests[0].trace.empty());
}

TEST_F(GatewayTest, AServiceThatSpeaksFirstWaitsForTheHandshake) {
  std::string error;
  auto client = TlsClient::Dial(port_, Named("vedaz.node.inst.mesh.test"), &error);
  ASSERT_NE(client, nullptr) << error;
  // The service may send its banner before the TLS handshake is over. Those bytes must be held
  // until they can go out encrypted, neither lost nor sent in clear.
  EXPECT_EQ(client->Read(11), "220 ready\r\n");
  ASSERT_TRUE(client->WriteAll("ping"));
  EXPECT_EQ(client->Read(4), "ping");
  client->CloseNotify();
  EXPECT_EQ(client->ReadAll(), "");
  const auto fields = OneDigest();
  ASSERT_EQ(fields.size(), 9u);
  // Towards the client went the 11 bytes of the banner and the 4 echoed ones, 15 in all; towards
  // the service only the 4 of "ping". The uneven counts show which field is which direction.
  EXPECT_EQ(fields[5], "15");
  EXPECT_EQ(fields[6], "4");
}

TEST_F(GatewayTest, UnroutableServerNamesAreRefused) {
  // The names fail in different ways: three labels are too few, "unknown" has no route, and in the
  // third the fifth label from the end is "node", although zuvado stands elsewhere in it.
  const struct {
    std::string name;  // sent as the server name; empty sends none
    std::string logged;
  } cases[] = {
      {"zuvado.mesh.test", "zuvado.mesh.test"},
      {"unknown.node.inst.mesh.test", "unknown.node.inst.mesh.test"},
      {"node.inst.zuvado.mesh.test", "node.inst.zuvado.mesh.test"},
      {"", ""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = Named(c.name);
    // With verification off, the client has no reason of its own to give up, so a failed dial is
    // the gateway's refusal.
    options.verify = false;
    std::string error;
    EXPECT_EQ(TlsClient::Dial(port_, options, &error), nullptr);
    // Log lines add up over the cases, so each round expects one more digest and one more error
    // than the last, and looks at the newest.
    auto digests = logs_.WaitDigests(++n);
    ASSERT_EQ(digests.size(), n);
    const auto fields = DigestFields(digests.back().text);
    EXPECT_EQ(fields[7], "N");
    EXPECT_EQ(fields[8], c.logged);
    EXPECT_EQ(fields[2], "");
    EXPECT_EQ(fields[5], "0");
    const auto errors = Texts(log::Level::kError);
    ASSERT_EQ(errors.size(), n);
    EXPECT_EQ(errors.back().rfind("Unexpected server name " + c.logged + ":", 0), 0u) << errors.back();
  }
  // Refusal comes before any dial: the echo service saw no connection in any of the cases.
  EXPECT_EQ(echo_.Accepted(), 0);
}

TEST_F(GatewayTest, ConnectionsThatDoNotOpenWithTlsAreRefusedWithAnEmptyName) {
  const std::string request(reinterpret_cast<const char*>(PostgresStartTLSMsg.data()), 8);
  // Lengths are given where the bytes contain zeros, since a string built from the bare literal
  // would end at the first one. The third case shares seven bytes with the accepted PostgreSQL
  // request and differs in the eighth, so a match on a prefix would let it through.
  const std::string cases[] = {
      "GET / HTTP/1.0\r\n\r\n",
      std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11),      // SSL 2 style hello
      request.substr(0, 7) + "\x30",                                        // GSSAPI encryption request
      std::string("\x00\x00\x00\x2c\x00\x03\x00\x00user\0postgres\0", 22),  // PostgreSQL without TLS
  };
  size_t n = 0;
  for (const auto& bytes : cases) {
    const int fd = DialTcp(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, bytes));
    EXPECT_EQ(RecvAll(fd), "");  // closed without an answer
    close(fd);
    auto digests = logs_.WaitDigests(++n);
    ASSERT_EQ(digests.size(), n);
    const auto fields = DigestFields(digests.back().text);
    EXPECT_EQ(fields[7], "N");
    EXPECT_EQ(fields[8], "");
    const auto errors = Texts(log::Level::kError);
    ASSERT_EQ(errors.size(), n);
    EXPECT_EQ(errors.back().rfind("Unexpected server name :", 0), 0u) << errors.back();
  }
}

TEST_F(GatewayTest, AClientThatClosesAtOnceLeavesOnlyItsDigest) {
  // No byte is sent, which is not an error: the connection ends with empty address fields for the
  // service, zero counts and no server name.
  close(DialTcp(port_));
  const auto fields = OneDigest();
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(fields[2], "");
  EXPECT_EQ(fields[3], "");
  EXPECT_EQ(fields[5], "0");
  EXPECT_EQ(fields[6], "0");
  EXPECT_EQ(fields[7], "N");
  EXPECT_EQ(fields[8], "");
  EXPECT_EQ(logs_.Lines().size(), 2u);  // the gateway's start and the digest
  EXPECT_TRUE(Texts(log::Level::kError).empty());
  EXPECT_TRUE(Texts(log::Level::kDebug).empty());
}

TEST_F(GatewayTest, AConnectionThatCannotBeTakenUpIsToldWithBothAddresses) {
  // Makes taking up an accepted socket fail with a chosen error number; 0 switches the failure off
  // again.
  FailAdoptSocketForTesting(ENOSPC);
  const int fd = DialTcp(port_);
  ASSERT_GE(fd, 0);
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  // The client's own address is needed because its port is the one the gateway must name as the
  // peer in the error line.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size), 0);
  const bool told = logs_.WaitFor("Unexpected TCP connection");
  // Switched off before told is asserted, because a failed ASSERT leaves the test at once and the
  // failure would stay on.
  FailAdoptSocketForTesting(0);
  close(fd);
  ASSERT_TRUE(told);
  const auto errors = Texts(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  const std::string head = "Unexpected TCP connection 127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) +
                           " -> 127.0.0.1:" + std::to_string(port_) + ", ";
  EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
  // The gateway goes on with the next connection.
  std::string error;
  auto client = TlsClient::Dial(port_, Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("ping"));
  EXPECT_EQ(client->Read(4), "ping");
}

TEST_F(GatewayTest, ASilentClientIsWaitedFor) {
  const std::string hello = CaptureClientHello(Named(kName));
  // A short look at a silent client (nothing sent to it, not closed); the proof that it was waited
  // for is that it can still start a tunnel, in pieces, and is answered.
  const int fd = DialTcp(port_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RecvFor(fd, 1, 100), "");
  EXPECT_TRUE(logs_.WaitDigests(0).empty());
  // Three bytes are less than the five-byte header of a TLS record, so the gateway cannot yet know
  // how long the hello is and has to keep what it has read.
  ASSERT_TRUE(SendAll(fd, hello.substr(0, 3)));
  EXPECT_EQ(RecvFor(fd, 1, 100), "");
  ASSERT_TRUE(SendAll(fd, hello.substr(3)));
  EXPECT_EQ(RecvFor(fd, 1, 30000), "\x16");  // the gateway's ServerHello
  EXPECT_TRUE(echo_.WaitAccepted(1));
  close(fd);
  // The name is logged although the client left before finishing the handshake, since it was read
  // from the hello.
  EXPECT_EQ(OneDigest()[8], kName);
  // One that ends in the middle of its hello has no tunnel.
  const int cut = DialTcp(port_);
  ASSERT_TRUE(SendAll(cut, hello.substr(0, 3)));
  close(cut);
  const auto digests = logs_.WaitDigests(2);
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(DigestFields(digests[1].text)[7], "N");
}

TEST_F(GatewayTest, ARefusedDialFailsTheConnection) {
  ClientOptions options = Named("closed.node.inst.mesh.test");
  std::string error;
  EXPECT_EQ(TlsClient::Dial(port_, options, &error), nullptr);
  // The hello was read and routed, so the name is known, but no connection to the service came
  // about: field 7 is N. The client sees only a failed handshake; the reason is in the log.
  const auto fields = OneDigest();
  EXPECT_EQ(fields[7], "N");
  EXPECT_EQ(fields[8], "closed.node.inst.mesh.test");
  const auto errors = Texts(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("dial tcp 127.0.0.1:"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("connection refused"), std::string::npos) << errors[0];
}

TEST_F(GatewayTest, AFailedHandshakeIsAPipeFailure) {
  ClientOptions options = Named(kName);
  // The cipher list governs TLS 1.2 and below only. Without this cap the client would agree on a
  // TLS 1.3 suite and the handshake would succeed.
  options.max_version = TLS1_2_VERSION;
  options.ciphers = "AES128-SHA";  // RSA key exchange only: the gateway offers none of it
  std::string error;
  EXPECT_EQ(TlsClient::Dial(port_, options, &error), nullptr);
  const auto fields = OneDigest();
  // The service is dialled before the handshake, so a handshake that fails still counts as a
  // connection that reached it, unlike a refused dial.
  EXPECT_EQ(fields[7], "Y");
  EXPECT_EQ(fields[8], kName);
  const auto errors = Texts(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u) << errors[0];
  EXPECT_EQ(errors[0], "Error while handling TCP connection, tls: no shared cipher");
}

TEST_F(GatewayTest, AHalfClosedClientGetsTheWholeAnswer) {
  // A TLS record carries at most 16384 bytes, so this takes at least 13 records and the answer is
  // still under way when the client stops sending.
  const std::string request(200000, 'q');
  // The client ends its sending side once with a TLS close_notify and once without it. Either way
  // the rest of the echo must arrive, and neither may be logged as an error.
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify);
    std::string error;
    auto client = TlsClient::Dial(port_, Named(kName), &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->WriteAll(request));
    if (close_notify) {
      client->CloseNotify();
    } else {
      client->ShutdownWrite();
    }
    EXPECT_EQ(client->ReadAll(), request);
  }
  auto digests = logs_.WaitDigests(2);
  ASSERT_EQ(digests.size(), 2u);
  for (auto& digest : digests) {
    const auto fields = DigestFields(digest.text);
    EXPECT_EQ(fields[5], "200000");
    EXPECT_EQ(fields[6], "200000");
    EXPECT_EQ(fields[7], "Y");
  }
  EXPECT_TRUE(Texts(log::Level::kError).empty());
}

TEST_F(GatewayTest, AResetIsToldAtDebugLevelOnly) {
  std::string error;
  auto client = TlsClient::Dial(port_, Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("abc"));
  // Waiting for the echo before the reset makes the byte count certain: all 3 bytes have reached
  // the service by then.
  EXPECT_EQ(client->Read(3), "abc");
  client->Reset();
  const auto fields = OneDigest();
  EXPECT_EQ(fields[7], "Y");
  EXPECT_EQ(fields[6], "3");
  EXPECT_TRUE(Texts(log::Level::kError).empty());
  const auto debug = Texts(log::Level::kDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("Error while handling TCP connection, read tcp 127.0.0.1:", 0), 0u) << debug[0];
  EXPECT_NE(debug[0].find("connection reset by peer"), std::string::npos);
}

TEST_F(GatewayTest, ALongClientHelloIsReadWholeAndNoProtocolIsNegotiated) {
  std::string alpn;
  // Each entry is a length byte and a name: 0x0a is 10, the six characters of "proto-" and four
  // digits. Starting at 1000 keeps the digits at four. Entries are 11 bytes, so the loop stops
  // after 546 of them, at 6006 bytes.
  for (int i = 1000; alpn.size() < 6000; ++i) alpn += "\x0aproto-" + std::to_string(i);
  std::string error;
  auto client = TlsClient::Dial(port_, Named(kName, alpn), &error);
  ASSERT_NE(client, nullptr) << error;
  // The gateway passes over the offered protocols and completes the handshake without choosing
  // one.
  EXPECT_EQ(client->AlpnSelected(), "");
  ASSERT_TRUE(client->WriteAll("x"));
  EXPECT_EQ(client->Read(1), "x");
  client->CloseNotify();
  client->ReadAll();
  EXPECT_EQ(OneDigest()[7], "Y");
}

TEST_F(GatewayTest, AHelloSentInPiecesIsWaitedFor) {
  const int fd = DialTcp(port_);
  const std::string hello = CaptureClientHello(Named(kName));
  // The pause makes it likely that the gateway reads the pieces separately. The first one already
  // holds the record header, so here the length is known and the body is what is missing.
  for (size_t at = 0; at < hello.size(); at += 50) {
    ASSERT_TRUE(SendAll(fd, hello.substr(at, 50)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The gateway dialled the target and answers with its ServerHello.
  EXPECT_EQ(RecvFor(fd, 1, 30000), "\x16");
  close(fd);
  EXPECT_EQ(OneDigest()[8], kName);
  EXPECT_TRUE(echo_.WaitAccepted(1));
}

TEST_F(GatewayTest, APostgresClientIsAnsweredAndThenTunnelled) {
  const std::string request(reinterpret_cast<const char*>(PostgresStartTLSMsg.data()), 8);
  const int fd = DialTcp(port_);
  ASSERT_TRUE(SendAll(fd, request.substr(0, 3)));
  EXPECT_EQ(RecvFor(fd, 1, 100), "");  // part of the request: waited for (a short look)
  ASSERT_TRUE(SendAll(fd, request.substr(3)));
  // The answer is this single byte in clear, and the gateway then waits for a ClientHello. TLS
  // must start on the same socket, hence Over and not a new Dial.
  EXPECT_EQ(RecvFor(fd, 1, 30000), "S");
  std::string error;
  auto client = TlsClient::Over(fd, Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("startup"));
  EXPECT_EQ(client->Read(7), "startup");  // the service never saw the request
  client->CloseNotify();
  client->ReadAll();
  const auto fields = OneDigest();
  // Only "startup" is counted, 7 bytes each way; the 8 bytes of the request and the "S" are not
  // part of the tunnel.
  EXPECT_EQ(fields[5], "7");
  EXPECT_EQ(fields[6], "7");
  EXPECT_EQ(fields[7], "Y");
  EXPECT_EQ(fields[8], kName);
}

TEST_F(GatewayTest, APostgresRequestMustBeFollowedByTls) {
  const std::string request(reinterpret_cast<const char*>(PostgresStartTLSMsg.data()), 8);
  const int fd = DialTcp(port_);
  ASSERT_TRUE(SendAll(fd, request));
  EXPECT_EQ(RecvFor(fd, 1, 30000), "S");
  // Four bytes with two control characters and a comma at the end of the text: the error line must
  // show them as \x escapes, while printable letters stay as they are.
  ASSERT_TRUE(SendAll(fd, std::string("\x00\x00\x00\x09plain,\n", 11)));
  EXPECT_EQ(RecvAll(fd), "");
  close(fd);
  EXPECT_EQ(OneDigest()[7], "N");
  const auto errors = Texts(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("expected TLS connection, got \\x00\\x00\\x00\\x09plain\\x2c\\x0a:", 0), 0u)
      << errors[0];
}

TEST_F(GatewayTest, LogLinesCannotBeForgedOrFlooded) {
  // The head is 18 bytes long, so the name has 418. Its newline could start a false log line and
  // its comma could add a digest field. It has no dots, so it cannot be routed either.
  const std::string name = "x\n[forged] digest," + std::string(400, 'a');
  // No TLS library sends such a name: write the ClientHello by hand from a real one.
  std::string hello = CaptureClientHello(Named("a.b.c.d.e"));
  const size_t at = hello.find("a.b.c.d.e");
  ASSERT_NE(at, std::string::npos);
  const size_t grow = name.size() - 9;
  hello.replace(at, 9, name);
  // Adds grow to the big-endian number of width bytes at pos. The length fields all lie before the
  // name, so their offsets are the same after the replacement.
  auto add = [&](size_t pos, size_t width) {
    size_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(hello[pos + i]);
    v += grow;
    for (size_t i = 0; i < width; ++i) hello[pos + width - 1 - i] = static_cast<char>(v >> (8 * i) & 0xff);
  };
  add(3, 2);                              // record length
  add(6, 3);                              // handshake length
  // Working back from the name: its length, one byte of name type, the list length, the extension
  // length. They go from 9, 12 and 14 to 418, 421 and 423.
  add(at - 2, 2);                         // host name length
  add(at - 5, 2);                         // server name list length
  add(at - 7, 2);                         // extension length
  const size_t session = 5 + 4 + 2 + 32;  // session id length byte
  // The parts in between vary in size, so each is stepped over by its own length. With a session
  // id of 32 bytes, session is 43 and suites is 76.
  const size_t suites = session + 1 + static_cast<uint8_t>(hello[session]);
  const size_t compression =
      suites + 2 + (static_cast<uint8_t>(hello[suites]) << 8 | static_cast<uint8_t>(hello[suites + 1]));
  add(compression + 1 + static_cast<uint8_t>(hello[compression]), 2);  // extensions length

  const int fd = DialTcp(port_);
  ASSERT_TRUE(SendAll(fd, hello));
  RecvAll(fd);
  close(fd);
  const auto digests = logs_.WaitDigests(1);
  ASSERT_EQ(digests.size(), 1u);
  // The cut is made at 256 bytes of the raw name, before escaping: the 18 of the head and 238
  // letters. The full length follows, so that a shortened name can be told from a whole one.
  const std::string shown = "x\\x0a[forged] digest\\x2c" + std::string(256 - 18, 'a') + "...(418 bytes)";
  EXPECT_EQ(DigestFields(digests[0].text).size(), 9u);
  EXPECT_EQ(DigestFields(digests[0].text)[8], shown);
  const auto errors = Texts(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Unexpected server name " + shown + ":", 0), 0u) << errors[0];
}

// Opens n tunnels to the echo service through gateway, each with one byte there and back.
void OpenEchoTunnels(Gateway& gateway, int n, std::vector<std::unique_ptr<TlsClient>>* clients) {
  for (int i = 0; i < n; ++i) {
    std::string error;
    auto client = TlsClient::Dial(gateway.PortForTesting(), Named(kName), &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->WriteAll("x"));
    // The echoed byte proves that a loop has taken the connection up and that its tunnel works, so
    // callers can rely on the loops' counts afterwards.
    ASSERT_EQ(client->Read(1), "x");
    clients->push_back(std::move(client));
  }
}

// The connections spread over the loops: none holds more than a few more than another.
TEST(GatewayLoopsTest, ConnectionsSpreadOverTheLoops) {
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 3);
  ASSERT_NE(gateway, nullptr);
  std::vector<std::unique_ptr<TlsClient>> clients;
  // A fatal failure inside the helper returns from the helper only; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(OpenEchoTunnels(*gateway, 30, &clients));
  const Loops& loops = *gateway->EventLoops();
  int64_t fewest = loops.Connections(0), most = fewest, total = 0;
  for (size_t i = 0; i < loops.Size(); ++i) {
    fewest = std::min(fewest, loops.Connections(i));
    most = std::max(most, loops.Connections(i));
    total += loops.Connections(i);
  }
  // A tunnel counts once, although it has two sockets in the gateway. Loads of 12, 9 and 9 would
  // pass the next check, and 13, 9 and 8 would not.
  EXPECT_EQ(total, 30);
  EXPECT_LE(most - fewest, 3) << "fewest " << fewest << ", most " << most;
}

// Every loop accepts: while one loop is held up (by a long handshake, say), new connections are
// taken up and served by another.
TEST(GatewayLoopsTest, ConnectionsAreServedWhileALoopIsHeldUp) {
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 2);
  ASSERT_NE(gateway, nullptr);
  std::promise<void> started, release;
  std::promise<bool> held;
  ::boost::asio::post(gateway->EventLoops()->At(0), [&] {
    started.set_value();
    // A safety stop: a gateway that needs this loop for the new connections goes on after it.
    held.set_value(release.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  });
  // Dialling starts only after loop 0 is known to be blocked; otherwise it might still take a
  // connection.
  started.get_future().wait();
  std::vector<std::unique_ptr<TlsClient>> clients;
  // Not wrapped to end the test on failure: release must be set in any case, because the blocked
  // loop uses these local promises until its wait is over.
  OpenEchoTunnels(*gateway, 2, &clients);
  release.set_value();
  EXPECT_TRUE(held.get_future().get()) << "the tunnels waited for the held-up loop";
  EXPECT_EQ(gateway->EventLoops()->Connections(1), 2);
}

TEST(SocketRecordsTest, TheClosedSocketsRecordsAreFreedAndTheOpenSocketsGoOn) {
  namespace asio = ::boost::asio;
  using asio::ip::tcp;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  {
    std::vector<tcp::socket> closed;
    // Opening registers each socket with the reactor. They are closed at the end of the block,
    // which leaves their five records to be freed.
    for (int i = 0; i < 5; ++i) closed.emplace_back(io).open(tcp::v4());
  }
  std::vector<size_t> freed;
  auto free_records = [&] {
    asio::post(io, [&] { freed.push_back(FreeSocketRecords(io)); });
    // run() returns when it is out of work and leaves the context stopped; without restart() the
    // next run() would return at once and the posted call would not happen.
    io.restart();
    io.run();
  };
  free_records();
  free_records();
  // The first call frees the five closed sockets' records and the second finds nothing. The
  // acceptor, client and server are open and are not counted.
  EXPECT_EQ(freed, (std::vector<size_t>{5, 0}));

  // The open sockets still wait and read through the reactor, and new ones take new records.
  tcp::socket fresh(io);
  fresh.open(tcp::v4());
  bool readable = false;
  // The wait is set before the byte is written, so its completion has to come through the server's
  // record, which must have survived the freeing.
  server.async_wait(tcp::socket::wait_read, [&](const ::boost::system::error_code& ec) { readable = !ec; });
  asio::write(client, asio::buffer("x", 1));
  io.restart();
  io.run();
  EXPECT_TRUE(readable);
  char byte = 0;
  EXPECT_EQ(server.read_some(asio::buffer(&byte, 1)), 1u);
  EXPECT_EQ(byte, 'x');
  fresh.close();
  client.close();
  free_records();
  // The fresh socket and the client were closed since; the server and the acceptor are still open.
  EXPECT_EQ(freed, (std::vector<size_t>{5, 0, 2}));
}

TEST(GatewayLoopsTest, AnIdleLoopFreesTheRecordsOfItsClosedSockets) {
  LogWatch logs;
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 1);
  ASSERT_NE(gateway, nullptr);
  std::vector<std::unique_ptr<TlsClient>> clients;
  ASSERT_NO_FATAL_FAILURE(OpenEchoTunnels(*gateway, 3, &clients));
  EXPECT_EQ(gateway->EventLoops()->RecordsFreedForTesting(0), 0u);
  for (auto& client : clients) {
    client->CloseNotify();
    client->ReadAll();
  }
  ASSERT_EQ(logs.WaitDigests(3).size(), 3u);
  // Each tunnel closed two sockets: the accepted one and the one it dialled.
  const Loops& loops = *gateway->EventLoops();
  // Freeing happens some time after the digests, when the loop is idle, so the count is polled.
  // The exact check below would also catch a record counted twice.
  for (int i = 0; i < 3000 && loops.RecordsFreedForTesting(0) < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a safety stop of 30 s
  }
  EXPECT_EQ(loops.RecordsFreedForTesting(0), 6u);
}

TEST_F(GatewayTest, StopClosesTheListenerAndLeavesTunnelsRunning) {
  std::string error;
  auto client = TlsClient::Dial(port_, Named(kName), &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->WriteAll("before"));
  EXPECT_EQ(client->Read(6), "before");
  EXPECT_FALSE(gateway_->Stop(nullptr));
  EXPECT_FALSE(gateway_->Stop(nullptr));  // a second stop is harmless
  // The end of accepting is logged separately from Stop's return, so the test waits for it before
  // trying a new connection.
  EXPECT_TRUE(logs_.WaitFor("use of closed network connection"));
  EXPECT_LT(DialTcp(port_), 0);
  ASSERT_TRUE(client->WriteAll("after"));
  EXPECT_EQ(client->Read(5), "after");
  client->CloseNotify();
  client->ReadAll();
  // "before" and "after" together, 6 + 5 bytes: one tunnel carried both, across the stop.
  EXPECT_EQ(OneDigest()[5], "11");
  const auto warnings = Texts(log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "accept tcp 127.0.0.1:" + std::to_string(port_) + ": use of closed network connection");
}

TEST(GatewayStartTest, LogsItsAddressAndFailsWithoutAKeyPair) {
  LogWatch logs;
  auto gateway = StartGateway(TestOptions({}));
  ASSERT_NE(gateway, nullptr);
  const auto info = logs.At(log::Level::kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text,
            "Listening and serving TCP  1.3 on 127.0.0.1:" + std::to_string(gateway->PortForTesting()));

  GatewayOptions no_key = TestOptions({});
  no_key.key = "";
  // Both further gateways run on the first one's loops. The first is declared before them and is
  // therefore destroyed after them.
  Gateway keyless(no_key, gateway->EventLoops());
  keyless.ListenForTesting("127.0.0.1", "0");
  EXPECT_TRUE(keyless.Start(nullptr));
  // Port "0" asks for any free port, so a port still 0 shows that Start failed before it listened.
  EXPECT_EQ(keyless.PortForTesting(), 0);

  Gateway same_port(TestOptions({}), gateway->EventLoops());
  same_port.ListenForTesting("127.0.0.1", std::to_string(gateway->PortForTesting()));
  const auto err = same_port.Start(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace mesh::boost
