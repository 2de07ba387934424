// The inbound TLS gateway: the inbound end of the TCP tunnel between institutions.
//
// The gateway listens on TCP port 7300 for TLS connections from other sidecars. For each
// connection it answers a PostgreSQL SSL request when the client opens with one, reads the TLS
// ClientHello without handing it to TLS yet, takes the target from the server name (the fifth
// label from the end names a configured tunnel target), dials that target's port on 127.0.0.1,
// terminates TLS with the gateway's certificate and pipes the plaintext both ways. Every
// connection ends with one digest line. A client has a limited time to finish its hello (and its
// PostgreSQL SSL request before it), and then a limited time to finish the TLS handshake, which
// the tunnel's pipe drives; a handshake that runs out of time ends as a failed one does. Once the
// tunnel is up, nothing waits with a time-out: an idle tunnel costs its sockets and a little
// memory, never a thread.
//
// Against peers that would take the process's descriptors: each peer address may hold a share of
// the gateway's connections (see tool/peers.h), and the dial of a target asks the descriptor
// reserve first (see tool/descriptors.h), as the accepts do. A connection whose dial the reserve
// refuses is closed with an "N" digest; the refusals are told once as they begin and once as they
// end. A TLS 1.3 peer that sends more key updates in a minute than its tunnel allows fails the
// tunnel (see tls.h).
//
// Sessions are resumed through tickets under TLS 1.2 and 1.3, never with early data: every loop
// seals and opens them with one key set, made at random in memory at Start and replaced every
// rotation period; a ticket of the key before the current one still resumes (see tls.h).
//
// `Start` loads the key pair, listens and starts accepting; `Stop` closes the listener only, and
// tunnels already running go on until both their directions end. An accept error that is not the
// closed listener (too many open files, an aborted connection) is logged and retried after a
// short pause.
//
// Thread-safe: Start and Stop are called by one controlling thread; every one of the gateway's
// event loops accepts, and the connections run on the loop that accepted them (see loops.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/boost/loops.h"
#include "mesh/cause/error.h"
#include "mesh/macro/context.h"

namespace mesh::boost {

// The gateway's port.
inline constexpr std::string_view kGatewayPort = "7300";

class AcceptLoop;
struct GatewayShared;

struct GatewayOptions {
  // The certificate chain and its private key: PEM text, or the path of a PEM file.
  std::string cert;
  std::string key;
  // The tunnel targets: target name to the port of its local service on 127.0.0.1.
  std::map<std::string, int64_t, std::less<>> targets;
  // Event loop threads when the gateway makes its own loops; 0 means one per processor.
  size_t threads = 0;
  // A connection that has not finished its ClientHello (and a PostgreSQL SSL request before it)
  // this long after its accept is closed.
  std::chrono::milliseconds hello_timeout = std::chrono::seconds(30);
  // A connection whose TLS handshake has not ended this long after its hello was read is closed.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(60);
  // The connections one peer address may hold at once; 0 for no cap.
  int64_t per_peer = 8192;
  // The TLS 1.3 key updates a client may send in one minute of its tunnel; 0 for no bound.
  int64_t key_updates = 60;
  // The period of the session ticket keys.
  std::chrono::seconds ticket_rotation = std::chrono::hours(1);
};

// The options the settings give: the certificate under MESH_GATEWAY_CERT, MESH-GATEWAY-CERT,
// mesh.gateway.cert, mesh_gateway_cert or mesh-gateway-cert, the key under the same forms of
// MESH_GATEWAY_KEY (no default for either), the tunnel targets, the hello time-out in whole
// seconds under the same forms of MESH_GATEWAY_HELLO_TIMEOUT (30 when it is not a positive number),
// the handshake time-out in whole seconds under MESH_GATEWAY_HANDSHAKE_TIMEOUT (60 when it is not a
// positive number), the share of one peer under MESH_GATEWAY_PEER_CONNECTIONS (8192; 0 for no cap)
// and the key updates a minute under MESH_GATEWAY_KEY_UPDATES (60; 0 for no bound), each in the same
// forms, and the ticket key period of TicketRotationFromSettings.
GatewayOptions GatewayOptionsFromSettings();

class Gateway {
 public:
  // loops: the event loops to run on; null makes loops of the gateway's own.
  explicit Gateway(GatewayOptions options, std::shared_ptr<Loops> loops = nullptr);
  // Stops the gateway. Tunnels still running end when the last owner of the loops drops them.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Loads the key pair, listens on 0.0.0.0:7300, starts accepting and logs
  // "Listening and serving TCP  1.3 on %s". Fails when the key pair cannot be loaded or the
  // port cannot be bound. REQUIRES: not started.
  cause::Error Start(const macro::ContextPtr& ctx);
  // Closes the listener and returns the close error; a gateway that does not listen stops at once.
  cause::Error Stop(const macro::ContextPtr& ctx);

  const std::shared_ptr<Loops>& EventLoops() const { return loops_; }

  // Listens on host and port in place of 0.0.0.0:7300 ("0" picks a free port). Before Start.
  void ListenForTesting(std::string host, std::string port);
  // The port the listener is bound to; 0 when it does not listen.
  uint16_t PortForTesting() const;
  // Rotates the session ticket keys now, as the period does. After Start.
  void RotateTicketKeysForTesting();
  // The handshakes that resumed a session, counted as their tunnels end.
  uint64_t ResumedForTesting() const;

 private:
  const GatewayOptions options_;
  std::shared_ptr<Loops> loops_;
  std::string host_ = "0.0.0.0";
  std::string port_ = std::string(kGatewayPort);
  std::shared_ptr<AcceptLoop> acceptor_;
  std::shared_ptr<const GatewayShared> shared_;  // set by Start
};

}  // namespace mesh::boost
