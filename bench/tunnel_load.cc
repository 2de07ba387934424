// The load client of the tunnel benchmark, and the local services every tunnel reaches.
//
//   tunnel_load serve SINK_PORT ECHO_PORT THREADS
//     A sink (reads until the end of the stream, then answers the byte count in decimal) and an
//     echo (sends back what it reads until the end of the stream) on 127.0.0.1.
//   tunnel_load compare SECONDS ROUNDS FIGURES|- NAME:PORT:PID...|NAME:SINK_PORT,ECHO_PORT:PID...
//     Measures each system through its TLS port (or, for a system given two ports, through its
//     plain-TCP ports for the sink and the echo: an outbound leg that carries the TLS itself): the memory of
//     the process tree PID with 1000 idle tunnels, then in ROUNDS rounds, the systems taking turns, bulk
//     throughput of one connection and of 32, new TLS connections per second with a 1 KiB echo each and the
//     latency of a 64-byte echo (p50, p99), SECONDS each; with the connection rate, the processor time
//     of the process tree PID per connection and how busy the load client's processors were. Every connection
//     is TLS 1.3 with TLS_AES_128_GCM_SHA256 and sends a server name whose fifth label from the end names the
//     service: sink.node.inst.mesh.test or echo.node.inst.mesh.test. Prints one line
//     "RESULT NAME FIGURE VALUE" per figure (the median of the rounds). FIGURES picks some of
//     idle,bulk1,bulk32,conn,resume,latency ("-" for all).
//   tunnel_load burst PORT PID TUNNELS SECONDS_AFTER
//     The memory (PSS) of the process tree PID before a burst of TUNNELS echo tunnels open at once,
//     with them open, and each second for SECONDS_AFTER seconds after they have all closed.
//
// Thread-safe: each measuring thread has its own connections; results are joined after the
// threads end.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = ::boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// ---- The local services.

asio::awaitable<void> Sink(tcp::socket socket) {
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) break;
  }
  const std::string answer = std::to_string(total);
  co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Echo(tcp::socket socket) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
}

template <class Service>
asio::awaitable<void> Listen(uint16_t port, Service service) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(executor, service(std::move(socket)), asio::detached);
  }
}

int Serve(uint16_t sink, uint16_t echo, int threads) {
  asio::io_context io;
  asio::co_spawn(io, Listen(sink, Sink), asio::detached);
  asio::co_spawn(io, Listen(echo, Echo), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- The client.

constexpr const char* kSink = "sink.node.inst.mesh.test";
constexpr const char* kEcho = "echo.node.inst.mesh.test";

SSL_CTX* ClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// A connection to a system: TLS, or plain TCP (ssl null) for an outbound leg.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
  int Send(const char* data, size_t n) {
    if (ssl != nullptr) return SSL_write(ssl, data, static_cast<int>(n));
    return static_cast<int>(send(fd, data, n, MSG_NOSIGNAL));
  }
  int Recv(char* out, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, out, static_cast<int>(n));
    return static_cast<int>(recv(fd, out, n, 0));
  }
  bool Write(const char* data, size_t n) {
    while (n > 0) {
      const int w = Send(data, n);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Read(char* out, size_t n) {
    while (n > 0) {
      const int r = Recv(out, n);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Ends the write side: close_notify, or the TCP half-close.
  void Shutdown() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
    } else {
      shutdown(fd, SHUT_WR);
    }
  }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const int r = Recv(buf, sizeof buf);
      if (r <= 0) return out;
      out.append(buf, static_cast<size_t>(r));
    }
  }
};

std::unique_ptr<Conn> DialPort(SSL_CTX* ctx, uint16_t port, const char* name, SSL_SESSION* offer = nullptr) {
  auto conn = std::make_unique<Conn>();
  conn->fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(conn->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  if (ctx == nullptr) return conn;
  conn->ssl = SSL_new(ctx);
  SSL_set_fd(conn->ssl, conn->fd);
  SSL_set_tlsext_host_name(conn->ssl, name);
  if (offer != nullptr) SSL_set_session(conn->ssl, offer);
  if (SSL_connect(conn->ssl) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return conn;
}

struct System {
  std::string name;
  uint16_t port = 0;       // the TLS port; 0 for a plain system
  uint16_t sink_port = 0;  // a plain system's ports for the sink and the echo
  uint16_t echo_port = 0;
  int pid = 0;
};

// A connection to the service named: TLS with that server name, or plain TCP to its own port.
// offer: a session to resume (TLS only).
std::unique_ptr<Conn> Dial(SSL_CTX* ctx, const System& system, const char* name,
                           SSL_SESSION* offer = nullptr) {
  if (system.port != 0) return DialPort(ctx, system.port, name, offer);
  return DialPort(nullptr, name == kSink ? system.sink_port : system.echo_port, name);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Result(const std::string& system, const char* figure, double value) {
  std::printf("RESULT %s %s %.3f\n", system.c_str(), figure, value);
  std::fflush(stdout);
}

// Bytes per second that the sink received over n connections writing for seconds.
double Bulk(SSL_CTX* ctx, const System& system, int n, double seconds) {
  std::vector<uint64_t> received(n, 0);
  std::barrier start(n + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto conn = Dial(ctx, system, kSink);
      start.arrive_and_wait();
      if (!conn) return;
      std::vector<char> buf(256 * 1024, 'x');
      const auto until =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      while (Clock::now() < until) {
        if (!conn->Write(buf.data(), buf.size())) return;
      }
      conn->Shutdown();
      received[i] = std::strtoull(conn->ReadAll().c_str(), nullptr, 10);
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  for (auto& t : threads) t.join();
  const double elapsed = Seconds(Clock::now() - began);
  uint64_t total = 0;
  for (auto r : received) total += r;
  return static_cast<double>(total) / elapsed;
}

// The threads that connect in turn for the connection figure (TUNNEL_CONNECT_THREADS, default 32).
int ConnectThreads() {
  const char* n = std::getenv("TUNNEL_CONNECT_THREADS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 32;
}

// New connections per second, each with one 1 KiB echo, from threads connecting in turn. With
// resume, each thread offers the session of its last connection (taken after the echo, when a TLS
// 1.3 server's tickets have arrived).
double ConnectionRate(SSL_CTX* ctx, const System& system, int threads_n, double seconds, bool resume,
                      uint64_t* made, uint64_t* failures) {
  std::atomic<uint64_t> done{0}, failed{0};
  const auto began = Clock::now();
  const auto until =
      began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < threads_n; ++i) {
    threads.emplace_back([&] {
      char out[1024], in[1024];
      std::memset(out, 'e', sizeof out);
      SSL_SESSION* last = nullptr;
      while (Clock::now() < until) {
        auto conn = Dial(ctx, system, kEcho, last);
        if (!conn || !conn->Write(out, sizeof out) || !conn->Read(in, sizeof in) ||
            std::memcmp(in, out, sizeof in) != 0) {
          failed.fetch_add(1);
          continue;
        }
        if (resume && conn->ssl != nullptr) {
          SSL_SESSION_free(last);
          last = SSL_get1_session(conn->ssl);
        }
        conn->Shutdown();
        done.fetch_add(1);
      }
      SSL_SESSION_free(last);
    });
  }
  for (auto& t : threads) t.join();
  *made = done.load();
  *failures = failed.load();
  return static_cast<double>(done.load()) / Seconds(Clock::now() - began);
}

// Round trips of a 64-byte echo on one connection: p50 and p99 in microseconds.
bool Latency(SSL_CTX* ctx, const System& system, double seconds, double* p50, double* p99) {
  auto conn = Dial(ctx, system, kEcho);
  if (!conn) return false;
  char out[64], in[64];
  std::memset(out, 'l', sizeof out);
  std::vector<double> samples;
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; Clock::now() < until && i < 1000000; ++i) {
    const auto t0 = Clock::now();
    if (!conn->Write(out, sizeof out) || !conn->Read(in, sizeof in)) return false;
    if (i >= 100) samples.push_back(Seconds(Clock::now() - t0) * 1e6);  // after a warm-up
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return false;
  *p50 = samples[samples.size() / 2];
  *p99 = samples[samples.size() * 99 / 100];
  return true;
}

// The fields of /proc/PID/stat after the command name, from the state on; empty when pid is gone.
std::istringstream StatFields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close_paren = line.rfind(')');
  return std::istringstream(close_paren == std::string::npos ? "" : line.substr(close_paren + 2));
}

// root and every process below it.
std::vector<int> Tree(int root) {
  std::vector<int> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::istringstream rest = StatFields(pid);
      char state;
      int ppid = 0;
      if (rest >> state >> ppid && ppid == tree[i]) tree.push_back(pid);
    }
    closedir(proc);
  }
  return tree;
}

// The proportional set size (kB) of pid and every process below it.
uint64_t TreePss(int root) {
  uint64_t total = 0;
  for (const int pid : Tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) total += std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  return total;
}

// The processor time (user and system, in clock ticks) of pid and every process below it, all their
// threads included.
uint64_t TreeTicks(int root) {
  uint64_t total = 0;
  for (const int pid : Tree(root)) {
    std::istringstream rest = StatFields(pid);
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;  // state .. cmajflt
    uint64_t utime = 0, stime = 0;
    if (rest >> utime >> stime) total += utime + stime;
  }
  return total;
}

// The busy and total clock ticks, so far, of the processors this process may run on.
std::pair<uint64_t, uint64_t> OwnCpuTicks() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof mine, &mine);
  uint64_t busy = 0, total = 0;
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    if (!CPU_ISSET(std::atoi(line.c_str() + 3), &mine)) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    uint64_t value = 0;
    for (int i = 0; fields >> value; ++i) {
      total += value;
      if (i != 3 && i != 4) busy += value;  // all but idle and iowait
    }
  }
  return {busy, total};
}

// Memory with 1000 idle tunnels, each of which carried one byte: PSS of the process tree with them
// open, and per tunnel above the tree's PSS before.
bool IdleMemory(SSL_CTX* ctx, const System& system) {
  auto warm = Dial(ctx, system, kEcho);
  char b = 'w';
  if (!warm || !warm->Write(&b, 1) || !warm->Read(&b, 1)) {
    std::fprintf(stderr, "%s: no tunnel through port %u\n", system.name.c_str(),
                 system.port + system.echo_port);
    return false;
  }
  warm.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t base = TreePss(system.pid);
  std::vector<std::unique_ptr<Conn>> idle(1000);
  std::vector<std::thread> openers;
  std::atomic<int> open{0};
  for (int t = 0; t < 8; ++t) {
    openers.emplace_back([&, t] {
      for (size_t i = t; i < idle.size(); i += 8) {
        auto conn = Dial(ctx, system, kEcho);
        char c = 'i';
        if (conn && conn->Write(&c, 1) && conn->Read(&c, 1)) {
          idle[i] = std::move(conn);
          open.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const uint64_t loaded = TreePss(system.pid);
  Result(system.name, "idle_tunnels_open", open.load());
  Result(system.name, "idle_pss_mib", static_cast<double>(loaded) / 1024.0);
  Result(system.name, "idle_kib_per_tunnel",
         static_cast<double>(loaded - std::min(loaded, base)) / open.load());
  return true;
}

// Memory given back after a burst: the PSS of the process tree PID with one tunnel's worth of
// warm-up, with n tunnels open at once (each carried one byte; 32 threads open them), and each
// second for `after` seconds once every one of them has closed.
int Burst(uint16_t port, int pid, int n, int after) {
  SSL_CTX* ctx = ClientContext();
  System system;
  system.name = "mesh";
  system.port = port;
  system.pid = pid;
  auto warm = DialPort(ctx, port, kEcho);
  char b = 'w';
  if (!warm || !warm->Write(&b, 1) || !warm->Read(&b, 1)) {
    std::fprintf(stderr, "no tunnel through port %u\n", port);
    return 1;
  }
  warm.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Result(system.name, "pss_before_mib", static_cast<double>(TreePss(pid)) / 1024.0);
  std::vector<std::unique_ptr<Conn>> open(static_cast<size_t>(n));
  std::atomic<int> opened{0};
  std::vector<std::thread> openers;
  constexpr int kOpeners = 32;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      for (size_t i = t; i < open.size(); i += kOpeners) {
        auto conn = DialPort(ctx, port, kEcho);
        char c = 'b';
        if (conn && conn->Write(&c, 1) && conn->Read(&c, 1)) {
          open[i] = std::move(conn);
          opened.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  Result(system.name, "tunnels_open", opened.load());
  Result(system.name, "pss_open_mib", static_cast<double>(TreePss(pid)) / 1024.0);
  open.clear();
  for (int s = 1; s <= after; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Result(system.name, ("pss_after_" + std::to_string(s) + "s_mib").c_str(),
           static_cast<double>(TreePss(pid)) / 1024.0);
  }
  SSL_CTX_free(ctx);
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Every system's memory first (each still fresh), then rounds of every figure for every system in
// turn, the first system moving on by one each round, so that a change in the machine's load
// falls on every system alike. Each figure is the median of its rounds.
int Compare(const std::vector<System>& systems, double seconds, int rounds, const std::string& only) {
  auto wanted = [&](std::string_view figure) {
    if (only.empty()) return true;
    for (size_t at = 0;;) {
      const size_t comma = only.find(',', at);
      if (std::string_view(only).substr(at, comma - at) == figure) return true;
      if (comma == std::string::npos) return false;
      at = comma + 1;
    }
  };
  SSL_CTX* ctx = ClientContext();
  if (wanted("idle")) {
    for (const auto& system : systems) {
      if (!IdleMemory(ctx, system)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  const char* figures[] = {
      "bulk1_mib_s",          "bulk32_mib_s",           "conn_per_s",     "conn_cpu_ms",
      "conn_client_cpu_ms",   "conn_client_busy_pct",   "resume_per_s",   "resume_cpu_ms",
      "resume_client_cpu_ms", "resume_client_busy_pct", "latency_p50_us", "latency_p99_us"};
  std::map<std::string, std::map<std::string, std::vector<double>>> samples;  // figure -> system -> values
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < systems.size(); ++k) {
      const System& system = systems[(k + static_cast<size_t>(round)) % systems.size()];
      auto& mine = samples;
      if (wanted("bulk1"))
        mine["bulk1_mib_s"][system.name].push_back(Bulk(ctx, system, 1, seconds) / (1 << 20));
      if (wanted("bulk32"))
        mine["bulk32_mib_s"][system.name].push_back(Bulk(ctx, system, 32, seconds) / (1 << 20));
      // Beside the rate: the system's processor time per connection, which does not depend on
      // whether the system or the load client runs out of processor first, and how busy the load
      // client's processors were (near 100%, the rate is the load client's limit). "conn" makes a
      // full handshake every time, "resume" offers each thread's last session.
      for (const bool resume : {false, true}) {
        const std::string figure = resume ? "resume" : "conn";
        if (!wanted(figure)) continue;
        uint64_t made = 0, failures = 0;
        const uint64_t ticks = TreeTicks(system.pid);
        const auto [busy, total] = OwnCpuTicks();
        mine[figure + "_per_s"][system.name].push_back(
            ConnectionRate(ctx, system, ConnectThreads(), seconds, resume, &made, &failures));
        const auto [busy_after, total_after] = OwnCpuTicks();
        const double ms_per_tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        if (made > 0) {
          mine[figure + "_cpu_ms"][system.name].push_back(static_cast<double>(TreeTicks(system.pid) - ticks) *
                                                          ms_per_tick / static_cast<double>(made));
          mine[figure + "_client_cpu_ms"][system.name].push_back(static_cast<double>(busy_after - busy) *
                                                                 ms_per_tick / static_cast<double>(made));
        }
        if (total_after > total) {
          mine[figure + "_client_busy_pct"][system.name].push_back(
              100.0 * static_cast<double>(busy_after - busy) / static_cast<double>(total_after - total));
        }
        if (failures > 0) Result(system.name, (figure + "_failures").c_str(), static_cast<double>(failures));
      }
      double p50 = 0, p99 = 0;
      if (wanted("latency") && Latency(ctx, system, seconds, &p50, &p99)) {
        mine["latency_p50_us"][system.name].push_back(p50);
        mine["latency_p99_us"][system.name].push_back(p99);
      }
    }
  }
  for (const char* figure : figures) {
    for (const auto& system : systems) {
      auto& values = samples[figure][system.name];
      if (!values.empty()) Result(system.name, figure, Median(values));
    }
  }
  SSL_CTX_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return Serve(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "burst" && argc == 6) {
    return Burst(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                 std::atoi(argv[5]));
  }
  if (mode == "compare" && argc >= 6) {
    std::vector<System> systems;
    for (int i = 5; i < argc; ++i) {
      System system;
      std::string arg = argv[i];
      const size_t a = arg.find(':'), b = arg.rfind(':');
      if (a == std::string::npos || a == b) continue;
      system.name = arg.substr(0, a);
      const std::string ports = arg.substr(a + 1, b - a - 1);
      const size_t comma = ports.find(',');
      if (comma == std::string::npos) {
        system.port = static_cast<uint16_t>(std::atoi(ports.c_str()));
      } else {
        system.sink_port = static_cast<uint16_t>(std::atoi(ports.c_str()));
        system.echo_port = static_cast<uint16_t>(std::atoi(ports.c_str() + comma + 1));
      }
      system.pid = std::atoi(arg.c_str() + b + 1);
      systems.push_back(system);
    }
    const char* only = std::getenv("TUNNEL_FIGURES");
    return Compare(systems, std::atof(argv[2]), std::atoi(argv[3]),
                   only != nullptr     ? only
                   : argv[4][0] == '-' ? ""
                                       : argv[4]);
  }
  std::fprintf(
      stderr,
      "usage: tunnel_load serve SINK_PORT ECHO_PORT THREADS\n"
      "       tunnel_load compare SECONDS ROUNDS FIGURES|- NAME:PORT:PID|NAME:SINK_PORT,ECHO_PORT:PID...\n"
      "       tunnel_load burst PORT PID TUNNELS SECONDS_AFTER\n");
  return 2;
}
