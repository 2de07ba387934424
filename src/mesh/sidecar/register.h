// Registration of every provider of the system, in one fixed order.
//
// No component registers itself from a static initialiser: the order of registration decides each
// loader's default and the order inside groups, so it is fixed here. RegisterAll is the first
// thing the program does, before any thread starts.
#pragma once

namespace mesh::sidecar {

// Files every provider in the process registry. Call once.
void RegisterAll();

}  // namespace mesh::sidecar
