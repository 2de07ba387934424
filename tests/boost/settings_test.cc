// The gateway's settings: the key forms of its certificate and key, the tunnel targets, the
// time-outs and the bounds against hostile peers.
//
// The settings are process-wide environment values read once, so these tests have an executable
// of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "mesh/boost/gateway.h"
#include "mesh/boost/outbound.h"

namespace mesh::boost {
namespace {

// The targets are read once, at their first use: set before any test runs.
const bool targets_set =
    setenv("MESH_SIDECAR", "zuvado=tcp://0.0.0.0:7301,pgsvc=tcp://127.0.0.1:5432,broken", 1) == 0;

TEST(GatewaySettingsTest, ReadsEveryKeyFormOfTheCertificateAndTheKey) {
  for (const std::string setting : {"CERT", "KEY"}) {
    std::string lower = setting == "CERT" ? "cert" : "key";
    const std::string forms[] = {"MESH_GATEWAY_" + setting, "MESH-GATEWAY-" + setting,
                                 "mesh.gateway." + lower, "mesh_gateway_" + lower, "mesh-gateway-" + lower};
    for (size_t i = 0; i < std::size(forms); ++i) {
      SCOPED_TRACE(forms[i]);
      // Every later form is set too: the first form that is set wins.
      for (size_t j = i; j < std::size(forms); ++j)
        setenv(forms[j].c_str(), ("value of " + forms[j]).c_str(), 1);
      const GatewayOptions options = GatewayOptionsFromSettings();
      EXPECT_EQ(setting == "CERT" ? options.cert : options.key, "value of " + forms[i]);
      unsetenv(forms[i].c_str());
    }
    EXPECT_EQ(setting == "CERT" ? GatewayOptionsFromSettings().cert : GatewayOptionsFromSettings().key, "");
  }
}

TEST(GatewaySettingsTest, TakesThePortsOfTheTunnelTargets) {
  ASSERT_TRUE(targets_set);
  const GatewayOptions options = GatewayOptionsFromSettings();
  EXPECT_EQ(options.targets,
            (std::map<std::string, int64_t, std::less<>>{{"zuvado", 7301}, {"pgsvc", 5432}}));
}

TEST(GatewaySettingsTest, ReadsTheHelloTimeoutInWholeSeconds) {
  EXPECT_EQ(GatewayOptionsFromSettings().hello_timeout, std::chrono::seconds(30));
  const char* forms[] = {"MESH_GATEWAY_HELLO_TIMEOUT", "MESH-GATEWAY-HELLO-TIMEOUT",
                         "mesh.gateway.hello.timeout", "mesh_gateway_hello_timeout",
                         "mesh-gateway-hello-timeout"};
  for (size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE(forms[i]);
    // Every later form is set too: the first form that is set wins.
    for (size_t j = i; j < std::size(forms); ++j) setenv(forms[j], std::to_string(10 + j).c_str(), 1);
    EXPECT_EQ(GatewayOptionsFromSettings().hello_timeout, std::chrono::seconds(10 + i));
    unsetenv(forms[i]);
  }
  // What is not a positive whole number of seconds keeps the default.
  for (const char* value : {"0", "-5", "1.5", "ten", "", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    setenv("MESH_GATEWAY_HELLO_TIMEOUT", value, 1);
    EXPECT_EQ(GatewayOptionsFromSettings().hello_timeout, std::chrono::seconds(30));
  }
  unsetenv("MESH_GATEWAY_HELLO_TIMEOUT");
}

// The bounds against hostile peers: each a whole number under the five usual key forms, with its
// default when unset or out of range.
TEST(GatewaySettingsTest, ReadsEveryKeyFormOfTheBoundsOnPeers) {
  const struct {
    std::string key;  // the upper-case form's words after "MESH_"
    std::function<int64_t()> read;
    int64_t dft;
    const char* refused;  // a value out of range
  } cases[] = {
      {"GATEWAY_HANDSHAKE_TIMEOUT",
       [] {
         return std::chrono::duration_cast<std::chrono::seconds>(
                    GatewayOptionsFromSettings().handshake_timeout)
             .count();
       },
       60, "0"},
      {"GATEWAY_PEER_CONNECTIONS", [] { return GatewayOptionsFromSettings().per_peer; }, 8192, "-1"},
      {"GATEWAY_KEY_UPDATES", [] { return GatewayOptionsFromSettings().key_updates; }, 60, "-1"},
      {"GATEWAY_KEY_UPDATES", [] { return OutboundOptionsFromSettings().key_updates; }, 60, "-1"},
      {"SIDECAR_INSTITUTIONS", [] { return OutboundOptionsFromSettings().max_institutions; }, 256, "-1"},
      {"GATEWAY_TICKET_ROTATION", [] { return GatewayOptionsFromSettings().ticket_rotation.count(); }, 3600,
       "0"},
      {"GATEWAY_TICKET_ROTATION", [] { return TicketRotationFromSettings().count(); }, 3600, "604801"},
      {"SIDECAR_TLS_SESSIONS",
       [] { return static_cast<int64_t>(OutboundOptionsFromSettings().tls_sessions); }, 64, "-1"},
      {"SIDECAR_TLS_SESSIONS", [] { return static_cast<int64_t>(TlsSessionsFromSettings()); }, 64, "65537"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string lower = c.key;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string dashed = c.key, dotted = lower, hyphens = lower;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    std::replace(dotted.begin(), dotted.end(), '_', '.');
    std::replace(hyphens.begin(), hyphens.end(), '_', '-');
    const std::string forms[] = {"MESH_" + c.key, "MESH-" + dashed, "mesh." + dotted, "mesh_" + lower,
                                 "mesh-" + hyphens};
    EXPECT_EQ(c.read(), c.dft);
    for (size_t i = 0; i < std::size(forms); ++i) {
      SCOPED_TRACE(forms[i]);
      for (size_t j = i; j < std::size(forms); ++j)
        setenv(forms[j].c_str(), std::to_string(10 + j).c_str(), 1);
      EXPECT_EQ(c.read(), static_cast<int64_t>(10 + i));
      unsetenv(forms[i].c_str());
    }
    for (const char* value : {c.refused, "ten", ""}) {
      SCOPED_TRACE(value);
      setenv(forms[0].c_str(), value, 1);
      EXPECT_EQ(c.read(), c.dft);
    }
    unsetenv(forms[0].c_str());
  }
}

}  // namespace
}  // namespace mesh::boost
