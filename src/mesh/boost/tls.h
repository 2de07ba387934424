// TLS over the tunnel's connections, and the TLS configurations of its two ends.
//
// `TlsConn` runs OpenSSL directly on the non-blocking socket of a TCP connection through a small
// BIO of its own: it hands out first the bytes that were read before TLS began (the sniffed
// ClientHello), then reads the socket. OpenSSL's record buffers are released whenever they are
// empty, so an idle TLS connection holds no buffer. The handshake is driven by the first Read.
// Half-close sends close_notify and does not wait for the peer's; a TCP end without close_notify
// reads as end of file. A connection may bound the TLS 1.3 key updates its peer sends
// (`LimitKeyUpdates`): each makes both ends derive new keys, and a peer that sends them without
// end would keep a processor busy for nothing. Past the bound, the connection fails.
//
// Thread-safe: a TlsConn belongs to its socket's event loop, like every WriteCloser. The
// configuration (`TlsConfig`) is immutable and shared by every handshake.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/boost/conn.h"
#include "mesh/cause/error.h"

namespace mesh::boost {

// A shared, immutable OpenSSL context.
using TlsConfig = std::shared_ptr<SSL_CTX>;

// The gateway's server configuration: the certificate chain and its private key (PKCS #1 RSA,
// PKCS #8 or EC), each given as PEM text or as the path of a PEM file; TLS 1.2 at the least;
// forward-secret AEAD suites for TLS 1.2; no ALPN; no session cache and no session tickets; the
// chain sent as configured. slot picks the OpenSSL library context, one per slot for the life of
// the process: configurations for different event loops take different slots, so that their
// handshakes share none of OpenSSL's locks. Fails when either cannot be read or the key does not
// belong to the certificate.
cause::Result<TlsConfig> NewServerTls(std::string_view cert, std::string_view key, size_t slot = 0);

// The outbound end's client configuration: the peer's gateway certificate is always verified,
// against roots (PEM text holding one or more certificates, or the path of such a file) or, when
// roots is empty, against the system's trust store; a client over it also checks the certificate
// against the server name it sends (TlsConn::Client). TLS 1.2 at the least, with the gateway's
// suites; no ALPN; no session is kept. slot as for NewServerTls. Fails when roots cannot be read
// or hold no certificate.
cause::Result<TlsConfig> NewClientTls(std::string_view roots, size_t slot = 0);

// The trust roots the settings give: MESH_GATEWAY_CA, MESH-GATEWAY-CA, mesh.gateway.ca,
// mesh_gateway_ca or mesh-gateway-ca; empty (the system's roots) when none is set.
std::string GatewayRootsFromSettings();

// The key updates a tunnel's peer may send in one minute: MESH_GATEWAY_KEY_UPDATES,
// MESH-GATEWAY-KEY-UPDATES, mesh.gateway.key.updates, mesh_gateway_key_updates or
// mesh-gateway-key-updates (a whole number; 0 for no bound); 60 when unset or not a number.
int64_t KeyUpdatesFromSettings();

class TlsConn final : public WriteCloser {
 public:
  // The server end over tcp, whose first bytes, already read from the socket, are prefix.
  static cause::Result<std::unique_ptr<TlsConn>> Server(const TlsConfig& config, std::unique_ptr<TcpConn> tcp,
                                                        std::string prefix);
  // The client end over tcp, sending server_name; config decides how the peer is verified, and a
  // verifying config (NewClientTls) also requires the peer's certificate to name server_name. The
  // handshake is driven by Handshake, or by the first Read as for the server end.
  static cause::Result<std::unique_ptr<TlsConn>> Client(const TlsConfig& config, std::unique_ptr<TcpConn> tcp,
                                                        const std::string& server_name);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Takes the handshake one step: Io{} once it has ended, else a wait or its failure (EOF when
  // the peer left first). The failure of a verification says why the peer was refused.
  Io Handshake();
  Io Read(std::span<uint8_t> buf) override;
  bool Buffered() const override { return SSL_has_pending(ssl_) == 1; }
  bool Drained() const override { return socket_drained_ && prefix_.empty() && SSL_has_pending(ssl_) == 0; }
  Io Write(std::span<const uint8_t> buf) override;
  // After the handshake: close_notify. Before it, or once the connection failed: the TCP
  // half-close.
  Io CloseWrite() override;
  cause::Error Close() override;
  void AsyncWait(Ready want, std::function<void()> ready) override;
  void AsyncEstablished(std::function<void(cause::Error)> done) override;
  const std::string& LocalAddr() const override { return tcp_->LocalAddr(); }
  const std::string& RemoteAddr() const override { return tcp_->RemoteAddr(); }
  ::boost::asio::any_io_executor Executor() override { return tcp_->Executor(); }

  // The negotiated protocol version and cipher ("TLSv1.3", "TLS_AES_128_GCM_SHA256").
  std::string Version() const;
  std::string Cipher() const;
  // The handshake has neither ended nor failed yet.
  bool Handshaking() const { return state_ == State::kHandshake; }
  // From now on, the peer may send per_minute key updates in any minute counted from the first of
  // them; the read that meets one more fails ("tls: too many key updates"). 0 sets no bound.
  void LimitKeyUpdates(int64_t per_minute);

 private:
  enum class State : uint8_t { kHandshake, kOpen, kBroken };

  TlsConn(std::unique_ptr<TcpConn> tcp, std::string prefix);
  static cause::Result<std::unique_ptr<TlsConn>> Make(const TlsConfig& config, std::unique_ptr<TcpConn> tcp,
                                                      std::string prefix);
  // Starts one OpenSSL call: clears the error queue and the socket errors of the last one.
  void Begin();
  // What a failed OpenSSL call (ret <= 0) came to: a wait, a failure, or (reading only) the end of
  // the peer's stream. A write never ends without a failure, so its caller cannot retry it for ever.
  Io Outcome(int ret, bool reading);
  // Notes the end of the handshake, or its failure (err) or the peer's leaving (eof).
  void Settle(const Io& io);
  void Established(cause::Error err);

  // Counts a key update of the peer.
  void KeyUpdated();
  static void OnMessage(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                        void* arg);

  static int BioRead(BIO* bio, char* out, int size);
  static int BioWrite(BIO* bio, const char* in, int size);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);  // NOLINT(runtime/int): OpenSSL's type
  static BIO_METHOD* BioMethod();

  std::unique_ptr<TcpConn> tcp_;
  SSL* ssl_ = nullptr;
  std::string prefix_;
  size_t prefix_used_ = 0;
  bool eof_ = false;             // the socket read end of file
  bool socket_drained_ = false;  // the last read of the socket was shorter than asked
  bool bulk_ = false;            // reads take several records at once
  int read_errno_ = 0;           // the socket error of the last OpenSSL call
  int write_errno_ = 0;
  State state_ = State::kHandshake;
  cause::Error failure_;  // why the handshake did not end (kBroken before kOpen)
  std::function<void(cause::Error)> established_;
  int64_t key_update_limit_ = 0;  // a minute; 0 for no bound
  int64_t key_updates_ = 0;       // since key_update_window_ began
  std::chrono::steady_clock::time_point key_update_window_{};
  bool key_updates_over_ = false;  // the peer sent more than the bound: the connection fails
};

}  // namespace mesh::boost
