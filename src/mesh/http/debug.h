// The diagnostics pages of this process under "/debug/": the index, the command line, the
// threads, the C library's heap statistics, symbol lookup of program addresses and a processor
// profile. Each page costs a bounded amount of work.
//
// "/debug/profile?seconds=N" (30 when N is missing, not a whole number or not positive) runs
// gperftools' processor profiler for N seconds and answers the profile that its pprof reads, as
// the attachment "profile"; one profile is made at a time (another is answered 503 meanwhile) and
// N may be at most LongestProfile() (400 otherwise). The request holds a pool worker meanwhile.
// The pages of an execution trace, sampled allocations, blocking and lock contention cannot be
// made by this process and answer 501.
//
// Thread-safe: the pages share no state but the profiler's, which one profile holds at a time.
#pragma once

#include <chrono>

#include "mesh/cause/error.h"
#include "mesh/http/router.h"

namespace mesh::http {

// The longest processor profile: MESH_DEBUG_PROFILE_SECONDS, MESH-DEBUG-PROFILE-SECONDS,
// mesh.debug.profile.seconds, mesh_debug_profile_seconds or mesh-debug-profile-seconds, whole
// seconds from 1 to 3600; 60 by default. Read once.
std::chrono::seconds LongestProfile();

// Adds the pages to router, in the order of the index.
cause::Error RouteDebug(Router& router);

}  // namespace mesh::http
