// Test support of the gRPC transport's serving side: the fake registry of executions bound into
// the call core, and our provider serving on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/provider.h"
#include "support.h"

namespace mesh::grpc::testing {

// The fake registry of executions, filed as "mesh-spi" and bound for the test.
struct Bound {
  Bound() {
    Registered();
    RuntimeAware aware;
    EXPECT_FALSE(aware.Init());
    BindCallCore(sys);
  }
  std::shared_ptr<FakeEden> eden = std::make_shared<FakeEden>();
  macro::Replacement r = macro::ReplaceForTest<mpc::Eden>("mesh-spi", eden);
  mpc::testing::MeshSys sys;  // the node network that the call context asks for this node's identity
};

// A provider serving on a free loopback port in a thread of its own; closed at the end.
struct Serving {
  explicit Serving(std::shared_ptr<const mpc::ServerTLS> tls = nullptr) {
    Registered();
    served = std::async(std::launch::async, [this, tls] {
      return provider.Start(macro::PlainContext::Background(), "127.0.0.1:0", tls);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (provider.Port() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (served.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
    }
    port = std::to_string(provider.Port());
  }
  ~Serving() {
    EXPECT_FALSE(provider.Close());
    if (served.valid()) {
      EXPECT_FALSE(served.get());
    }
  }
  GrpcProvider provider;
  std::future<cause::Error> served;
  std::string port;
};

}  // namespace mesh::grpc::testing
