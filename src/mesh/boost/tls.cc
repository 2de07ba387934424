// TLS over the tunnel's connections, and the TLS configurations of its two ends.
#include "mesh/boost/tls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "mesh/boost/net_error.h"
#include "mesh/cause/strings.h"
#include "mesh/crypt/openssl_error.h"
#include "mesh/crypt/openssl_init.h"
#include "mesh/macro/env.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/socket.h"

namespace mesh::boost {

namespace asio = ::boost::asio;

namespace {

// The record buffer of a connection that moves bulk data: four whole records as bulk senders
// make them (16 KiB of data in TLS 1.3 with an AEAD suite: a 5-byte header, the content type and
// a 16-byte tag), and the 3 bytes before the first record that OpenSSL leaves so that the record's
// data is aligned. A read that fills the buffer then ends where a record ends; a record cut by the
// buffer's end would be completed by a read of its rest alone, and go out in a write of its own.
// Other connections keep OpenSSL's buffer of one record, which is cheaper to allocate for every
// small read.
constexpr size_t kBulkRecord = 5 + 16384 + 1 + 16;
constexpr size_t kBulkReadAhead = 4 * kBulkRecord + 3;
// The window over which the key updates of a peer are counted.
constexpr std::chrono::minutes kKeyUpdateWindow{1};
constexpr int64_t kDefaultKeyUpdates = 60;
// The period of the ticket keys, and its bounds as a setting.
constexpr int64_t kDefaultTicketRotationSeconds = 3600;
constexpr int64_t kMaxTicketRotationSeconds = 7LL * 24 * 3600;
// The longest life of a session that TLS 1.3 lets a server promise (RFC 8446, 4.6.1).
constexpr int64_t kMaxSessionSeconds = 7LL * 24 * 3600;
// The sessions an outbound listener keeps by default, and the most a setting may ask.
constexpr int64_t kDefaultTlsSessions = 64;
constexpr int64_t kMaxTlsSessions = 65536;

// The text of the oldest error OpenSSL queued on this thread ("tls: wrong version number");
// the queue is left empty.
std::string TlsErrorText() {
  const std::string reason = crypt::OpenSslErrorText();
  return "tls: " + (reason.empty() ? std::string("internal error") : reason);
}

// A password callback that refuses: an encrypted key fails instead of prompting on a terminal.
int NoPassword(char*, int, int, void*) { return -1; }

// PEM text as it is given, or the content of the file it names.
cause::Result<std::string> ReadPem(std::string_view value, std::string_view what) {
  if (value.find("-----BEGIN") != std::string_view::npos) return {std::string(value), {}};
  if (value.empty()) return {"", cause::Errorf("%s is not set", what)};
  std::ifstream in{std::string(value), std::ios::binary};
  if (!in) return {"", cause::Errorf("%s: open %s: %s", what, value, cause::ErrnoText(errno))};
  std::ostringstream text;
  text << in.rdbuf();
  return {text.str(), {}};
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

cause::Error UseCertificate(SSL_CTX* ctx, OSSL_LIB_CTX* lib, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  X509* leaf = X509_new_ex(lib, nullptr);
  if (leaf != nullptr && PEM_read_bio_X509_AUX(bio.get(), &leaf, NoPassword, nullptr) == nullptr) {
    X509_free(leaf);
    leaf = nullptr;
  }
  if (leaf == nullptr)
    return cause::Errorf("Gateway certificate: no certificate in PEM input, %s", TlsErrorText());
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return cause::Errorf("Gateway certificate: %s", TlsErrorText());
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return cause::Errorf("Gateway certificate chain: %s", TlsErrorText());
    }
  }
  ERR_clear_error();  // the end of the input
  return {};
}

cause::Error UseKey(SSL_CTX* ctx, OSSL_LIB_CTX* lib, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, NoPassword, nullptr, lib, nullptr);
  if (key == nullptr)
    return cause::Errorf("Gateway private key: no private key in PEM input, %s", TlsErrorText());
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1)
    return cause::Errorf("Gateway private key does not match the certificate, %s", TlsErrorText());
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return cause::Errorf("Gateway private key does not match the certificate, %s", TlsErrorText());
  }
  return {};
}

// The OpenSSL library context of a slot: made at its first use and kept for the life of the
// process (the threads that used a context clean up after it only when they end, so it is never
// freed).
OSSL_LIB_CTX* LibraryContext(size_t slot) {
  static std::mutex* const mu = new std::mutex();
  static std::vector<OSSL_LIB_CTX*>* const contexts = new std::vector<OSSL_LIB_CTX*>();
  crypt::InitOpenSsl();
  std::lock_guard lock(*mu);
  while (contexts->size() <= slot) contexts->push_back(OSSL_LIB_CTX_new());
  return (*contexts)[slot];
}

// The suites both ends offer for TLS 1.2: forward-secret AEAD only. TLS 1.3 keeps OpenSSL's.
constexpr const char* kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

// A context with what both ends share: TLS 1.2 at the least, the suites above, no renegotiation,
// buffers released while empty, read ahead, no early data, and no session cache of OpenSSL's (the
// server resumes through tickets only, the client keeps its sessions in a TlsSessions).
cause::Result<TlsConfig> NewTls(size_t slot, const SSL_METHOD* method, std::string_view what) {
  ERR_clear_error();
  OSSL_LIB_CTX* lib = LibraryContext(slot);
  if (lib == nullptr) return {nullptr, cause::Errorf("%s: %s", what, TlsErrorText())};
  TlsConfig config(SSL_CTX_new_ex(lib, nullptr, method), SSL_CTX_free);
  if (!config) return {nullptr, cause::Errorf("%s: %s", what, TlsErrorText())};
  SSL_CTX* ctx = config.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // The chain sent is the one configured (the certificate, then what follows it in the PEM
  // input): no chain is built again for every handshake.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  // Read ahead: a read of the socket takes whatever fits the record buffer (see BioRead for its
  // size). The buffer is released whenever it is empty.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // No early data: what a client sends before the handshake ends could be replayed.
  SSL_CTX_set_max_early_data(ctx, 0);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    return {nullptr, cause::Errorf("%s: %s", what, TlsErrorText())};
  }
  return {config, {}};
}

// Adds every certificate of pem to the trust store of ctx; fails when it holds none.
cause::Error UseRoots(SSL_CTX* ctx, OSSL_LIB_CTX* lib, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  STACK_OF(X509_INFO)* infos =
      PEM_X509_INFO_read_bio_ex(bio.get(), nullptr, NoPassword, nullptr, lib, nullptr);
  if (infos == nullptr) return cause::Errorf("Gateway CA: %s", TlsErrorText());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  cause::Error err;
  for (int i = 0; i < sk_X509_INFO_num(infos) && !err; ++i) {
    X509* cert = sk_X509_INFO_value(infos, i)->x509;
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) != 1) {
      err = cause::Errorf("Gateway CA: %s", TlsErrorText());
    } else {
      ++added;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (!err && added == 0) err = cause::Errorf("Gateway CA: no certificate in PEM input");
  ERR_clear_error();
  return err;
}

// What the ticket callback of a server configuration needs: the shared keys, and AES-256-CBC
// fetched once from the configuration's library context. Lives as long as the configuration.
struct TicketSeal {
  std::shared_ptr<TicketKeys> keys;
  EVP_CIPHER* aes = nullptr;
  OSSL_LIB_CTX* lib = nullptr;
  ~TicketSeal() { EVP_CIPHER_free(aes); }
};

void FreeTicketSeal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {  // NOLINT(runtime/int)
  delete static_cast<TicketSeal*>(ptr);
}

// The index of the TicketSeal in the data of a server configuration.
int TicketSealIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeTicketSeal);
  return index;
}

// A copy of a ticket key, wiped as it goes.
struct WipedKey {
  TicketKeys::Key key;
  ~WipedKey() { OPENSSL_cleanse(&key, sizeof key); }
};

// Keys the ticket's cipher and HMAC with key, for sealing (enc) or opening a ticket.
bool UseTicketKey(const TicketSeal& seal, const TicketKeys::Key& key, const unsigned char* iv,
                  EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, bool enc) {
  const int init = enc ? EVP_EncryptInit_ex2(cipher, seal.aes, key.aes.data(), iv, nullptr)
                       : EVP_DecryptInit_ex2(cipher, seal.aes, key.aes.data(), iv, nullptr);
  if (init != 1) return false;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<uint8_t*>(key.hmac.data()),
                                        key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: seals a new ticket under the current key (1), or opens one under the
// key it names (2: the client is given a new ticket, so that a client that keeps its last session
// always holds one of the current key, and under TLS 1.3 one it has not offered yet), 0 for a key
// no longer held (a full handshake), -1 for a failure.
int TicketCallback(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                   EVP_MAC_CTX* mac, int enc) {
  const auto* seal =
      static_cast<const TicketSeal*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TicketSealIndex()));
  if (seal == nullptr) return -1;
  WipedKey held;
  if (enc == 1) {
    if (!seal->keys->Current(&held.key)) return -1;
    const int iv_len = EVP_CIPHER_get_iv_length(seal->aes);
    if (RAND_bytes_ex(seal->lib, iv, static_cast<size_t>(iv_len), 0) != 1) return -1;
    std::memcpy(key_name, held.key.name.data(), held.key.name.size());
    return UseTicketKey(*seal, held.key, iv, cipher, mac, true) ? 1 : -1;
  }
  const TicketKeys::Found found = seal->keys->Find(key_name, &held.key);
  if (found == TicketKeys::Found::kNone) return 0;
  if (!UseTicketKey(*seal, held.key, iv, cipher, mac, false)) return -1;
  return 2;
}

// Seals the tickets of the server configuration ctx with tickets.
cause::Error UseTickets(SSL_CTX* ctx, OSSL_LIB_CTX* lib, std::shared_ptr<TicketKeys> tickets) {
  auto seal = std::make_unique<TicketSeal>();
  seal->aes = EVP_CIPHER_fetch(lib, "AES-256-CBC", nullptr);
  if (seal->aes == nullptr) return cause::Errorf("Gateway TLS: %s", TlsErrorText());
  seal->lib = lib;
  const auto period = tickets->Period().count();
  seal->keys = std::move(tickets);
  const int index = TicketSealIndex();
  if (index < 0 || SSL_CTX_set_ex_data(ctx, index, seal.get()) != 1) {
    return cause::Errorf("Gateway TLS: %s", TlsErrorText());
  }
  seal.release();  // the configuration's data from now on (FreeTicketSeal)
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TicketCallback) != 1) {
    return cause::Errorf("Gateway TLS: %s", TlsErrorText());
  }
  // A ticket opens while its key is held: two periods at most.
  SSL_CTX_set_timeout(ctx, static_cast<long>(std::min<int64_t>(2 * period, kMaxSessionSeconds)));  // NOLINT
  // One ticket per handshake: a tunnel's client keeps one session per peer and name.
  SSL_CTX_set_num_tickets(ctx, 1);
  return {};
}

}  // namespace

TicketKeys::TicketKeys(std::chrono::seconds period) : period_(std::max(period, std::chrono::seconds(1))) {
  // The first key is made now; should the generator fail, the first use tries again.
  std::lock_guard lock(mu_);
  Advance(Clock::now());
}

TicketKeys::~TicketKeys() {
  OPENSSL_cleanse(&current_, sizeof current_);
  OPENSSL_cleanse(&previous_, sizeof previous_);
}

void TicketKeys::Renew(bool keep_previous) {
  if (keep_previous && made_) {
    previous_ = current_;
    has_previous_ = true;
  } else {
    OPENSSL_cleanse(&previous_, sizeof previous_);
    has_previous_ = false;
  }
  crypt::InitOpenSsl();
  made_ = RAND_bytes(current_.name.data(), static_cast<int>(current_.name.size())) == 1 &&
          RAND_priv_bytes(current_.aes.data(), static_cast<int>(current_.aes.size())) == 1 &&
          RAND_priv_bytes(current_.hmac.data(), static_cast<int>(current_.hmac.size())) == 1;
  if (!made_) OPENSSL_cleanse(&current_, sizeof current_);
  ERR_clear_error();
}

void TicketKeys::Advance(Clock::time_point now) {
  if (made_ && now < due_) return;
  // Past two periods, the key before the current one would be older than its own period allows.
  Renew(made_ && now - due_ < period_);
  due_ = now + period_;
}

bool TicketKeys::Current(Key* out) {
  std::lock_guard lock(mu_);
  Advance(Clock::now());
  if (!made_) return false;
  *out = current_;
  return true;
}

TicketKeys::Found TicketKeys::Find(const uint8_t* name, Key* out) {
  std::lock_guard lock(mu_);
  Advance(Clock::now());
  if (made_ && std::memcmp(name, current_.name.data(), current_.name.size()) == 0) {
    *out = current_;
    return Found::kCurrent;
  }
  if (has_previous_ && std::memcmp(name, previous_.name.data(), previous_.name.size()) == 0) {
    *out = previous_;
    return Found::kPrevious;
  }
  return Found::kNone;
}

void TicketKeys::Rotate() {
  std::lock_guard lock(mu_);
  Renew(true);
  due_ = Clock::now() + period_;
}

std::chrono::seconds TicketRotationFromSettings() {
  return std::chrono::seconds(macro::EnvInt(
      kDefaultTicketRotationSeconds, 1, kMaxTicketRotationSeconds,
      {"MESH_GATEWAY_TICKET_ROTATION", "MESH-GATEWAY-TICKET-ROTATION", "mesh.gateway.ticket.rotation",
       "mesh_gateway_ticket_rotation", "mesh-gateway-ticket-rotation"}));
}

TlsSessions::TlsSessions(size_t capacity) : capacity_(capacity) {}

TlsSessions::~TlsSessions() {
  for (const Entry& entry : entries_) SSL_SESSION_free(entry.session);
}

SSL_SESSION* TlsSessions::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  for (Entry& entry : entries_) {
    if (entry.key != key) continue;
    if (SSL_SESSION_is_resumable(entry.session) != 1) return nullptr;
    entry.used = ++tick_;
    SSL_SESSION_up_ref(entry.session);
    return entry.session;
  }
  return nullptr;
}

void TlsSessions::Keep(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  if (capacity_ == 0) {
    SSL_SESSION_free(session);
    return;
  }
  Entry* slot = nullptr;
  for (Entry& entry : entries_) {
    if (entry.key == key) slot = &entry;
  }
  if (slot == nullptr && entries_.size() < capacity_) slot = &entries_.emplace_back(Entry{key, nullptr, 0});
  if (slot == nullptr) {
    // Full: the key used least recently makes room.
    slot = &*std::min_element(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return a.used < b.used; });
    slot->key = key;
  }
  SSL_SESSION_free(slot->session);
  slot->session = session;
  slot->used = ++tick_;
}

void TlsSessions::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    SSL_SESSION_free(it->session);
    entries_.erase(it);
    return;
  }
}

size_t TlsSessions::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t TlsSessionsFromSettings() {
  return static_cast<size_t>(
      macro::EnvInt(kDefaultTlsSessions, 0, kMaxTlsSessions,
                    {"MESH_SIDECAR_TLS_SESSIONS", "MESH-SIDECAR-TLS-SESSIONS", "mesh.sidecar.tls.sessions",
                     "mesh_sidecar_tls_sessions", "mesh-sidecar-tls-sessions"}));
}

cause::Result<TlsConfig> NewServerTls(std::string_view cert, std::string_view key, size_t slot,
                                      std::shared_ptr<TicketKeys> tickets) {
  auto cert_pem = ReadPem(cert, "Gateway certificate");
  if (cert_pem.err) return {nullptr, cert_pem.err};
  auto key_pem = ReadPem(key, "Gateway private key");
  if (key_pem.err) return {nullptr, key_pem.err};

  auto made = NewTls(slot, TLS_server_method(), "Gateway TLS");
  if (made.err) return made;
  SSL_CTX* ctx = made.value.get();
  OSSL_LIB_CTX* lib = LibraryContext(slot);
  if (auto err = UseCertificate(ctx, lib, cert_pem.value)) return {nullptr, err};
  if (auto err = UseKey(ctx, lib, key_pem.value)) return {nullptr, err};
  if (!tickets) tickets = std::make_shared<TicketKeys>(TicketRotationFromSettings());
  if (auto err = UseTickets(ctx, lib, std::move(tickets))) return {nullptr, err};
  return made;
}

cause::Result<TlsConfig> NewClientTls(std::string_view roots, size_t slot) {
  std::string roots_pem;
  if (!roots.empty()) {
    auto read = ReadPem(roots, "Gateway CA");
    if (read.err) return {nullptr, read.err};
    roots_pem = std::move(read.value);
  }
  auto made = NewTls(slot, TLS_client_method(), "Gateway client TLS");
  if (made.err) return made;
  SSL_CTX* ctx = made.value.get();
  if (roots_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return {nullptr, cause::Errorf("Gateway CA: the system's roots, %s", TlsErrorText())};
    }
  } else if (auto err = UseRoots(ctx, LibraryContext(slot), roots_pem)) {
    return {nullptr, err};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The sessions the peer gives go to the connection's own cache; OpenSSL keeps none.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsConn::OnNewSession);
  return made;
}

std::string GatewayRootsFromSettings() {
  return macro::Env(
      "", {"MESH_GATEWAY_CA", "MESH-GATEWAY-CA", "mesh.gateway.ca", "mesh_gateway_ca", "mesh-gateway-ca"});
}

int64_t KeyUpdatesFromSettings() {
  return macro::EnvInt(kDefaultKeyUpdates, 0, INT64_MAX,
                       {"MESH_GATEWAY_KEY_UPDATES", "MESH-GATEWAY-KEY-UPDATES", "mesh.gateway.key.updates",
                        "mesh_gateway_key_updates", "mesh-gateway-key-updates"});
}

TlsConn::TlsConn(std::unique_ptr<TcpConn> tcp, std::string prefix)
    : tcp_(std::move(tcp)), prefix_(std::move(prefix)) {}

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

cause::Result<std::unique_ptr<TlsConn>> TlsConn::Make(const TlsConfig& config, std::unique_ptr<TcpConn> tcp,
                                                      std::string prefix) {
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(tcp), std::move(prefix)));
  ERR_clear_error();
  conn->ssl_ = SSL_new(config.get());
  BIO* bio = conn->ssl_ != nullptr ? BIO_new(BioMethod()) : nullptr;
  if (bio == nullptr) return {nullptr, cause::Errorf("%s", TlsErrorText())};
  BIO_set_data(bio, conn.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(conn->ssl_, bio, bio);
  SSL_set_app_data(conn->ssl_, conn.get());
  return {std::move(conn), {}};
}

cause::Result<std::unique_ptr<TlsConn>> TlsConn::Server(const TlsConfig& config, std::unique_ptr<TcpConn> tcp,
                                                        std::string prefix) {
  auto made = Make(config, std::move(tcp), std::move(prefix));
  if (made.value) SSL_set_accept_state(made.value->ssl_);
  return made;
}

cause::Result<std::unique_ptr<TlsConn>> TlsConn::Client(const TlsConfig& config, std::unique_ptr<TcpConn> tcp,
                                                        const std::string& server_name,
                                                        std::shared_ptr<TlsSessions> sessions) {
  auto made = Make(config, std::move(tcp), "");
  if (!made.value) return made;
  SSL* ssl = made.value->ssl_;
  if (!server_name.empty() && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
    return {nullptr, cause::Errorf("%s", TlsErrorText())};
  }
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0) {
    // The certificate must name the server: a wildcard stands for one whole label at most.
    if (server_name.empty())
      return {nullptr, cause::Errorf("tls: no server name to verify the peer against")};
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, server_name.c_str()) != 1) return {nullptr, cause::Errorf("%s", TlsErrorText())};
  }
  if (sessions) {
    // A session is offered only to the peer and under the name it was made for.
    TlsConn& conn = *made.value;
    conn.session_key_ = conn.RemoteAddr() + " " + server_name;
    if (SSL_SESSION* session = sessions->Find(conn.session_key_)) {
      const int set = SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
      if (set != 1) return {nullptr, cause::Errorf("%s", TlsErrorText())};
    }
    conn.sessions_ = std::move(sessions);
  }
  SSL_set_connect_state(ssl);
  return made;
}

int TlsConn::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* conn = static_cast<TlsConn*>(SSL_get_app_data(ssl));
  if (conn == nullptr || !conn->sessions_) return 0;
  conn->sessions_->Keep(conn->session_key_, session);
  return 1;
}

void TlsConn::ForgetSession() {
  if (sessions_) sessions_->Forget(session_key_);
}

void TlsConn::Begin() {
  ERR_clear_error();
  read_errno_ = 0;
  write_errno_ = 0;
}

Io TlsConn::Outcome(int ret, bool reading) {
  const int code = SSL_get_error(ssl_, ret);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return Io::Wait(Ready::kRead);
    case SSL_ERROR_WANT_WRITE:
      return Io::Wait(Ready::kWrite);
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify ends what is read. OpenSSL reports it for every later call that
      // fails, so a write that fails after it is the write's own failure (the socket's error).
      if (reading) return Io::End();
      break;
    default:
      break;
  }
  Io io;
  const bool socket = code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN;
  if (socket && read_errno_ != 0) {
    io.err = SocketError("read", *this, "read", read_errno_);
  } else if (socket && write_errno_ != 0) {
    io.err = SocketError("write", *this, "write", write_errno_);
  } else {
    std::string text = TlsErrorText();
    // A refused peer: what the verification found.
    const long verified = SSL_get_verify_result(ssl_);  // NOLINT(runtime/int): OpenSSL's type
    if (!SSL_is_server(ssl_) && verified != X509_V_OK) {
      text += cause::Sprintf(" (%s)", X509_verify_cert_error_string(verified));
    }
    io.err = cause::Error::Plain(text);
  }
  ERR_clear_error();
  if (state_ == State::kHandshake) ForgetSession();
  state_ = State::kBroken;
  return io;
}

void TlsConn::Settle(const Io& io) {
  if (state_ == State::kHandshake) {
    if (SSL_is_init_finished(ssl_)) {
      state_ = State::kOpen;
    } else if (io.eof) {
      failure_ = Eof();
      ForgetSession();
    }
  } else if (state_ == State::kBroken && !failure_) {
    failure_ = io.err;
  }
  if (established_ != nullptr && (state_ == State::kOpen || failure_)) {
    Established(state_ == State::kOpen ? cause::Error() : failure_);
  }
}

void TlsConn::Established(cause::Error err) {
  asio::post(tcp_->Executor(), [done = std::move(established_), err = std::move(err)] { done(err); });
  established_ = nullptr;
}

void TlsConn::AsyncEstablished(std::function<void(cause::Error)> done) {
  established_ = std::move(done);
  if (state_ == State::kOpen) {
    Established({});
  } else if (failure_) {
    Established(failure_);
  }
}

Io TlsConn::Handshake() {
  if (state_ == State::kOpen) return {};
  if (state_ == State::kBroken)
    return Io::Failed(failure_ ? failure_ : cause::Error::Plain("tls: connection failed"));
  Begin();
  const int ret = SSL_do_handshake(ssl_);
  Io io = ret == 1 ? Io() : Outcome(ret, true);
  Settle(io);
  if (io.eof) return Io::Failed(failure_);
  return io;
}

Io TlsConn::Read(std::span<uint8_t> buf) {
  if (key_updates_over_) return Io::Failed(failure_);
  Begin();
  const int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)));
  if (key_updates_over_) {
    // What was read with the key update that went past the bound is dropped with the connection.
    ERR_clear_error();
    state_ = State::kBroken;
    failure_ = cause::Error::Plain(
        cause::Sprintf("tls: too many key updates, more than %d in a minute", key_update_limit_));
    return Io::Failed(failure_);
  }
  Io io = n > 0 ? Io::Moved(static_cast<size_t>(n)) : Outcome(n, true);
  Settle(io);
  return io;
}

void TlsConn::LimitKeyUpdates(int64_t per_minute) {
  key_update_limit_ = per_minute > 0 ? per_minute : 0;
  SSL_set_msg_callback(ssl_, key_update_limit_ > 0 ? &TlsConn::OnMessage : nullptr);
  SSL_set_msg_callback_arg(ssl_, this);
}

void TlsConn::KeyUpdated() {
  const auto now = std::chrono::steady_clock::now();
  if (key_updates_ == 0 || now - key_update_window_ >= kKeyUpdateWindow) {
    key_update_window_ = now;
    key_updates_ = 0;
  }
  if (++key_updates_ > key_update_limit_) key_updates_over_ = true;
}

void TlsConn::OnMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  // Every handshake message read after the handshake passes here; the key updates are counted.
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (*static_cast<const uint8_t*>(buf) != SSL3_MT_KEY_UPDATE) return;
  static_cast<TlsConn*>(arg)->KeyUpdated();
}

Io TlsConn::Write(std::span<const uint8_t> buf) {
  if (state_ == State::kBroken)
    return Io::Failed(failure_ ? failure_ : cause::Error::Plain("tls: connection failed"));
  Begin();
  const int n = SSL_write(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)));
  Io io = n > 0 ? Io::Moved(static_cast<size_t>(n)) : Outcome(n, false);
  Settle(io);
  return io;
}

Io TlsConn::CloseWrite() {
  if (state_ != State::kOpen) return tcp_->CloseWrite();
  Begin();
  const int ret = SSL_shutdown(ssl_);
  if (ret >= 0) return {};
  return Outcome(ret, false);
}

cause::Error TlsConn::Close() { return tcp_->Close(); }

void TlsConn::AsyncWait(Ready want, std::function<void()> ready) { tcp_->AsyncWait(want, std::move(ready)); }

std::string TlsConn::Version() const { return SSL_get_version(ssl_); }

std::string TlsConn::Cipher() const {
  const char* name = SSL_get_cipher_name(ssl_);
  return name != nullptr ? name : "";
}

namespace {

// The answer of a BIO call whose socket call failed with err: a retry of the way (BIO_FLAGS_READ
// or BIO_FLAGS_WRITE) when the socket would block, else err kept in kept for the call's error.
int SocketFailed(BIO* bio, int err, int way, int& kept) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    BIO_set_flags(bio, way | BIO_FLAGS_SHOULD_RETRY);
  } else {
    kept = err;
  }
  return -1;
}

}  // namespace

int TlsConn::BioRead(BIO* bio, char* out, int size) {
  auto* conn = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  // Past the bound on key updates, nothing more is read: the records that follow are not worked on.
  if (conn->key_updates_over_) return SocketFailed(bio, EPROTO, BIO_FLAGS_READ, conn->read_errno_);
  if (conn->prefix_used_ < conn->prefix_.size()) {
    const size_t n = std::min(static_cast<size_t>(size), conn->prefix_.size() - conn->prefix_used_);
    std::memcpy(out, conn->prefix_.data() + conn->prefix_used_, n);
    conn->prefix_used_ += n;
    if (conn->prefix_used_ == conn->prefix_.size()) {
      std::string().swap(conn->prefix_);
      conn->prefix_used_ = 0;
    }
    return static_cast<int>(n);
  }
  const auto [n, err] = sys::Read(conn->tcp_->Socket().native_handle(), out, static_cast<size_t>(size));
  conn->socket_drained_ = !err && n > 0 && n < static_cast<size_t>(size);
  if (!err && n == static_cast<size_t>(size) && !conn->bulk_ && conn->state_ == State::kOpen) {
    // The socket held more than a buffer: take several records at once from now on.
    conn->bulk_ = true;
    SSL_set_default_read_buffer_len(conn->ssl_, kBulkReadAhead);
  }
  if (!err && n > 0) return static_cast<int>(n);
  if (!err) {
    conn->eof_ = true;
    return 0;
  }
  return SocketFailed(bio, err, BIO_FLAGS_READ, conn->read_errno_);
}

int TlsConn::BioWrite(BIO* bio, const char* in, int size) {
  auto* conn = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto [n, err] = sys::Send(conn->tcp_->Socket().native_handle(), in, static_cast<size_t>(size));
  if (!err) return static_cast<int>(n);
  return SocketFailed(bio, err, BIO_FLAGS_WRITE, conn->write_errno_);
}

long TlsConn::BioCtrl(BIO* bio, int cmd, long, void*) {  // NOLINT(runtime/int)
  auto* conn = static_cast<TlsConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return conn->eof_ ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(conn->prefix_.size() - conn->prefix_used_);  // NOLINT(runtime/int)
    default:
      return 0;
  }
}

BIO_METHOD* TlsConn::BioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mesh tunnel socket");
    BIO_meth_set_read(m, &TlsConn::BioRead);
    BIO_meth_set_write(m, &TlsConn::BioWrite);
    BIO_meth_set_ctrl(m, &TlsConn::BioCtrl);
    return m;
  }();
  return method;
}

}  // namespace mesh::boost
