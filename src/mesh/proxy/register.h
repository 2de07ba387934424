// Registration of the client proxies.
//
// Thread-safe: call once, from the ordered registration at start-up, before other threads start.
#pragma once

namespace mesh::proxy {

// Files the client proxy of every interface listed in mesh/didor/def/interfaces.def with remote
// operations under its interface and "mesh-mpi", in the order of that list, each with a reference
// handler of its own. Providers filed before keep the interface's default name (the cryptors
// keep "RSA2" for Cryptor); providers filed after stand behind the proxy in the "mesh-mpi" group.
// Makes no transport object and reads no setting.
void RegisterProxies();

}  // namespace mesh::proxy
