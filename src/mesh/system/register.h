// Registration of the local system services.
//
// Thread-safe: call once, from the ordered registration at start-up, before other threads start.
#pragma once

namespace mesh::system {

void RegisterSystem();

}  // namespace mesh::system
