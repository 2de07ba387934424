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
// Sessions are resumed through tickets, under TLS 1.2 and 1.3 alike, and never with early data.
// The gateway seals its tickets with a `TicketKeys` set that all its configurations share, so that
// a ticket made on one event loop resumes on any other. The keys are made at random in memory, at
// start and at each rotation, and are never written anywhere; a ticket sealed under the key before
// the current one still resumes, an older one makes a full handshake. Every resumed client is given
// a new ticket under the current key.
// A client end keeps the sessions it is given in a `TlsSessions` cache, one per peer address and
// server name, and offers the one kept for its own peer and name: the peer's certificate was
// verified against that name when the session was made.
//
// Thread-safe: a TlsConn belongs to its socket's event loop, like every WriteCloser. The
// configuration (`TlsConfig`) is immutable and shared by every handshake. TicketKeys and
// TlsSessions may be used from any thread: each holds its keys or sessions under a mutex of its
// own, taken for a copy or a lookup only.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/boost/conn.h"
#include "mesh/cause/error.h"

namespace mesh::boost {

// A shared, immutable OpenSSL context.
using TlsConfig = std::shared_ptr<SSL_CTX>;

// The keys that seal a server's session tickets: the current one, which seals every new ticket,
// and the one before it, which still opens the tickets it sealed. Every period, or at Rotate, the
// current key becomes the previous one and a new current key is made; after two periods without a
// use, neither is left. Made at random (OpenSSL's private generator) and wiped when dropped.
class TicketKeys {
 public:
  // One key name, AES-256-CBC key and HMAC-SHA256 key.
  struct Key {
    std::array<uint8_t, 16> name{};
    std::array<uint8_t, 32> aes{};
    std::array<uint8_t, 32> hmac{};
  };
  // Which key opened a ticket.
  enum class Found : uint8_t { kNone, kCurrent, kPrevious };

  // Makes the first key (at random, in memory).
  explicit TicketKeys(std::chrono::seconds period);
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // The key that seals a new ticket now. False when no key could be made.
  bool Current(Key* out);
  // The key named name, if it may still open a ticket now.
  Found Find(const uint8_t* name, Key* out);
  // The current key becomes the previous one, and a new one is made (as each period does).
  void Rotate();
  std::chrono::seconds Period() const { return period_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Brings the keys up to now. REQUIRES: mu_ held.
  void Advance(Clock::time_point now);
  // A fresh key in current_ and the old one in previous_ (wiped when keep_previous is false).
  void Renew(bool keep_previous);

  // Constant after construction.
  const std::chrono::seconds period_;

  std::mutex mu_;  // guards what follows
  Key current_;
  Key previous_;
  bool made_ = false;          // current_ holds a key
  bool has_previous_ = false;  // previous_ holds one
  Clock::time_point due_{};    // when current_ becomes the previous key
};

// The period after which the gateway's ticket key is replaced: MESH_GATEWAY_TICKET_ROTATION,
// MESH-GATEWAY-TICKET-ROTATION, mesh.gateway.ticket.rotation, mesh_gateway_ticket_rotation or
// mesh-gateway-ticket-rotation, in whole seconds from 1 to a week; 3600 when unset or out of range.
std::chrono::seconds TicketRotationFromSettings();

// The gateway's server configuration: the certificate chain and its private key (PKCS #1 RSA,
// PKCS #8 or EC), each given as PEM text or as the path of a PEM file; TLS 1.2 at the least;
// forward-secret AEAD suites for TLS 1.2; no ALPN; no session cache on the server: sessions are
// resumed through tickets sealed with the keys of tickets (a key set of its own when null), one
// ticket per handshake under TLS 1.3, each valid for two periods of the key set at most; no early
// data; the
// chain sent as configured. slot picks the OpenSSL library context, one per slot for the life of
// the process: configurations for different event loops take different slots, so that their
// handshakes share none of OpenSSL's locks. Fails when either cannot be read or the key does not
// belong to the certificate.
cause::Result<TlsConfig> NewServerTls(std::string_view cert, std::string_view key, size_t slot = 0,
                                      std::shared_ptr<TicketKeys> tickets = nullptr);

// The outbound end's client configuration: the peer's gateway certificate is always verified,
// against roots (PEM text holding one or more certificates, or the path of such a file) or, when
// roots is empty, against the system's trust store; a client over it also checks the certificate
// against the server name it sends (TlsConn::Client). TLS 1.2 at the least, with the gateway's
// suites; no ALPN; no early data; the sessions the peer gives are kept in the TlsSessions of the
// connection, if it has one. slot as for NewServerTls. Fails when roots cannot be read or hold no
// certificate.
cause::Result<TlsConfig> NewClientTls(std::string_view roots, size_t slot = 0);

// A client's resumable sessions: one for each key (a peer's address and a server name), for the
// capacity keys used last.
class TlsSessions {
 public:
  explicit TlsSessions(size_t capacity);
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // The session kept for key, with a reference for the caller; null when none can resume.
  SSL_SESSION* Find(const std::string& key);
  // Keeps session for key in place of the one before, taking over the caller's reference; the key
  // used least recently goes when the cache is full.
  void Keep(const std::string& key, SSL_SESSION* session);
  // Drops the session of key.
  void Forget(const std::string& key);
  size_t Size() const;

 private:
  struct Entry {
    std::string key;
    SSL_SESSION* session = nullptr;
    uint64_t used = 0;  // the value of tick_ at its last use
  };

  // Constant after construction.
  const size_t capacity_;

  mutable std::mutex mu_;  // guards what follows
  std::vector<Entry> entries_;
  uint64_t tick_ = 0;
};

// The sessions an outbound listener keeps, one per peer gateway address and server name:
// MESH_SIDECAR_TLS_SESSIONS, MESH-SIDECAR-TLS-SESSIONS, mesh.sidecar.tls.sessions,
// mesh_sidecar_tls_sessions or mesh-sidecar-tls-sessions (0: no session is kept); 64 when unset or
// out of range (at most 65536).
size_t TlsSessionsFromSettings();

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
  // handshake is driven by Handshake, or by the first Read as for the server end. With sessions,
  // the session kept there for the peer's address and server_name is offered, and the sessions the
  // peer gives are kept there (one that fails its handshake is dropped).
  static cause::Result<std::unique_ptr<TlsConn>> Client(const TlsConfig& config, std::unique_ptr<TcpConn> tcp,
                                                        const std::string& server_name,
                                                        std::shared_ptr<TlsSessions> sessions = nullptr);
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
  // The handshake resumed a session.
  bool Resumed() const { return SSL_session_reused(ssl_) == 1; }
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
  // A session the peer gave: kept in sessions_ (1: taken over) or not (0).
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);
  friend cause::Result<TlsConfig> NewClientTls(std::string_view roots, size_t slot);
  // A handshake that did not end: its session, if one was offered, is not offered again.
  void ForgetSession();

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
  bool key_updates_over_ = false;          // the peer sent more than the bound: the connection fails
  std::shared_ptr<TlsSessions> sessions_;  // a client's cache, if it has one
  std::string session_key_;                // the peer's address and the server name
};

}  // namespace mesh::boost
