// Tests of the gateway's TLS configuration: the key pair forms and the protocol floor.
#include "mesh/boost/tls.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

// Each row is tried twice: NewServerTls must take the pair, then a gateway started with it must
// complete a verified handshake, which shows that the certificate and key also work together on
// the wire.
TEST(TlsConfigTest, TakesPemTextOrFilesAndEveryUsualKeyForm) {
  const Pki& pki = TestPki();
  const struct {
    // The certificate and the key are each a path or PEM text, independently of one another: the
    // last row gives its certificate chain as text and its key as a path.
    const char* what;
    std::string cert;
    std::string key;
  } cases[] = {
      {"files, PKCS #1 key", pki.cert, pki.rsa_key},
      {"files, PKCS #8 key", pki.cert, pki.pkcs8_key},
      {"PEM text", ReadFile(pki.cert), ReadFile(pki.rsa_key)},
      {"EC key", pki.ec_cert, pki.ec_key},
      {"chain after the leaf", ReadFile(pki.cert) + ReadFile(pki.ca), pki.pkcs8_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = NewServerTls(c.cert, c.key);
    ASSERT_FALSE(config.err) << config.err.Text();
    // A real handshake with that key pair.
    TestService echo(TestService::Echo());
    // The target's key is the first label of the server name that the client dials below, and its
    // value is the echo service's port.
    GatewayOptions options = TestOptions({{"zuvado", echo.Port()}});
    // TestOptions comes with the RSA pair, so without these two assignments every row would test
    // that same pair.
    options.cert = c.cert;
    options.key = c.key;
    auto gateway = StartGateway(options, 1);
    ASSERT_NE(gateway, nullptr);
    std::string error;
    auto client = TlsClient::Dial(gateway->PortForTesting(), Named("zuvado.node.inst.mesh.test"), &error);
    ASSERT_NE(client, nullptr) << error;
    // The handshake ends at the gateway. One byte echoed back shows that the tunnel to the service
    // behind it works too.
    ASSERT_TRUE(client->WriteAll("k"));
    EXPECT_EQ(client->Read(1), "k");
  }
}

TEST(TlsConfigTest, RefusesKeyPairsThatCannotServe) {
  const Pki& pki = TestPki();
  const std::string encrypted = pki.dir + "/encrypted.key";
  // The encrypted key is made from the good PKCS #8 key, so the passphrase is the only reason left
  // for its row to be refused. The exit status is asserted because a failed command would leave no
  // usable file, and the row would then test something else.
  ASSERT_EQ(Shell("openssl pkey -in " + pki.pkcs8_key + " -aes128 -passout pass:secret -out " + encrypted +
                  " 2>/dev/null"),
            0);
  const struct {
    const char* what;
    std::string cert;
    std::string key;
    // A part of the expected error text, which keeps a row from passing when its pair is refused
    // for another reason.
    std::string says;
  } cases[] = {
      {"no certificate", "", pki.rsa_key, "Gateway certificate is not set"},
      {"no key", pki.cert, "", "Gateway private key is not set"},
      {"missing file", pki.dir + "/none.pem", pki.rsa_key, "open " + pki.dir + "/none.pem"},
      {"garbage PEM", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", pki.rsa_key,
       "no certificate in PEM input"},
      {"a key for the certificate", pki.rsa_key, pki.rsa_key, "no certificate in PEM input"},
      {"another key", pki.cert, pki.other_key, "does not match the certificate"},
      {"encrypted key", pki.cert, encrypted, "no private key in PEM input"},
  };
  for (const auto& c : cases) {
    auto config = NewServerTls(c.cert, c.key);
    ASSERT_TRUE(config.err) << c.what;
    EXPECT_NE(config.err.Text().find(c.says), std::string::npos) << c.what << ": " << config.err.Text();
  }
}

TEST(TlsConfigTest, AcceptsTls12AndUpOnly) {
  // Made before the gateway so that it is already collecting when the refused handshake is logged.
  LogWatch logs;
  TestService echo(TestService::Echo());
  auto gateway = StartGateway(TestOptions({{"zuvado", echo.Port()}}), 1);
  ASSERT_NE(gateway, nullptr);

  ClientOptions tls12 = Named("zuvado.node.inst.mesh.test");
  // Capping the client at TLS 1.2 keeps it from negotiating 1.3, so the lowest accepted version is
  // what gets tested.
  tls12.max_version = TLS1_2_VERSION;
  std::string error;
  EXPECT_NE(TlsClient::Dial(gateway->PortForTesting(), tls12, &error), nullptr) << error;

  ClientOptions tls11 = Named("zuvado.node.inst.mesh.test");
  // Setting a minimum also puts the client at security level 0. Without that, OpenSSL may decline
  // such old versions on the client's side, and the gateway would not be tested.
  tls11.min_version = TLS1_VERSION;
  tls11.max_version = TLS1_1_VERSION;
  EXPECT_EQ(TlsClient::Dial(gateway->PortForTesting(), tls11, &error), nullptr);
  // A null client alone could have many causes; the log line shows that the gateway refused the
  // protocol version.
  EXPECT_TRUE(logs.WaitFor("Error while handling TCP connection, tls: unsupported protocol"));
}

TEST(TlsConfigTest, ClientRootsComeAsPemTextOrFilesAndNeverFallBackToUnverified) {
  const Pki& pki = TestPki();
  const struct {
    const char* what;
    std::string roots;
    // When not empty, a part of the expected error text.
    std::string says;  // empty: made
  } cases[] = {
      {"the system's roots", "", ""},
      {"a file", pki.ca, ""},
      {"PEM text", ReadFile(pki.ca), ""},
      {"a bundle with other certificates first", ReadFile(pki.ec_cert) + ReadFile(pki.ca), ""},
      {"missing file", pki.dir + "/none.pem", "open " + pki.dir + "/none.pem"},
      {"a key, no certificate", ReadFile(pki.rsa_key), "no certificate in PEM input"},
      {"garbage PEM", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", "Gateway CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = NewClientTls(c.roots);
    if (c.says.empty()) {
      ASSERT_FALSE(config.err) << config.err.Text();
      // The verify mode is a set of flags, so only the peer bit is compared and others may be set
      // beside it.
      EXPECT_EQ(SSL_CTX_get_verify_mode(config.value.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
      EXPECT_EQ(SSL_CTX_get_min_proto_version(config.value.get()), TLS1_2_VERSION);
    } else {
      ASSERT_TRUE(config.err);
      // Roots that cannot be loaded must leave no context at all, so a caller that overlooks the
      // error has nothing to connect with unverified.
      EXPECT_EQ(config.value, nullptr);
      EXPECT_NE(config.err.Text().find(c.says), std::string::npos) << config.err.Text();
    }
  }
}

TEST(TlsConfigTest, ClientRootsSettingTakesEveryKeyForm) {
  for (const char* key :
       {"MESH_GATEWAY_CA", "MESH-GATEWAY-CA", "mesh.gateway.ca", "mesh_gateway_ca", "mesh-gateway-ca"}) {
    ASSERT_EQ(setenv(key, "/etc/roots.pem", 1), 0);
    EXPECT_EQ(GatewayRootsFromSettings(), "/etc/roots.pem") << key;
    // Cleared before the next spelling is tried; otherwise a value left by an earlier key could
    // make a later one pass. It also leaves the environment empty for the last check.
    unsetenv(key);
  }
  EXPECT_EQ(GatewayRootsFromSettings(), "");
}

}  // namespace
}  // namespace mesh::boost
