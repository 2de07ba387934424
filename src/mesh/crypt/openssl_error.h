// OpenSSL's error queue as text, for every layer that calls OpenSSL.
//
// Thread-safe: OpenSSL keeps one error queue per thread; this reads and empties the caller's.
#pragma once

#include <string>

namespace mesh::crypt {

// The reason of the oldest error OpenSSL queued on this thread ("wrong version number"), or its
// full error string when OpenSSL has no reason text for it; empty when nothing is queued. The
// queue is left empty.
std::string OpenSslErrorText();

}  // namespace mesh::crypt
