// Test support for the tunnel: a test PKI, a blocking TLS client, small TCP services on
// 127.0.0.1 and a watcher of the tunnel's log lines.
//
// Every socket here talks to 127.0.0.1 only and every blocking read of a client is bounded (30 s),
// so a test that goes wrong fails instead of hanging; a service's connections end with the service.
//
// Thread-safe: TestPki and LogWatch may be used from any thread; a TlsClient belongs to one.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mesh/boost/gateway.h"
#include "mesh/log/log.h"

namespace mesh::boost::testing {

// A CA and a gateway certificate for "*.node.inst.mesh.test" and "*.zuvado.node.inst.mesh.test",
// made once per test process in a temporary directory that is removed at exit.
struct Pki {
  std::string dir;
  std::string ca;         // CA certificate (PEM file)
  std::string cert;       // gateway certificate (PEM file)
  std::string rsa_key;    // its key, PKCS #1 ("BEGIN RSA PRIVATE KEY")
  std::string pkcs8_key;  // the same key, PKCS #8
  std::string ec_cert;    // a second gateway certificate with an EC key
  std::string ec_key;     // its key, SEC 1 ("BEGIN EC PRIVATE KEY")
  std::string other_key;  // an RSA key that belongs to no certificate here
};
const Pki& TestPki();

// The content of a file.
std::string ReadFile(const std::string& path);
// Runs a shell command; its exit status.
int Shell(const std::string& command);

struct ClientOptions {
  std::string server_name;         // empty: no server_name extension
  bool verify = true;              // verify the gateway against the test CA (and the name when given)
  int min_version = 0;             // e.g. TLS1_VERSION (then at security level 0)
  int max_version = 0;             // e.g. TLS1_2_VERSION
  std::string ciphers;             // TLS 1.2 cipher list
  std::string alpn;                // ALPN list in wire form
  SSL_SESSION* session = nullptr;  // a session to offer (the caller keeps its reference)
  std::string early_data;          // sent as TLS 1.3 early data with session, before the handshake
};

// Options with a server name (and an ALPN list), verifying against the test CA.
ClientOptions Named(std::string server_name, std::string alpn = "");

// The first flight of an OpenSSL client with these options: the bytes of its ClientHello record.
std::string CaptureClientHello(const ClientOptions& options);

// A blocking TLS client.
class TlsClient {
 public:
  // Connects to 127.0.0.1:port and completes the handshake; null (and the reason) on failure.
  static std::unique_ptr<TlsClient> Dial(uint16_t port, const ClientOptions& options, std::string* error);
  // Completes a handshake over a connected socket (which the client then owns).
  static std::unique_ptr<TlsClient> Over(int fd, const ClientOptions& options, std::string* error);
  ~TlsClient();

  bool WriteAll(std::string_view data);
  // One write of all of data: true once it has gone; false when a non-blocking socket is full (call
  // again with the same data) or the write failed.
  bool TryWrite(std::string_view data);
  // Reads until the gateway ends the stream (close_notify or TCP end) or 30 s pass.
  std::string ReadAll();
  // Reads exactly n bytes (fewer when the stream ends first).
  std::string Read(size_t n);
  // Sends close_notify and keeps reading possible.
  void CloseNotify();
  // Ends the TCP write side without close_notify.
  void ShutdownWrite();
  // Closes with a TCP reset.
  void Reset();
  std::string AlpnSelected() const;
  int Fd() const { return fd_; }
  // The client's TLS connection, for what the calls above do not do.
  SSL* Ssl() const { return ssl_; }

 private:
  TlsClient(SSL_CTX* ctx, SSL* ssl, int fd) : ctx_(ctx), ssl_(ssl), fd_(fd) {}
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
};

// Plain sockets to 127.0.0.1, with 30 s receive time-outs.
int DialTcp(uint16_t port);
bool SendAll(int fd, std::string_view data);
// Reads until the peer ends the stream, or 30 s pass.
std::string RecvAll(int fd);
// Reads up to n bytes, waiting at most timeout_ms for them; fewer when that passes.
std::string RecvFor(int fd, size_t n, int timeout_ms);
// Closes with a TCP reset.
void ResetClose(int fd);
// The descriptors this process has open.
int OpenDescriptors();

// A TCP service on 127.0.0.1 with a free port; one thread per connection runs handler(fd), after
// which the connection is closed.
class TestService {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TestService(Handler handler);
  ~TestService();
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Waits up to 30 s until n connections have been accepted; whether they were.
  bool WaitAccepted(int n) const;
  // The peer addresses of its connections, in order.
  std::vector<std::string> Peers() const;

  // Echoes until the peer ends its stream.
  static Handler Echo();
  // Sends banner first, then echoes.
  static Handler Banner(std::string banner);
  // Echoes n bytes, then closes.
  static Handler EchoUpTo(size_t n);

 private:
  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Runs a shell command under `timeout`; its standard output, and its exit status in *status.
std::string RunCommand(const std::string& command, int seconds, int* status);

// A port on 127.0.0.1 where nothing listens, for a dial that must be refused: a socket of this
// process holds it bound without listening until the process ends, so nothing else can take it.
uint16_t ClosedPort();
// A port on 127.0.0.1 that was free a moment ago, for a server of another program to listen on.
uint16_t FreePort();

// Collects the tunnel's log lines while it lives.
class LogWatch {
 public:
  struct Line {
    log::Level level;
    std::string trace;
    std::string text;
  };
  LogWatch();
  ~LogWatch();
  std::vector<Line> Lines() const;
  // Lines at exactly this level.
  std::vector<Line> At(log::Level level) const;
  // Waits up to 30 s until n digest lines have been written; the digest lines so far.
  std::vector<Line> WaitDigests(size_t n) const;
  // Waits up to 30 s until a line contains text.
  bool WaitFor(std::string_view text) const;
  // The next line that begins with prefix throws std::runtime_error("log line failed on purpose")
  // once it has been collected, as a failing log would.
  void ThrowOnce(std::string prefix);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
  std::string throw_at_;
};

// The fields of a digest line: X, Y, CX, CY, elapsed, S2C, C2S, YN, SNI.
std::vector<std::string> DigestFields(const std::string& line);

// The gateway's options for the test PKI (RSA key) and these targets.
GatewayOptions TestOptions(std::map<std::string, int64_t, std::less<>> targets);

// A gateway listening on 127.0.0.1 at a free port.
std::unique_ptr<Gateway> StartGateway(GatewayOptions options, size_t threads = 2);

}  // namespace mesh::boost::testing
