// Test support: a test program of the daemon's fixed ports in a network namespace of its own.
//
// The daemon listens on fixed ports (gRPC 7204, HTTP 7205, the gateway 7300). A test program that
// links netns.cc moves into a network namespace of its own before main, with only its loopback up,
// so that its cases neither collide with a sidecar running on the host nor reach it, and the
// children it starts inherit the namespace. As root the namespace is made directly; otherwise in a
// user namespace of the same user. Where neither can be made, the cases that need the fixed ports
// skip, saying why (OwnNetworkFailure).
//
// Thread-safe: the namespace is entered during static initialisation, before any thread starts;
// afterwards the result is only read.
#pragma once

#include <string>

namespace mesh::sidecar::testing {

// Empty when this process runs in a network namespace of its own with its loopback up; else why
// it does not.
const std::string& OwnNetworkFailure();

}  // namespace mesh::sidecar::testing

// Skips the case when the process has no network namespace of its own (in a test or SetUp).
#define SKIP_WITHOUT_OWN_NETWORK()                                                                   \
  do {                                                                                               \
    if (!::mesh::sidecar::testing::OwnNetworkFailure().empty()) {                                    \
      GTEST_SKIP() << "this case needs the daemon's fixed ports in a network namespace of its own: " \
                   << ::mesh::sidecar::testing::OwnNetworkFailure();                                 \
    }                                                                                                \
  } while (false)
