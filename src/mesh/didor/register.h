// Registration of the providers of the shared model: the do-nothing Singularity ("mesh-nop").
//
// Thread-safe: call once, from the ordered registration at start-up, before other threads start.
#pragma once

namespace mesh::didor {

// Files the do-nothing Singularity under the name "mesh-nop".
void RegisterModel();

}  // namespace mesh::didor
