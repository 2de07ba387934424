// The diagnostics pages of this process.
#include "mesh/http/debug.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "mesh/cause/strings.h"
#include "mesh/http/request.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"
#include "mesh/sys/process.h"

namespace mesh::http {
namespace {

namespace bh = ::boost::beast::http;

// The most threads the thread page lists, and the most addresses one symbol lookup takes.
constexpr size_t kMaxThreads = 4096;
constexpr size_t kMaxSymbols = 1024;
// How long a client refused a profile keeps its turn once the profile it waited for has ended.
constexpr auto kProfileTurnHold = std::chrono::seconds(10);

// One row of the index page. The name doubles as the link target, so it must equal the last
// segment of the path that RouteDebug registers for the page.
struct Page {
  const char* name;
  const char* about;
};
// Index copies these texts into HTML unescaped, so a new entry must hold no "<" or "&", and its
// name no quote.
constexpr Page kPages[] = {
    {"cmdline", "The command line of this process, its arguments separated by NUL bytes."},
    {"heap", "The heap statistics of the C library's allocator."},
    {"symbol",
     "The symbols of program addresses: GET tells how many are known, POST looks up \"0x...\" "
     "addresses separated by \"+\"."},
    {"threadcreate", "How many threads this process runs."},
    {"threads", "The threads of this process: identifier, name and state."},
    {"profile",
     "A processor profile of this process over the seconds that \"seconds\" gives (30 by default), in the "
     "format of gperftools' pprof: one at a time, and not twice in a row to one client while another waits."},
    {"trace", "Not available: this process has no execution tracer (501)."},
    {"allocs", "Not available: this process does not sample allocations (501)."},
    {"block", "Not available: this process does not profile blocking (501)."},
    {"mutex", "Not available: this process does not profile lock contention (501)."},
};

// Sends body as a complete 200 answer. The headers are set before WriteHeader, and "nosniff" keeps
// a browser from reading process data, such as an argument holding markup, as HTML.
void PlainText(ResponseWriter& w, const std::string& body) {
  w.Header().set(bh::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Index(ResponseWriter& w, const Request&, const Params&) {
  std::string body =
      "<html>\n<head>\n<title>/debug/</title>\n</head>\n<body>\n/debug/<br>\n<p>Diagnostics of this "
      "process:</p>\n<table>\n";
  for (const Page& page : kPages) {
    // The link is relative: "heap" resolves to "/debug/heap" only because the index is served with
    // its trailing slash.
    body += "<tr><td><a href=\"";
    body += page.name;
    body += "\">";
    body += page.name;
    body += "</a></td><td>";
    body += page.about;
    body += "</td></tr>\n";
  }
  body += "</table>\n</body>\n</html>\n";
  w.Header().set(bh::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Cmdline(ResponseWriter& w, const Request&, const Params&) {
  std::string args = sys::CommandLine(size_t{1} << 20);
  // Drops a single closing NUL, so that NUL separates the arguments instead of ending each:
  // "a\0b\0" is sent as "a\0b".
  if (!args.empty() && args.back() == '\0') args.pop_back();
  PlainText(w, args);
}

void Heap(ResponseWriter& w, const Request&, const Params&) {
  const sys::HeapStatistics heap = sys::Heap();
  std::string out = "# heap statistics of the C library's allocator (" + std::string(heap.source) + ")\n";
  for (const auto& [name, value] : heap.fields)
    out += std::string(name) + ": " + std::to_string(value) + "\n";
  PlainText(w, out);
}

void ThreadCreate(ResponseWriter& w, const Request&, const Params&) {
  PlainText(w, "threadcreate profile: total " + std::to_string(sys::ThreadCount()) + "\n");
}

void Threads(ResponseWriter& w, const Request&, const Params&) {
  const sys::ThreadList threads = sys::Threads(kMaxThreads);
  std::string body;
  for (const sys::ThreadState& thread : threads.listed)
    body += thread.id + " " + thread.name + " " + thread.state + "\n";
  // The total comes from the list's own count, not from the lines built above, since the listing
  // is capped at kMaxThreads.
  PlainText(w, "threads: total " + std::to_string(threads.total) + "\n" + body);
}

// The bytes of an open file, closed with the source.
class FdSource final : public BodySource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // The source owns the descriptor from construction on. Profile hands it over in a shared_ptr, so
  // it is closed when the last holder of the body lets go, also when sending it fails.
  ~FdSource() override { (void)sys::Close(fd_); }
  cause::Result<size_t> Read(char* out, size_t n) override {
    const sys::Sys<size_t> got = sys::Read(fd_, out, n);
    // A failed read reports no bytes together with the text of its errno.
    if (got.err) return {0, cause::Plainf("read profile: %s", cause::ErrnoText(got.err))};
    return {got.value, {}};
  }

 private:
  const int fd_;
};

ProfilerTurns& Turns() {
  // Allocated once and never destroyed, so a request still running while the process exits cannot
  // meet a destroyed mutex.
  static ProfilerTurns* const turns = new ProfilerTurns(kProfileTurnHold);
  return *turns;
}

// The client of a request: its address without the port.
std::string_view ClientOf(const Request& r) {
  std::string_view remote = r.remote;
  // Cuts at the last colon, so "[::1]:5000" gives "[::1]"; without a colon the whole text remains.
  // The result is a view that must not outlive the request's address, which is why ProfilerTurns
  // stores a copy.
  return remote.substr(0, remote.rfind(':'));
}

// The pages that walk the process running now, and the refusals of the episode while they are
// as many as allowed.
struct Walks {
  std::mutex mu;
  // Guarded by mu.
  int64_t running = 0;
  // Counts refusals since the last moment when no page ran. The first one triggers the warning,
  // and the count goes back to zero when running does.
  uint64_t refused = 0;
};

Walks& TheWalks() {
  static Walks* const walks = new Walks;
  return *walks;
}

// A page that walks the process, run while fewer than ConcurrentPages() run.
Handle Walking(Handle page) {
  return [page = std::move(page)](ResponseWriter& w, const Request& r, const Params& params) {
    Walks& walks = TheWalks();
    {
      std::unique_lock l(walks.mu);
      if (walks.running >= ConcurrentPages()) {
        const bool first = walks.refused++ == 0;
        // The lock is released before logging and answering, so that a slow log or client does not
        // hold up other pages entering or leaving. The flag first was taken under the lock, so one
        // request per episode warns.
        l.unlock();
        if (first)
          log::Warn0(
              "http: %d diagnostics pages run, as many as MESH_DEBUG_CONCURRENT_PAGES allows: more are "
              "answered 503 until none runs",
              ConcurrentPages());
        w.Header().set(bh::field::retry_after, "1");
        return PlainError(w, "http: too many diagnostics pages running", 503);
      }
      ++walks.running;
    }
    // Gives the slot back when the handler returns or throws. It is declared after the increment,
    // so a refused request never lowers the count.
    struct Done {
      Walks& walks;
      ~Done() {
        uint64_t refused = 0;
        {
          std::lock_guard l(walks.mu);
          // Reading and resetting the count in the same locked step that ends the episode lets a
          // later refusal start a new one with its own warning.
          if (--walks.running == 0) refused = std::exchange(walks.refused, 0);
        }
        if (refused) log::Info0("http: no diagnostics page runs any more; %d were refused", refused);
      }
    } done{walks};
    // Runs without the lock, which guards only the counters; otherwise the pages would run one at
    // a time.
    page(w, r, params);
  };
}

void ProfileError(ResponseWriter& w, const std::string& text, int status) {
  // Removes an attachment header if one is set, so that a browser shows the error instead of
  // saving it as the profile.
  w.Header().erase(bh::field::content_disposition);
  PlainError(w, text, status);
}

// The value of name in a query ("a=1&b=2"), as sent; none when the query does not name it.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  for (std::string_view pair : cause::Split(query, '&')) {
    const size_t eq = pair.find('=');
    // The first match wins: "seconds=5&seconds=9" gives "5". A name without "=" gives an empty
    // value, which differs from none, so Profile does not fall back to its default for it.
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Checks the duration, takes the turn, records into a temporary file for the whole duration on
// this thread, then streams the file. Bad durations are refused before the turn is touched, so
// they cannot make a client the holder or the waiter.
void Profile(ResponseWriter& w, const Request& r, const Params&) {
  w.Header().set("X-Content-Type-Options", "nosniff");
  int64_t seconds = 30;
  if (const std::optional<std::string> asked = QueryValue(r.query, "seconds");
      asked && (!macro::ParseInt64(*asked, &seconds) || seconds <= 0))
    return ProfileError(w, "profile duration must be a positive whole number of seconds", 400);
  const int64_t longest = LongestProfile().count();
  if (seconds > longest)
    return ProfileError(
        w, cause::Sprintf("profile duration exceeds the longest allowed, %d seconds", longest), 400);
  switch (Turns().Take(ClientOf(r), ProfilerTurns::Clock::now())) {
    case ProfilerTurns::Answer::kTaken:
      break;
    case ProfilerTurns::Answer::kBusy:
      w.Header().set(bh::field::retry_after, "1");
      return ProfileError(w, "Could not enable CPU profiling: cpu profiling already in use", 503);
    case ProfilerTurns::Answer::kOthersTurn:
      w.Header().set(bh::field::retry_after, "1");
      return ProfileError(w, "Could not enable CPU profiling: another client waits for its turn", 503);
  }
  // Declared only after the turn was taken: a refused request must not end the turn of the profile
  // that is running. From here each return, error or not, ends the turn and starts the waiter's
  // hold.
  struct Done {
    ~Done() { Turns().End(ProfilerTurns::Clock::now()); }
  } done;
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // The turns cover only this page; the profiler may also have been started elsewhere in the
  // process, and stopping it here would cut that profile short.
  if (state.enabled)
    return ProfileError(w, "Could not enable CPU profiling: cpu profiling already in use", 503);
  // The profiler writes to a file of its own, read back once it is complete.
  std::string path = "/tmp/mesh-profile-XXXXXX";
  const sys::Sys<int> made = sys::MakeTempFile(&path);
  if (made.err) return ProfileError(w, "Could not enable CPU profiling: " + cause::ErrnoText(made.err), 500);
  const int fd = made.value;
  // ProfilerStart opens the file by its path, so the name may be removed only after this call.
  // Afterwards the open descriptors keep the data alive, and nothing stays in /tmp even if the
  // process dies during the sleep.
  if (!ProfilerStart(path.c_str())) {
    (void)sys::Remove(path);
    (void)sys::Close(fd);
    return ProfileError(w, "Could not enable CPU profiling: the profiler did not start", 500);
  }
  (void)sys::Remove(path);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping flushes and closes the profile, so it has to come before the size is taken and the
  // file is read.
  ProfilerStop();
  const sys::Sys<uint64_t> size = sys::Rewind(fd);
  if (size.err) {
    (void)sys::Close(fd);
    return ProfileError(w, "Could not read the profile: " + cause::ErrnoText(size.err), 500);
  }
  w.Header().set(bh::field::content_type, "application/octet-stream");
  w.Header().set(bh::field::content_disposition, "attachment; filename=\"profile\"");
  // From here FdSource closes the descriptor; the error paths above close it themselves.
  w.Stream(std::make_shared<FdSource>(fd), size.value);
}

void NotAvailable(ResponseWriter& w, const Request& r, const Params&) {
  PlainError(w, r.path + " is not available in this process", 501);
}

void Symbol(ResponseWriter& w, const Request& r, const Params&) {
  // The number is a constant, not a count: pprof only asks whether it is zero to learn if lookup
  // is offered.
  if (r.method != "POST") return PlainText(w, "num_symbols: 1\n");
  cause::Result<std::string> body = r.body->ReadAll(kDefaultBodyLimit);
  std::string out;
  std::string_view rest = body.value;
  // n counts skipped words too, so a body full of malformed addresses is bounded like one of valid
  // ones.
  for (size_t n = 0; !rest.empty() && n < kMaxSymbols; ++n) {
    const size_t plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' '))
      word.remove_suffix(1);
    // The prefix is cut because from_chars does not accept "0x" in base 16.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    // The whole word must be a number that fits an address: "12zz", an overflowing value and an
    // empty word are skipped without an error. Skipped words leave no line, so a reader must match
    // answers by address, not by position.
    if (ec != std::errc() || end != word.data() + word.size() || word.empty()) continue;
    Dl_info info{};
    // dladdr also succeeds when it finds the object but no symbol near the address; the name is
    // then null and must not be appended.
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_sname) continue;
    // A 64-bit address takes at most 16 hexadecimal digits, so the conversion cannot run out of
    // room.
    char hex[32];
    auto [hex_end, hex_ec] = std::to_chars(hex, hex + sizeof hex, address, 16);
    (void)hex_ec;
    out += "0x";
    out.append(hex, hex_end);
    out += " ";
    out += info.dli_sname;
    out += "\n";
  }
  PlainText(w, out);
}

}  // namespace

std::chrono::seconds LongestProfile() {
  // The arguments are the default, then the lowest and highest value. The static is set once, on
  // the first call, even when several requests arrive together.
  static const std::chrono::seconds longest(
      macro::EnvInt(60, 1, 3600,
                    {"MESH_DEBUG_PROFILE_SECONDS", "MESH-DEBUG-PROFILE-SECONDS", "mesh.debug.profile.seconds",
                     "mesh_debug_profile_seconds", "mesh-debug-profile-seconds"}));
  return longest;
}

int64_t ConcurrentPages() {
  static const int64_t pages = macro::EnvInt(
      2, 1, 1024,
      {"MESH_DEBUG_CONCURRENT_PAGES", "MESH-DEBUG-CONCURRENT-PAGES", "mesh.debug.concurrent.pages",
       "mesh_debug_concurrent_pages", "mesh-debug-concurrent-pages"});
  return pages;
}

// Example with a hold of 10 seconds: A's profile runs and B is refused, so B becomes the waiter.
// A's profile ends at 100; A asking at 105 gets kOthersTurn, while B would get kTaken. From 110
// on, A may take it again.
ProfilerTurns::Answer ProfilerTurns::Take(std::string_view client, Clock::time_point now) {
  std::lock_guard l(mu_);
  if (busy_) {
    // Only the first other client is remembered; later ones are refused without replacing it.
    if (client != holder_ && waiter_.empty()) waiter_ = std::string(client);
    return Answer::kBusy;
  }
  // Only the last holder is held back. Any other client may take the turn, and doing so clears the
  // waiter, even if it was someone else.
  if (client == holder_ && !waiter_.empty() && now < waits_until_) return Answer::kOthersTurn;
  busy_ = true;
  holder_ = std::string(client);
  waiter_.clear();
  return Answer::kTaken;
}

void ProfilerTurns::End(Clock::time_point now) {
  std::lock_guard l(mu_);
  busy_ = false;
  // The holder's name is kept, since Take needs it to recognize the client that went last.
  waits_until_ = now + hold_;
}

cause::Error RouteDebug(Router& router) {
  struct Route {
    const char* method;
    const char* path;
    Handle handle;
  };
  // Walking wraps the pages that gather process data. Profile stays outside because ProfilerTurns
  // already limits it, and it would otherwise occupy a slot for its whole duration; the GET of
  // symbol only answers a constant.
  const Route routes[] = {
      {"GET", "/debug/", Index},
      {"GET", "/debug/cmdline", Walking(Cmdline)},
      {"GET", "/debug/profile", Profile},
      {"POST", "/debug/symbol", Walking(Symbol)},
      {"GET", "/debug/symbol", Symbol},
      {"GET", "/debug/trace", NotAvailable},
      {"GET", "/debug/allocs", NotAvailable},
      {"GET", "/debug/block", NotAvailable},
      {"GET", "/debug/heap", Walking(Heap)},
      {"GET", "/debug/mutex", NotAvailable},
      {"GET", "/debug/threadcreate", Walking(ThreadCreate)},
      {"GET", "/debug/threads", Walking(Threads)},
  };
  for (const Route& route : routes)
    if (cause::Error err = router.Add(route.method, route.path, route.handle)) return err;
  return {};
}

}  // namespace mesh::http
