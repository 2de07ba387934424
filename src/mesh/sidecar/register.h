// Registration of every provider of the system, in one fixed order.
//
// No component registers itself from a static initialiser: the order of registration decides each
// loader's default and the order inside groups, so it is fixed here. The program calls RegisterAll
// first thing, before it sets the environment values the daemon sets, starts the logging layer
// (whose signal watcher must be the first thread, so that every later thread inherits the blocked
// signals) or reads any other setting. Registration writes no log line and starts no thread.
#pragma once

namespace mesh::sidecar {

// Files every provider in the process registry. Call once, from the main thread.
void RegisterAll();

}  // namespace mesh::sidecar
