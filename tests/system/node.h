// Test support: a node brought up in process as the program brings it up, once everything is
// registered: every runtime-aware component initialised, the runtime hooks of the call core and the
// local services started (the gateway hook is left out: it listens on a fixed port), and one
// provider served on a free loopback port; brought down in the reverse order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mesh/didor/runtime.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/reference.h"

namespace mesh::system::testing {

// P: the provider's class (with Port()); name: its registered name.
template <class P>
class ServedNode {
 public:
  // Call from inside a void function (it asserts).
  void Up(const std::string& name) {
    using namespace std::chrono_literals;
    for (const auto& provider : macro::Load<didor::RuntimeAware>().List()) {
      auto aware = std::dynamic_pointer_cast<didor::RuntimeAware>(provider);
      ASSERT_TRUE(aware);
      ASSERT_FALSE(aware->Init()) << provider->Att()->Name;
    }
    runtime_ = std::make_shared<didor::MeshRuntime>();
    for (const char* hook_name : {"mesh-spi", "mesh-sys"}) {
      auto hook = macro::Load<didor::RuntimeHook>().GetAs<didor::RuntimeHook>(hook_name);
      if (!hook) continue;
      EXPECT_FALSE(hook->Start(mpc::Context(), runtime_)) << hook_name;
      hooks_.push_back(hook);
    }
    provider = std::dynamic_pointer_cast<P>(macro::Load<mpc::Provider>().Get(name));
    ASSERT_TRUE(provider) << name;
    served_ = std::async(std::launch::async, [p = provider] {
      return p->Start(macro::PlainContext::Background(), "127.0.0.1:0", nullptr);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (provider->Port() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (served_.wait_for(1ms) == std::future_status::ready) break;
    }
    ASSERT_NE(provider->Port(), 0) << "the provider did not start";
  }
  // Returns what serving ended with.
  cause::Error Down() {
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) (void)(*it)->Stop(mpc::Context(), runtime_);
    if (provider) {
      EXPECT_FALSE(provider->Close());
    }
    return served_.valid() ? served_.get() : cause::Error();
  }

  std::shared_ptr<P> provider;

 private:
  std::future<cause::Error> served_;
  std::shared_ptr<didor::MeshRuntime> runtime_;
  std::vector<std::shared_ptr<didor::RuntimeHook>> hooks_;
};

}  // namespace mesh::system::testing
