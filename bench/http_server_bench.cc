// The HTTP provider against a plain Boost.Beast server, both on 127.0.0.1 in this process and both
// driven by the same keep-alive load client of our own (Beast, one thread per connection). The
// provider is the one of a node brought up as the program brings it up (everything registered as
// the daemon registers it, isolate mode, every runtime-aware component initialised, the runtime
// hooks started):
//   - a mesh call of the built-in version service on "/mpc/invoke" (JSON) against a plain handler
//     answering the same bytes;
//   - "/stats" against the same plain handler answering "E0000000000";
//   - an upload of 100 MiB to "/mpc/w" with a storage plug-in that discards it, against a plain
//     handler that reads and discards the body, one that reads it into one kept room of its length
//     ("plain+keep") and one that keeps its first 32 MiB in memory and writes the rest to a
//     temporary file, as common servers keep large bodies and as ours does ("plain+spill").
// Each at 1 and 32 connections (the upload at 1). A mesh call writes one digest line, which goes
// out twice (the log file and its console copy: two writes), where the plain server writes none;
// so each case also runs against the plain server writing that same line through our logger
// ("plain+log"), and against ours with lines below warning level off ("ours-nolog"): the gap
// between plain and plain+log is the logger's, the rest is the transport's. Prints p50, p99 and
// requests (or MiB) per second, the processor time of the whole process per answer (servers and
// client) of each and the heap allocations of the whole process per answer (the load client's are
// the same for every server), and its ratios to plain and to plain+log (goals: invoke
// within 1.5x, "/stats" within 1.1x, upload at least 0.8x the throughput of plain+spill, the
// peer that keeps the body as ours must).
//
//   build-bench/bench/http_server_bench [SECONDS] [--loops N] [--rounds N] [--server-cpus LIST]
//                                       [--client-cpus LIST]
//
// SECONDS per run (default 3); --rounds: the runs of each server in each case, taking turns with
// the others (default 3; the run of the median rate is shown); --loops: the event-loop threads of
// both servers (default: those of ours, the processors the process may run on, at most four);
// --server-cpus: the CPUs of both servers (the whole process but the load client), --client-cpus:
// those of the load client's threads (LIST as taskset takes it: "2-4,6"); --case and --server: that case or
// that server alone (for a profiler of the whole process; the ratios then stand against nothing).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "latency.h"
#include "mesh/http/handler.h"
#include "mesh/http/provider.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/filter.h"
#include "mesh/sidecar/register.h"
#include "mesh/tool/pool.h"
#include "mesh/tool/settings.h"
#include "system/node.h"
#include "system/urn_context.h"

// Every heap allocation of the process is counted, so that a case can tell the allocations per
// answer (servers and load client together: the client's are the same for every server).
// Each thread counts in a slot of its own (threads past kSlots share), so that counting adds no
// traffic between processors.
namespace {
constexpr size_t kSlots = 256;
struct alignas(64) Slot {
  std::atomic<uint64_t> count{0};
};
Slot slots[kSlots];
std::atomic<size_t> next_slot{0};
thread_local const size_t my_slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;

uint64_t Allocations() {
  uint64_t sum = 0;
  for (const Slot& slot : slots) sum += slot.count.load(std::memory_order_relaxed);
  return sum;
}

// Out of line, so that the compiler pairs no inlined free with a new.
[[gnu::noinline]] void* Take(size_t size) {
  slots[my_slot].count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void Give(void* p) { std::free(p); }
}  // namespace

void* operator new(size_t size) {
  if (void* p = Take(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A storage plug-in that keeps nothing.
class Discard final : public mesh::http::MimeAccess, public mesh::macro::SPI {
 public:
  std::shared_ptr<mesh::macro::Att> Att() const override {
    auto att = std::make_shared<mesh::macro::Att>();
    att->Name = "bench.discard";
    return att;
  }
  mesh::cause::Result<std::string> Get(const mesh::macro::ContextPtr&, const std::string&) const override {
    return {{}, mesh::cause::NotFoundErrorf("nothing kept")};
  }
  mesh::cause::Error Set(const mesh::macro::ContextPtr&, const std::string&,
                         const std::string&) const override {
    return {};
  }
};

// The plain server: every request answered with the same status, type and body; request bodies
// read and discarded. As many event-loop threads as the provider has; with a digest, each answer
// first writes that digest line through our logger, as a mesh call does.
class Plain {
 public:
  // What the server does with a request body.
  enum class Bodies {
    kDiscard,  // read into one piece and dropped
    kKeep,     // each body of a known length is read into one room of its whole length, kept from
               // one request to the next, as a server that hands the whole body on in memory must
    kSpill,    // the first kSpillAfter bytes kept in memory, the rest written to an unlinked
               // temporary file made for the body, as common servers keep large bodies
  };
  static constexpr size_t kSpillAfter = size_t{32} << 20;

  Plain(unsigned loops, std::optional<mesh::mpc::Digest> digest, Bodies bodies = Bodies::kDiscard)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        digest_(std::move(digest)),
        bodies_(bodies) {
    Accept();
    for (unsigned i = 0; i < loops; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Plain() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  void Answer(std::string type, std::string body) {
    type_ = std::move(type);
    body_ = std::move(body);
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Plain* p, tcp::socket s) : plain(p), stream(std::move(s)) {}
    void Read() {
      parser.emplace();
      parser->body_limit(boost::none);
      bh::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return;
                              self->Body();
                            });
    }
    void Body() {
      if (parser->is_done()) return Write();
      // Beast reads no more than the read buffer has room for (512 bytes at first): room for a
      // whole piece makes each read of a large body one of 64 KiB, as ours are.
      buffer.reserve(sizeof chunk);
      auto& body = parser->get().body();
      if (plain->bodies_ == Bodies::kKeep && parser->content_length()) {
        kept.resize(*parser->content_length());
        body.data = kept.data();
        body.size = kept.size();
      } else {
        body.data = chunk;
        body.size = sizeof chunk;
      }
      bh::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec == bh::error::need_buffer) ec = {};
        if (ec) return;
        if (self->plain->bodies_ == Bodies::kSpill && !self->Spill()) return;
        self->Body();
      });
    }
    // Keeps the bytes that the last read left in the piece: in memory up to kSpillAfter, then in
    // the body's file. False when the file cannot be made or written.
    bool Spill() {
      const size_t got = sizeof chunk - parser->get().body().size;
      size_t at = 0;
      if (kept.size() < kSpillAfter) {
        at = std::min(got, kSpillAfter - kept.size());
        kept.append(chunk, at);
      }
      if (at == got) return true;
      if (spill < 0) spill = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      for (; at < got && spill >= 0;) {
        const ssize_t n = ::write(spill, chunk + at, got - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      return spill >= 0;
    }
    void Write() {
      if (spill >= 0) ::close(spill);
      spill = -1;
      if (plain->bodies_ == Bodies::kSpill) kept.clear();
      if (plain->digest_)
        mesh::mpc::Print(*plain->digest_, mesh::mpc::HTTPTracerContext({}), "P", "E0000000000");
      auto res = std::make_shared<bh::response<bh::string_body>>(bh::status::ok, 11);
      res->set(bh::field::content_type, plain->type_);
      res->body() = plain->body_;
      res->prepare_payload();
      res->keep_alive(parser->get().keep_alive());
      bh::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
        if (!ec) self->Read();
      });
    }
    Plain* plain;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<bh::request_parser<bh::buffer_body>> parser;
    char chunk[64 * 1024];
    std::string kept;
    int spill = -1;  // the file of the body's bytes past kSpillAfter, once there are some
    ~Conn() {
      if (spill >= 0) ::close(spill);
    }
  };
  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<Conn>(this, std::move(s))->Read();
      Accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::string type_ = "text/plain";
  std::string body_;
  const std::optional<mesh::mpc::Digest> digest_;
  const Bodies bodies_;
};

// The CPUs of a list as taskset takes it ("2-4,6"); false when it does not parse.
bool ParseCpus(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    const size_t dash = part.find('-');
    char* rest = nullptr;
    const long lo = std::strtol(part.c_str(), &rest, 10);
    long hi = lo;
    if (dash != std::string::npos) hi = std::strtol(part.c_str() + dash + 1, &rest, 10);
    if (part.empty() || *rest != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (long c = lo; c <= hi; ++c) CPU_SET(c, &set);
    at = end + 1;
  }
  return CPU_COUNT(&set) > 0;
}

// The CPUs of the load client's threads, when given.
std::optional<cpu_set_t> client_cpus;

struct Figures {
  double p50_us = 0, p99_us = 0, per_second = 0;
  double cpu_us = 0;  // processor time of the whole process (servers and client) per answer
  double allocs = 0;  // heap allocations of the whole process per answer
  std::string last_body;
};

// The processor time of the process so far, in microseconds.
double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// conns keep-alive connections sending request (whole bytes) for seconds; per_second counts
// answers, or MiB of request bodies when body_bytes is given.
Figures Load(int port, const std::string& request, int conns, double seconds, size_t body_bytes = 0) {
  std::vector<std::vector<double>> latencies(conns);
  std::vector<std::string> last(conns);
  std::atomic<int64_t> answers{0};
  const double cpu_before = CpuMicros();
  const uint64_t allocs_before = Allocations();
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      if (client_cpus) pthread_setaffinity_np(pthread_self(), sizeof *client_cpus, &*client_cpus);
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
      socket.set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      do {
        const auto start = Clock::now();
        asio::write(socket, asio::buffer(request));
        bh::response<bh::string_body> res;
        beast::error_code ec;
        bh::read(socket, buffer, res, ec);
        if (ec) {
          std::fprintf(stderr, "read: %s\n", ec.message().c_str());
          return;
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        answers.fetch_add(1);
        if (res.result_int() != 200)
          std::fprintf(stderr, "status %u: %s\n", res.result_int(), res.body().c_str());
        last[c] = std::move(res.body());
      } while (Clock::now() < deadline);
    });
  }
  const auto began = Clock::now();
  for (auto& t : threads) t.join();
  const double cpu = CpuMicros() - cpu_before;
  const uint64_t allocs = Allocations() - allocs_before;
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  const mesh::bench::Percentiles p = mesh::bench::PercentilesOf(latencies);
  Figures f;
  if (p.count == 0) return f;
  f.p50_us = p.p50_us;
  f.p99_us = p.p99_us;
  f.cpu_us = answers.load() ? cpu / static_cast<double>(answers.load()) : 0;
  f.allocs = answers.load() ? static_cast<double>(allocs) / static_cast<double>(answers.load()) : 0;
  f.per_second =
      body_bytes ? static_cast<double>(answers.load()) * static_cast<double>(body_bytes) / took / (1 << 20)
                 : static_cast<double>(answers.load()) / took;
  f.last_body = last[0];
  return f;
}

std::string Post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Where the figures go: the standard output as the program got it. The log's console copy goes to
// /dev/null instead (its file, MESH_LOG, still gets every line), so that it neither drowns the
// figures nor costs what a terminal costs.
FILE* figures = stdout;

// One server's figures in a case, with its ratios to plain and to plain+log.
void Row(const char* name, int conns, const char* server, const Figures& f, const Figures& plain,
         const Figures& logged, bool throughput) {
  std::fprintf(
      figures,
      "%-7s %3d %-10s | p50 %9.1f us p99 %9.1f us %9.1f %s cpu %8.1f us allocs %6.1f | /plain p50 x%.2f "
      "p99 x%.2f rate x%.2f cpu x%.2f | /plain+log rate x%.2f\n",
      name, conns, server, f.p50_us, f.p99_us, f.per_second, throughput ? "MiB/s" : "req/s", f.cpu_us,
      f.allocs, f.p50_us / plain.p50_us, f.p99_us / plain.p99_us, f.per_second / plain.per_second,
      f.cpu_us / plain.cpu_us, f.per_second / logged.per_second);
  std::fflush(figures);
}

// The servers of a case, one after the other; kept (plain+keep) and spilled (plain+spill) only
// where they are given.
struct Servers {
  int ours = 0, plain = 0, logged = 0, kept = 0, spilled = 0;
};
// The case and the server that --case and --server keep to (empty: every one), so that a
// profiler of the whole process sees one of them alone.
std::string only_case, only_server;

// The rounds of each case (--rounds): the servers take turns, once each per round, so that a
// slower spell of the machine falls on all of them; each server's figures are those of its
// round of the median rate.
int rounds = 3;

void Case(const char* name, int conns, const Servers& ports, const std::string& request, double seconds,
          size_t body_bytes = 0) {
  if (!only_case.empty() && only_case != name) return;
  auto run = [&](const char* server, int port) {
    if (!only_server.empty() && only_server != server) return Figures{};
    // One untimed answer on each connection first: what a server keeps between requests (rooms,
    // buffers, pages faulted in once) is then in place, as on a server that has been running.
    (void)Load(port, request, conns, 0, body_bytes);
    return Load(port, request, conns, seconds, body_bytes);
  };
  // The servers in the order they take their turns; ours-nolog is ours with info lines off.
  struct Turn {
    const char* server;
    int port;
    mesh::log::Level level;
    std::vector<Figures> runs;
  };
  std::vector<Turn> turns = {{"plain", ports.plain, mesh::log::Level::kInfo, {}},
                             {"plain+log", ports.logged, mesh::log::Level::kInfo, {}},
                             {"ours", ports.ours, mesh::log::Level::kInfo, {}},
                             {"ours-nolog", ports.ours, mesh::log::Level::kWarn, {}}};
  if (ports.kept) turns.push_back({"plain+keep", ports.kept, mesh::log::Level::kInfo, {}});
  if (ports.spilled) turns.push_back({"plain+spill", ports.spilled, mesh::log::Level::kInfo, {}});
  for (int r = 0; r < rounds; ++r) {
    for (Turn& t : turns) {
      mesh::log::SetLevel(t.level);
      t.runs.push_back(run(t.server, t.port));
    }
    mesh::log::SetLevel(mesh::log::Level::kInfo);
  }
  // Each server's round of the median rate.
  for (Turn& t : turns)
    std::sort(t.runs.begin(), t.runs.end(),
              [](const Figures& a, const Figures& b) { return a.per_second < b.per_second; });
  auto median = [](const Turn& t) { return t.runs[t.runs.size() / 2]; };
  const Figures plain = median(turns[0]);
  const Figures logged = median(turns[1]);
  const bool throughput = body_bytes != 0;
  for (const Turn& t : turns)
    if (only_server.empty() || only_server == t.server)
      Row(name, conns, t.server, median(t), plain, logged, throughput);
  if (ports.spilled && only_server.empty()) {
    std::fprintf(figures, "%-7s %3d ours against plain+spill: rate x%.2f cpu x%.2f\n", name, conns,
                 median(turns[2]).per_second / median(turns.back()).per_second,
                 median(turns[2]).cpu_us / median(turns.back()).cpu_us);
    std::fflush(figures);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mesh;
  double seconds = 3;
  unsigned loops = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    cpu_set_t set;
    if (arg == "--loops" && valued) {
      loops = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--rounds" && valued && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--server-cpus" && valued && ParseCpus(argv[++i], set)) {
      // Before any thread starts, so that every thread of the servers keeps to them.
      if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        return 2;
      }
    } else if (arg == "--client-cpus" && valued && ParseCpus(argv[++i], set)) {
      client_cpus = set;
    } else if (arg == "--case" && valued) {
      only_case = argv[++i];
    } else if (arg == "--server" && valued) {
      only_server = argv[++i];
    } else if (arg[0] != '-' && std::atof(arg.c_str()) > 0) {
      seconds = std::atof(arg.c_str());
    } else {
      std::fprintf(stderr,
                   "usage: %s [SECONDS] [--loops N] [--rounds N] [--server-cpus LIST] [--client-cpus LIST]\n",
                   argv[0]);
      return 2;
    }
  }
  if (loops == 0) loops = static_cast<unsigned>(std::min<size_t>(4, tool::Processors()));
  ::setenv("MESH_HTTP_LOOPS", std::to_string(loops).c_str(), 1);
  ::setenv("MESH_MODE", "524298", 1);  // Isolate with the default Failfast and JsonLogFormat
  std::fflush(stdout);
  figures = ::fdopen(::dup(STDOUT_FILENO), "w");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!figures || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    std::perror("standard output");
    return 1;
  }
  ::close(null);
  sidecar::RegisterAll();
  // The discarding storage, bound by the HTTP transport's Init as the default one.
  macro::Replacement r = macro::Load<http::MimeAccess>().ReplaceForTest(
      macro::Load<http::MimeAccess>().Name(), std::make_shared<Discard>());
  system::testing::ServedNode<http::HttpProvider> node;
  if (cause::Error err = node.Up("http")) {
    std::fprintf(stderr, "node: %s\n", err.Text().c_str());
    return 1;
  }
  const int port = node.provider->Port();
  Plain plain(loops, std::nullopt);

  const std::string invoke = Post("/mpc/invoke",
                                  "mesh-urn: " + system::testing::UrnOf(tool::Name() + ".builtin.version") +
                                      "\r\nContent-Type: application/json\r\n",
                                  "{}");
  Figures probe = Load(port, invoke, 1, 0.01);
  if (probe.last_body.find("\"E0000000000\"") == std::string::npos) {
    std::fprintf(stderr, "the version service did not answer: %s\n", probe.last_body.c_str());
    return 1;
  }
  // The digest line of the version call, as the provider's chain writes it.
  mpc::Digest digest;
  digest.Mode = "1";
  digest.CIP = "127.0.0.1";
  digest.CHost = "vm";
  digest.PII = "JG0000000000000000";
  digest.CII = "QV0000000000000";
  digest.URN = system::testing::UrnOf(tool::Name() + ".builtin.version");
  Plain logged(loops, digest);
  const Servers ports{port, plain.Port(), logged.Port()};
  std::fprintf(figures,
               "%u event loops each; a mesh call writes one digest line, twice (log file and console copy), "
               "plain none, plain+log the same line through our logger\n",
               loops);
  plain.Answer("application/json", probe.last_body);
  logged.Answer("application/json", probe.last_body);
  for (int conns : {1, 32}) Case("invoke", conns, ports, invoke, seconds);
  const std::string stats = "GET /stats HTTP/1.1\r\nHost: bench\r\n\r\n";
  plain.Answer("text/plain; charset=utf-8", "E0000000000");
  logged.Answer("text/plain; charset=utf-8", "E0000000000");
  for (int conns : {1, 32}) Case("stats", conns, ports, stats, seconds);
  const size_t size = size_t{100} << 20;
  std::string file(size, 'x');
  const std::string boundary = "benchboundary";
  std::string form = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n" +
                     "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
  file.clear();
  const std::string upload =
      Post("/mpc/w", "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", form);
  form.clear();
  plain.Answer("application/json", "/mpc/urn/key");
  logged.Answer("application/json", "/mpc/urn/key");
  Plain kept(loops, std::nullopt, Plain::Bodies::kKeep);
  kept.Answer("application/json", "/mpc/urn/key");
  Plain spilled(loops, std::nullopt, Plain::Bodies::kSpill);
  spilled.Answer("application/json", "/mpc/urn/key");
  Servers with_kept = ports;
  with_kept.kept = kept.Port();
  with_kept.spilled = spilled.Port();
  Case("upload", 1, with_kept, upload, seconds, size);
  (void)node.Down();
  return 0;
}
