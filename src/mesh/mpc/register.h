// Registration of the call core's providers: the filters, the registry of executions and the
// runtime-aware component.
//
// Thread-safe: call once, from the ordered registration at start-up, before other threads start.
#pragma once

namespace mesh::mpc {

void RegisterCallCore();

}  // namespace mesh::mpc
