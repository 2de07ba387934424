// OpenSSL's set-up for this process.
//
// The threads that use OpenSSL here (the tunnel's event loops, gRPC's) are never joined: they
// still run while the process exits. OpenSSL's own clean-up at exit would free its locks and
// tables under them, so the process initialises OpenSSL without it; the system takes the memory
// back with the process.
//
// Thread-safe: may be called from any thread, any number of times.
#pragma once

namespace mesh::crypt {

// Initialises OpenSSL without its clean-up at exit. Takes effect only as the first use of
// OpenSSL in the process; every layer calls it before its own first use.
void InitOpenSsl();

}  // namespace mesh::crypt
