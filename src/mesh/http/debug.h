// The diagnostics pages of this process under "/debug/": the index, the command line, the
// threads, the C library's heap statistics, symbol lookup of program addresses and a processor
// profile. Each page costs a bounded amount of work.
//
// "/debug/profile?seconds=N" (30 when there is no N; 400 when N is not a positive whole number)
// runs gperftools' processor profiler for N seconds and answers the profile that its pprof reads,
// as the attachment "profile"; one profile is made at a time (another is answered 503 meanwhile),
// no client takes it twice in a row while another waits for it (see ProfilerTurns), and N may be
// at most LongestProfile() (400 otherwise). The request holds a pool worker meanwhile. The pages
// that walk the process (the command line, the threads, the heap, symbol lookup) run at most
// ConcurrentPages() at a time; one more is answered 503 with "Retry-After: 1", told once at warn
// level when the first is refused and once at info level when none runs any more. The pages of an
// execution trace, sampled allocations, blocking and lock contention cannot be made by this
// process and answer 501.
//
// Thread-safe: the pages share no state but the profiler's turns and the count of pages running,
// each guarded by a mutex of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/http/router.h"

namespace mesh::http {

// The longest processor profile: MESH_DEBUG_PROFILE_SECONDS, MESH-DEBUG-PROFILE-SECONDS,
// mesh.debug.profile.seconds, mesh_debug_profile_seconds or mesh-debug-profile-seconds, whole
// seconds from 1 to 3600; 60 by default. Read once.
std::chrono::seconds LongestProfile();

// The pages that walk the process which may run at once: MESH_DEBUG_CONCURRENT_PAGES,
// MESH-DEBUG-CONCURRENT-PAGES, mesh.debug.concurrent.pages, mesh_debug_concurrent_pages or
// mesh-debug-concurrent-pages, from 1 to 1024; 2 by default. Read once.
int64_t ConcurrentPages();

// Whose turn the processor profiler is. A client (an address without its port) asking while a
// profile runs is busy and, when it is not the holder, waits; once the profile ends, its holder
// may not take it again before the waiter for a while (hold), so that one client cannot keep the
// profiler from another by asking in a loop.
class ProfilerTurns {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Answer { kTaken, kBusy, kOthersTurn };
  explicit ProfilerTurns(Clock::duration hold) : hold_(hold) {}

  Answer Take(std::string_view client, Clock::time_point now);
  // The profile taken has ended.
  void End(Clock::time_point now);

 private:
  const Clock::duration hold_;
  std::mutex mu_;
  // Guarded by mu_.
  bool busy_ = false;
  std::string holder_;               // the client of the running or the last profile
  std::string waiter_;               // a client refused while the holder's profile ran; empty when none
  Clock::time_point waits_until_{};  // the waiter's turn is kept until then, once the profile ended
};

// Adds the pages to router, in the order of the index.
cause::Error RouteDebug(Router& router);

}  // namespace mesh::http
