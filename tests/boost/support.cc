// Test support for the tunnel.
#include "support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "mesh/boost/trace.h"

namespace mesh::boost::testing {

namespace {

// Bounds the socket calls and the waits for log lines or accepted connections alike, so a stuck
// peer gives a failed check instead of a hung test.
constexpr int kTimeoutSeconds = 30;

// After the limit a blocked recv or send returns -1, which the read loops below treat like an end
// of stream, so they return what they have so far.
void SetTimeouts(int fd) {
  timeval tv{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Port 0 is valid here: bind then picks a free port, which getsockname reads back.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

struct PkiHolder {
  Pki pki;
  ~PkiHolder() {
    std::error_code ignored;
    if (!pki.dir.empty()) std::filesystem::remove_all(pki.dir, ignored);
  }
};

// The caller owns the result and frees it with SSL_CTX_free. Zero versions and an empty cipher
// list leave the library's defaults in place.
SSL_CTX* ClientContext(const ClientOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (options.verify) {
    SSL_CTX_load_verify_locations(ctx, TestPki().ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (options.min_version != 0) {
    // OpenSSL's higher security levels refuse the oldest protocol versions even when the minimum
    // allows them, so the level has to drop too.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, options.min_version);
  }
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_version);
  // This governs TLS 1.2 and below; the TLS 1.3 suites have a separate setting and stay enabled.
  if (!options.ciphers.empty()) SSL_CTX_set_cipher_list(ctx, options.ciphers.c_str());
  // A peer that closes its socket without close_notify then reads as a plain end of stream rather
  // than as a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// Must run before the handshake starts, because the name, the ALPN list and the session all go
// into the ClientHello.
void Configure(SSL* ssl, const ClientOptions& options) {
  if (!options.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
    // Chain verification alone would accept a certificate for another name; this makes the
    // handshake check the name as well.
    if (options.verify) SSL_set1_host(ssl, options.server_name.c_str());
  }
  if (!options.alpn.empty()) {
    // The list is passed in wire form, a length byte before each protocol: h2 is the three bytes
    // 2, 'h', '2'.
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                        static_cast<unsigned>(options.alpn.size()));
  }
  if (options.session != nullptr) SSL_set_session(ssl, options.session);
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined with "; ". The
// fallback text covers failures that queue nothing, such as a socket error.
std::string SslErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {  // NOLINT(runtime/int)
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "handshake failed" : out;
}

// The logger writes into a temporary directory, never into the system's log directory.
struct TestLogFile {
  std::string dir;
  TestLogFile() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/mesh-tunnel-log-XXXXXX";
    if (mkdtemp(path) == nullptr) return;
    dir = path;
    // The last argument, 0, keeps a MESH_LOG that is already set in the environment.
    setenv("MESH_LOG", (dir + "/tunnel.log").c_str(), 0);
  }
  ~TestLogFile() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};
// Built during static initialisation, so the variable is set before the test bodies run.
const TestLogFile test_log_file;

}  // namespace

// The first call generates the files with the openssl command; later calls return the same paths.
// Initialising a function-local static is thread-safe, so concurrent first calls still generate
// them once.
const Pki& TestPki() {
  static PkiHolder* const holder = [] {
    auto* h = new PkiHolder();
    char dir[] = "/tmp/mesh-tunnel-pki-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    Pki& p = h->pki;
    p.dir = dir;
    const std::string d = p.dir + "/";
    // The order matters: the CA signs both certificates, and san.ext is written before either
    // signing reads it. A wildcard covers a single label, so *.node.inst.mesh.test matches
    // vedaz.node.inst.mesh.test but not a.zuvado.node.inst.mesh.test, which needs the second
    // entry. other.key belongs to none of the certificates.
    const std::string cmd =
        "cd " + p.dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Mesh "
        "Test CA'"
        " && openssl req -newkey rsa:2048 -nodes -keyout gw.p8.key -out gw.csr -subj /CN=gateway"
        " && printf 'subjectAltName=DNS:*.node.inst.mesh.test,DNS:*.zuvado.node.inst.mesh.test\\n' > san.ext"
        " && openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out gw.pem -days 2"
        " -extfile san.ext"
        " && openssl rsa -in gw.p8.key -traditional -out gw.rsa.key"
        " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key"
        " && openssl req -new -key ec.key -out ec.csr -subj /CN=gateway-ec"
        " && openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ec.pem -days 2"
        " -extfile san.ext"
        " && openssl genrsa -out other.key 2048";
    // The parentheses make the redirection cover the whole chain, and && makes any failed step
    // fail it.
    if (Shell("(" + cmd + ") >/dev/null 2>&1") != 0) std::abort();
    p.ca = d + "ca.pem";
    p.cert = d + "gw.pem";
    // The same RSA key as gw.p8.key in the traditional encoding, so either file goes with gw.pem.
    p.rsa_key = d + "gw.rsa.key";
    p.pkcs8_key = d + "gw.p8.key";
    p.ec_cert = d + "ec.pem";
    p.ec_key = d + "ec.key";
    p.other_key = d + "other.key";
    // mkdtemp creates the directory with mode 0700; this lets other users enter and list it.
    chmod(p.dir.c_str(), 0755);
    return h;
  }();
  return holder->pki;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // -1 stands for a shell that could not be started or was ended by a signal; a normal exit gives
  // 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ClientOptions Named(std::string server_name, std::string alpn) {
  ClientOptions options;
  options.server_name = std::move(server_name);
  options.alpn = std::move(alpn);
  return options;
}

// Runs the client side against memory buffers instead of a socket, so the first flight can be
// taken as bytes and sent whole or in part.
std::string CaptureClientHello(const ClientOptions& options) {
  ClientOptions quiet = options;
  quiet.verify = false;
  SSL_CTX* ctx = ClientContext(quiet);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object now owns both buffers, and SSL_free releases them.
  SSL_set_bio(ssl, in, out);
  Configure(ssl, quiet);
  // Writes the hello, then stops because there is no answer to read; that failure is expected, so
  // the result is not checked.
  SSL_connect(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);  // NOLINT(runtime/int)
  // Copied here because data points into the buffer that SSL_free is about to release.
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

std::unique_ptr<TlsClient> TlsClient::Dial(uint16_t port, const ClientOptions& options, std::string* error) {
  const int fd = DialTcp(port);
  if (fd < 0) {
    *error = "connect failed";
    return nullptr;
  }
  return Over(fd, options, error);
}

// Takes over fd: from the moment the client object exists, an early return closes it through the
// destructor. On failure the result is null and *error says why.
std::unique_ptr<TlsClient> TlsClient::Over(int fd, const ClientOptions& options, std::string* error) {
  SSL_CTX* ctx = ClientContext(options);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Configure(ssl, options);
  std::unique_ptr<TlsClient> client(new TlsClient(ctx, ssl, fd));
  // Drops what earlier calls on this thread left queued, so that SslErrors reports this handshake
  // only.
  ERR_clear_error();
  if (!options.early_data.empty()) {
    size_t written = 0;
    // Early data has to be written before SSL_connect, which then completes the handshake begun
    // here. It needs a session that permits it.
    if (SSL_write_early_data(ssl, options.early_data.data(), options.early_data.size(), &written) != 1) {
      *error = "early data: " + SslErrors();
      return nullptr;
    }
  }
  if (SSL_connect(ssl) != 1) {
    *error = SslErrors();
    return nullptr;
  }
  return client;
}

// Sends no close_notify: unless CloseNotify was called, the peer sees just the TCP connection end.
// SSL_set_fd leaves the descriptor to its caller, hence the separate close.
TlsClient::~TlsClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool TlsClient::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, so long data goes in pieces of at most 1 MiB; 2.5 MiB takes
    // three calls.
    const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A single attempt for callers that expect it may fail, so the error queue is cleared afterwards.
bool TlsClient::TryWrite(std::string_view data) {
  const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  ERR_clear_error();
  return n > 0;
}

// A close_notify, a bare end of stream, a reset and a time-out all end the loop alike; the caller
// gets the bytes that came before.
std::string TlsClient::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  return out;
}

std::string TlsClient::Read(size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes beyond n stay for the next read. The
    // result is shorter than n if the stream ends first.
    const int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ERR_clear_error();
  return out;
}

// One SSL_shutdown call sends close_notify without waiting for the peer's, so ReadAll can still
// collect the answer.
void TlsClient::CloseNotify() { SSL_shutdown(ssl_); }

// Ends the TCP stream without a close_notify, unlike CloseNotify; reading still works.
void TlsClient::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void TlsClient::Reset() {
  ResetClose(fd_);
  // Keeps the destructor from closing a descriptor number that may by then belong to something
  // else.
  fd_ = -1;
}

std::string TlsClient::AlpnSelected() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

int DialTcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connect, since on Linux the send time-out also limits how long connect blocks.
  SetTimeouts(fd);
  const sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has left would raise SIGPIPE. send may take
    // only part of the data, hence the loop.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RecvAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string RecvFor(int fd, size_t n, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  while (out.size() < n) {
    // Recomputed on each round, so the limit covers the whole call and a slow trickle of bytes
    // can't extend it. Less than a millisecond left rounds down to 0 and ends the loop.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void ResetClose(int fd) {
  // Lingering for zero seconds makes close discard unsent data and send a reset instead of an
  // orderly end.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;  // the directory's own
}

// Listens on a free loopback port and runs the handler for each connection on its own thread. The
// handler must not close its descriptor; the thread does so once it returns.
TestService::TestService(Handler handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(0);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4096) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      // The short poll lets the loop notice stop_, so destruction waits about 50 ms at most for
      // the acceptor.
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      const int fd = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (fd < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      // Held to the end of the round. The peer is stored before accepted_ grows, so after
      // WaitAccepted(n) succeeds, Peers() has at least n entries.
      std::lock_guard lock(mu_);
      peers_.push_back(std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
      accepted_.fetch_add(1);
      open_.insert(fd);
      threads_.emplace_back([this, fd] {
        handler_(fd);
        std::lock_guard done(mu_);
        // Erasing and closing under one lock keeps the destructor from shutting down a number that
        // has already been closed and reused.
        open_.erase(fd);
        close(fd);
      });
    }
  });
}

TestService::~TestService() {
  stop_.store(true);
  // Joined first, so no new connection or thread can appear while the rest is torn down.
  acceptor_.join();
  close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined after the lock is released: each needs mu_ to finish,
    // so joining under it would deadlock.
    threads.swap(threads_);
    for (const int fd : open_) shutdown(fd, SHUT_RDWR);  // a handler still reading ends now
  }
  for (auto& t : threads) t.join();
}

bool TestService::WaitAccepted(int n) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  while (accepted_.load() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return accepted_.load() >= n;
}

std::vector<std::string> TestService::Peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

TestService::Handler TestService::Echo() {
  return [](int fd) {
    char buf[16384];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  };
}

// The text is captured by value because the handler runs long after this call returns.
TestService::Handler TestService::Banner(std::string banner) {
  return [banner](int fd) {
    if (!SendAll(fd, banner)) return;
    Echo()(fd);
  };
}

// Returns after n bytes, and the service then closes the connection. If the client sent more, the
// unread rest makes Linux answer with a reset.
TestService::Handler TestService::EchoUpTo(size_t n) {
  return [n](int fd) {
    char buf[16384];
    for (size_t done = 0; done < n;) {
      const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - done), 0);
      if (got <= 0 || !SendAll(fd, std::string_view(buf, static_cast<size_t>(got)))) return;
      done += static_cast<size_t>(got);
    }
  };
}

std::string RunCommand(const std::string& command, int seconds, int* status) {
  // The shell parses this line, so in a pipeline the limit applies to the first command only. A
  // command that runs out of time gives status 124.
  const std::string line = "timeout " + std::to_string(seconds) + " " + command;
  FILE* pipe = popen(line.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the command to end and returns its raw wait status.
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

namespace {

// A socket bound to 127.0.0.1 at a free port, never listening (and without SO_REUSEADDR, so no
// other socket can share the port); its port in *port.
int BoundSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Reported before close, which could change errno.
    ADD_FAILURE() << "no free port on 127.0.0.1: " << strerror(errno);
    if (fd >= 0) close(fd);
    *port = 0;
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Connecting to this port is refused, because the socket holding it never listens. Each call keeps
// one more descriptor open, which OpenDescriptors counts.
uint16_t ClosedPort() {
  uint16_t port = 0;
  (void)BoundSocket(&port);  // held open for the life of the process
  return port;
}

// Gives the port back so that the caller can bind it; nothing reserves it after the return.
uint16_t FreePort() {
  uint16_t port = 0;
  const int fd = BoundSocket(&port);
  if (fd >= 0) close(fd);
  return port;
}

LogWatch::LogWatch() {
  // Runs on whichever thread logs, so lines_ and throw_at_ are touched only under mu_.
  SetLogSinkForTesting([this](log::Level level, const macro::ContextPtr& ctx, const std::string& message) {
    std::lock_guard lock(mu_);
    // Stored before the possible throw, so a line that fails on purpose still shows up in Lines().
    lines_.push_back({level, ctx != nullptr ? ctx->GetTraceId() : "", message});
    cv_.notify_all();
    if (!throw_at_.empty() && message.rfind(throw_at_, 0) == 0) {
      // Cleared first, so that just one line throws; an empty prefix means nothing is armed.
      throw_at_.clear();
      throw std::runtime_error("log line failed on purpose");
    }
  });
}

void LogWatch::ThrowOnce(std::string prefix) {
  std::lock_guard lock(mu_);
  throw_at_ = std::move(prefix);
}

// The sink captures this, so it has to be gone before the members it uses are destroyed.
LogWatch::~LogWatch() { SetLogSinkForTesting(nullptr); }

std::vector<LogWatch::Line> LogWatch::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<LogWatch::Line> LogWatch::At(log::Level level) const {
  std::vector<Line> out;
  for (auto& line : Lines()) {
    if (line.level == level) out.push_back(line);
  }
  return out;
}

// Returns the digests logged so far once there are at least n, or fewer after the time-out.
// WaitDigests(0) returns at once, which gives a starting count to compare with later.
std::vector<LogWatch::Line> LogWatch::WaitDigests(size_t n) const {
  std::vector<Line> digests;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(kTimeoutSeconds), [&] {
    // The predicate runs again after each wake-up and scans from the start, so without this it
    // would count digests twice.
    digests.clear();
    for (auto& line : lines_) {
      if (line.text.rfind("digest,", 0) == 0) digests.push_back(line);
    }
    return digests.size() >= n;
  });
  return digests;
}

bool LogWatch::WaitFor(std::string_view text) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(kTimeoutSeconds), [&] {
    for (auto& line : lines_) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

// Empty fields are kept: "digest,a,,b" gives "a", "" and "b", so the positions stay fixed. A line
// without the prefix gives no fields at all.
std::vector<std::string> DigestFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string_view rest = line;
  if (rest.rfind("digest,", 0) != 0) return fields;
  rest.remove_prefix(7);
  for (;;) {
    const size_t comma = rest.find(',');
    // With no comma left, find returns npos and substr takes the whole remainder as the last
    // field.
    fields.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return fields;
}

GatewayOptions TestOptions(std::map<std::string, int64_t, std::less<>> targets) {
  GatewayOptions options;
  options.cert = TestPki().cert;
  options.key = TestPki().rsa_key;
  options.targets = std::move(targets);
  return options;
}

// Returns null, with a test failure recorded, if Start reports an error; callers check for it
// before use.
std::unique_ptr<Gateway> StartGateway(GatewayOptions options, size_t threads) {
  auto gateway = std::make_unique<Gateway>(std::move(options), std::make_shared<Loops>(threads));
  // Port 0 lets the system choose, so tests don't collide; they read the actual port from
  // PortForTesting.
  gateway->ListenForTesting("127.0.0.1", "0");
  if (auto err = gateway->Start(nullptr)) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  return gateway;
}

}  // namespace mesh::boost::testing
