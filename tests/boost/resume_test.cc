// Tests of TLS session resumption: the ticket keys that every configuration of the gateway shares
// and their rotation, real OpenSSL clients reconnecting to the gateway with their sessions, early
// data refused, and the outbound listeners' session cache.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/boost/outbound.h"
#include "mesh/boost/tls.h"
#include "mesh/tool/addr.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

constexpr const char* kName = "zuvado.node.inst.mesh.test";

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// What one handshake of a client came to.
struct Outcome {
  bool ok = false;
  bool reused = false;
  Session session;  // the client's session once the server's tickets are read
};

// A handshake in memory between a new client of the test CA (offering offer, at most version
// max_version) and a new server connection over server.
Outcome HandshakeInMemory(const TlsConfig& server, int max_version, SSL_SESSION* offer) {
  ClientOptions options = Named(kName);
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(client_ctx, TestPki().ca.c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_max_proto_version(client_ctx, max_version);
  SSL* client = SSL_new(client_ctx);
  SSL* srv = SSL_new(server.get());
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(srv, server_bio, server_bio);
  SSL_set_tlsext_host_name(client, kName);
  SSL_set1_host(client, kName);
  if (offer != nullptr) SSL_set_session(client, offer);
  SSL_set_connect_state(client);
  SSL_set_accept_state(srv);
  Outcome out;
  bool client_done = false, server_done = false;
  for (int step = 0; step < 100 && !(client_done && server_done); ++step) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      if (r == 1) client_done = true;
      if (r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
    }
    if (!server_done) {
      const int r = SSL_do_handshake(srv);
      if (r == 1) server_done = true;
      if (r <= 0 && SSL_get_error(srv, r) != SSL_ERROR_WANT_READ) break;
    }
  }
  if (client_done && server_done) {
    out.ok = true;
    out.reused = SSL_session_reused(client) == 1;
    // The tickets of TLS 1.3 follow the handshake: a read takes them in.
    char byte = 0;
    EXPECT_LE(SSL_read(client, &byte, 1), 0);
    out.session.reset(SSL_get1_session(client));
    // Closed cleanly: OpenSSL would no longer resume the session of a client freed without that.
    SSL_shutdown(client);
  }
  ERR_clear_error();
  SSL_free(srv);
  SSL_free(client);
  SSL_CTX_free(client_ctx);
  return out;
}

TlsConfig Server(size_t slot, std::shared_ptr<TicketKeys> tickets) {
  auto made = NewServerTls(TestPki().cert, TestPki().rsa_key, slot, std::move(tickets));
  EXPECT_FALSE(made.err) << made.err.Text();
  return made.value;
}

const struct {
  const char* name;
  int version;
} kVersions[] = {{"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};

TEST(TicketKeysTest, ATicketOfOneConfigurationResumesOnAnotherThatSharesItsKeys) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.name);
    auto keys = std::make_shared<TicketKeys>(std::chrono::hours(1));
    const TlsConfig first = Server(0, keys), second = Server(1, keys);
    const TlsConfig apart = Server(1, std::make_shared<TicketKeys>(std::chrono::hours(1)));
    Outcome full = HandshakeInMemory(first, v.version, nullptr);
    ASSERT_TRUE(full.ok);
    EXPECT_FALSE(full.reused);
    ASSERT_NE(full.session, nullptr);
    ASSERT_EQ(SSL_SESSION_is_resumable(full.session.get()), 1);
    EXPECT_EQ(SSL_SESSION_get_max_early_data(full.session.get()), 0u);  // no early data offered

    const struct {
      const char* name;
      const TlsConfig& config;
      bool reused;
    } cases[] = {{"the same configuration", first, true},
                 {"another one with the same keys", second, true},
                 {"one with keys of its own", apart, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Outcome again = HandshakeInMemory(c.config, v.version, full.session.get());
      ASSERT_TRUE(again.ok);  // a ticket that does not open makes a full handshake
      EXPECT_EQ(again.reused, c.reused);
    }
  }
}

TEST(TicketKeysTest, ATicketResumesAfterOneRotationAndNotAfterTwo) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.name);
    auto keys = std::make_shared<TicketKeys>(std::chrono::hours(1));
    const TlsConfig config = Server(0, keys);
    Outcome full = HandshakeInMemory(config, v.version, nullptr);
    ASSERT_TRUE(full.ok);
    ASSERT_NE(full.session, nullptr);
    keys->Rotate();
    Outcome after_one = HandshakeInMemory(config, v.version, full.session.get());
    ASSERT_TRUE(after_one.ok);
    EXPECT_TRUE(after_one.reused);
    // The resumed client was given a ticket of the current key.
    ASSERT_NE(after_one.session, nullptr);
    keys->Rotate();
    Outcome after_two = HandshakeInMemory(config, v.version, full.session.get());
    ASSERT_TRUE(after_two.ok);
    EXPECT_FALSE(after_two.reused);
    Outcome renewed = HandshakeInMemory(config, v.version, after_one.session.get());
    ASSERT_TRUE(renewed.ok);
    EXPECT_TRUE(renewed.reused);
  }
}

TEST(TicketKeysTest, KeysUnusedForTwoPeriodsAreGone) {
  // A period of one second, and a ticket kept past two of them: no key that opens it is left.
  // The time is waited for by polling the outcome, never assumed.
  auto keys = std::make_shared<TicketKeys>(std::chrono::seconds(1));
  const TlsConfig config = Server(0, keys);
  Outcome full = HandshakeInMemory(config, TLS1_2_VERSION, nullptr);
  ASSERT_TRUE(full.ok);
  TicketKeys::Key first{};
  ASSERT_TRUE(keys->Current(&first));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  TicketKeys::Key probe{};
  while (keys->Find(first.name.data(), &probe) != TicketKeys::Found::kNone &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(keys->Find(first.name.data(), &probe), TicketKeys::Found::kNone);
  Outcome late = HandshakeInMemory(config, TLS1_2_VERSION, full.session.get());
  ASSERT_TRUE(late.ok);
  EXPECT_FALSE(late.reused);
}

// A session that can resume, for the cache's own tests.
Session ResumableSession(uint8_t id) {
  Session session(SSL_SESSION_new());
  const unsigned char bytes[1] = {id};
  SSL_SESSION_set1_id(session.get(), bytes, 1);
  return session;
}

TEST(TlsSessionsTest, KeepsOnePerKeyAndDropsTheLeastRecentlyUsedPastItsCapacity) {
  TlsSessions cache(2);
  cache.Keep("a", ResumableSession(1).release());
  cache.Keep("b", ResumableSession(2).release());
  Session a(cache.Find("a"));  // "a" is now the more recent
  ASSERT_NE(a, nullptr);
  cache.Keep("c", ResumableSession(3).release());
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(Session(cache.Find("b")), nullptr);
  Session c(cache.Find("c"));
  ASSERT_NE(c, nullptr);
  // A new session of a key takes the old one's place.
  cache.Keep("c", ResumableSession(4).release());
  Session c2(cache.Find("c"));
  EXPECT_NE(c2.get(), c.get());
  EXPECT_EQ(cache.Size(), 2u);
  cache.Forget("c");
  EXPECT_EQ(Session(cache.Find("c")), nullptr);
  EXPECT_NE(Session(cache.Find("a")), nullptr);

  TlsSessions none(0);
  none.Keep("a", ResumableSession(1).release());
  EXPECT_EQ(none.Size(), 0u);
}

class GatewayResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = StartGateway(TestOptions({{"zuvado", echo_.Port()}}), 4);
    ASSERT_NE(gateway_, nullptr);
  }

  // Connects with options, sends a line through the tunnel and reads its echo; the session after
  // it (the tickets have arrived by then), or null when something failed.
  Outcome Roundtrip(const ClientOptions& options, const std::string& line = "ping") {
    std::string error;
    auto client = TlsClient::Dial(gateway_->PortForTesting(), options, &error);
    Outcome out;
    if (!client) {
      ADD_FAILURE() << error;
      return out;
    }
    EXPECT_TRUE(client->WriteAll(line));
    EXPECT_EQ(client->Read(line.size()), line);
    out.ok = true;
    out.reused = SSL_session_reused(client->Ssl()) == 1;
    out.session.reset(SSL_get1_session(client->Ssl()));
    client->CloseNotify();
    client->ReadAll();
    ++tunnels_;
    return out;
  }

  ClientOptions Version(int version, SSL_SESSION* session = nullptr) {
    ClientOptions options = Named(kName);
    options.max_version = version;
    options.session = session;
    return options;
  }

  LogWatch logs_;
  TestService echo_{TestService::Echo()};
  std::unique_ptr<Gateway> gateway_;
  size_t tunnels_ = 0;
};

TEST_F(GatewayResumeTest, AClientResumesItsSessionOnEveryLoopUnderTls12And13) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.name);
    Outcome full = Roundtrip(Version(v.version));
    ASSERT_TRUE(full.ok);
    EXPECT_FALSE(full.reused);
    ASSERT_NE(full.session, nullptr);
    ASSERT_EQ(SSL_SESSION_is_resumable(full.session.get()), 1);
    // Four loops accept: a loop other than the first one's takes some of these.
    for (int i = 0; i < 8; ++i) {
      Outcome again = Roundtrip(Version(v.version, full.session.get()));
      ASSERT_TRUE(again.ok);
      EXPECT_TRUE(again.reused) << "reconnect " << i;
    }
  }
  logs_.WaitDigests(tunnels_);
  EXPECT_EQ(gateway_->ResumedForTesting(), 16u);
}

TEST_F(GatewayResumeTest, ATicketOutlivesOneRotationOfTheGatewaysKeysAndNotTwo) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.name);
    Outcome full = Roundtrip(Version(v.version));
    ASSERT_NE(full.session, nullptr);
    gateway_->RotateTicketKeysForTesting();
    EXPECT_TRUE(Roundtrip(Version(v.version, full.session.get())).reused);
    gateway_->RotateTicketKeysForTesting();
    Outcome late = Roundtrip(Version(v.version, full.session.get()));
    ASSERT_TRUE(late.ok);  // a full handshake
    EXPECT_FALSE(late.reused);
  }
}

TEST_F(GatewayResumeTest, EarlyDataIsRefusedAndNeverReachesTheTarget) {
  Outcome full = Roundtrip(Version(TLS1_3_VERSION));
  ASSERT_NE(full.session, nullptr);
  EXPECT_EQ(SSL_SESSION_get_max_early_data(full.session.get()), 0u);
  // A client that sends early data all the same: the gateway skips it, the handshake goes on, and
  // the target sees only what follows the handshake.
  Session forced(SSL_SESSION_dup(full.session.get()));
  ASSERT_EQ(SSL_SESSION_set_max_early_data(forced.get(), 16384), 1);
  ClientOptions options = Version(TLS1_3_VERSION, forced.get());
  options.early_data = "early ";
  std::string error;
  auto client = TlsClient::Dial(gateway_->PortForTesting(), options, &error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_EQ(SSL_get_early_data_status(client->Ssl()), SSL_EARLY_DATA_REJECTED);
  ASSERT_TRUE(client->WriteAll("late"));
  EXPECT_EQ(client->Read(4), "late");
  client->CloseNotify();
  EXPECT_EQ(client->ReadAll(), "");
}

uint16_t ListenerPort(const std::string& address) {
  return static_cast<uint16_t>(tool::NewAddr(address, 0).Port);
}

TEST_F(GatewayResumeTest, AnOutboundListenersSecondTunnelToTheGatewayResumesUnderItsOwnNameOnly) {
  auto node = std::make_shared<std::string>("node");
  OutboundOptions options;
  options.targets = {"zuvado"};
  options.domain = "mesh.test";
  options.roots = TestPki().ca;
  options.mesh_address = [port = gateway_->PortForTesting()] { return "127.0.0.1:" + std::to_string(port); };
  // The node's name can change between tunnels (the test sets it only while none runs).
  options.node_id = [node](const macro::ContextPtr&) { return cause::Result<std::string>{*node, {}}; };
  auto loops = std::make_shared<Loops>(2);
  Selectors table(options, loops);
  auto addresses = table.Allocate(nullptr, "inst");
  ASSERT_FALSE(addresses.err) << addresses.err.Text();
  const uint16_t port = ListenerPort(addresses.value["zuvado"]);

  size_t digests = 0;
  auto tunnel = [&] {
    const int fd = DialTcp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "through"));
    // The gateway's ticket comes before the echo: the outbound end has taken it in by now.
    EXPECT_EQ(RecvFor(fd, 7, 30000), "through");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(RecvAll(fd), "");
    ::close(fd);
    digests += 2;  // ours and the gateway's
    ASSERT_EQ(logs_.WaitDigests(digests).size(), digests);
  };
  const struct {
    const char* node;  // the server name is "zuvado.<node>.inst.mesh.test"
    uint64_t resumed;  // the gateway's resumed handshakes after the tunnel
  } cases[] = {
      {"node", 0},  // the first tunnel: a full handshake, the peer verified
      {"node", 1},  // the second resumes the first one's session
      // Another name (still one of the certificate's) to the same gateway: a full handshake.
      {"zuvado.node", 1},
      {"zuvado.node", 2},
      {"node", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    *node = c.node;
    tunnel();
    EXPECT_EQ(gateway_->ResumedForTesting(), c.resumed);
  }
  for (const auto& line : logs_.Lines()) {
    auto fields = DigestFields(line.text);
    if (fields.size() == 9) {
      EXPECT_EQ(fields[7], "Y") << line.text;
    }
  }
  EXPECT_TRUE(logs_.At(log::Level::kError).empty());
  EXPECT_FALSE(table.Finalize(nullptr, "inst"));
}

}  // namespace
}  // namespace mesh::boost
