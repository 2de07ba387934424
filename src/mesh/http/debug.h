// The diagnostics pages of this process under "/debug/": the index, the command line, the
// threads, the C library's heap statistics and symbol lookup of program addresses. Each page
// costs a bounded amount of work. The pages of a runtime profiler (processor profile, execution
// trace, allocations, blocking and lock contention) cannot be made by this process and answer 501.
//
// Thread-safe: the pages share no state.
#pragma once

#include "mesh/cause/error.h"
#include "mesh/http/router.h"

namespace mesh::http {

// Adds the pages to router, in the order of the index.
cause::Error RouteDebug(Router& router);

}  // namespace mesh::http
