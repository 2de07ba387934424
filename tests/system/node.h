// Test support: a node brought up in process as the program brings it up, once everything is
// registered: every runtime-aware component initialised, the runtime hooks of the call core and the
// local services started (the gateway hook is left out: it listens on a fixed port), and one
// provider served on a free loopback port; brought down in the reverse order. Free of the test
// framework, so that benchmarks bring a node up the same way.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mesh/cause/error.h"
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
  // Gives the first failure: of a component's Init or a hook's Start, or the provider missing or
  // not listening within 30 s.
  cause::Error Up(const std::string& name) {
    using namespace std::chrono_literals;
    for (const auto& provider : macro::Load<didor::RuntimeAware>().List()) {
      auto aware = std::dynamic_pointer_cast<didor::RuntimeAware>(provider);
      if (!aware) return cause::Errorf("%s is no runtime-aware component", provider->Att()->Name);
      if (cause::Error err = aware->Init()) return cause::Errorf("%s: %s", provider->Att()->Name, err.Text());
    }
    runtime_ = std::make_shared<didor::MeshRuntime>();
    for (const char* hook_name : {"mesh-spi", "mesh-sys"}) {
      auto hook = macro::Load<didor::RuntimeHook>().GetAs<didor::RuntimeHook>(hook_name);
      if (!hook) continue;
      hooks_.push_back(hook);
      if (cause::Error err = hook->Start(mpc::Context(), runtime_))
        return cause::Errorf("%s: %s", hook_name, err.Text());
    }
    provider = std::dynamic_pointer_cast<P>(macro::Load<mpc::Provider>().Get(name));
    if (!provider) return cause::Errorf("no provider %s", name);
    served_ = std::async(std::launch::async, [p = provider] {
      return p->Start(macro::PlainContext::Background(), "127.0.0.1:0", nullptr);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (provider->Port() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (served_.wait_for(1ms) == std::future_status::ready) break;
    }
    if (provider->Port() == 0) return cause::Errorf("the provider %s did not start", name);
    return {};
  }
  // Gives the failure of the provider's Close, else what serving ended with.
  cause::Error Down() {
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) (void)(*it)->Stop(mpc::Context(), runtime_);
    cause::Error closed;
    if (provider) closed = provider->Close();
    cause::Error served = served_.valid() ? served_.get() : cause::Error();
    return closed ? closed : served;
  }

  std::shared_ptr<P> provider;

 private:
  std::future<cause::Error> served_;
  std::shared_ptr<didor::MeshRuntime> runtime_;
  std::vector<std::shared_ptr<didor::RuntimeHook>> hooks_;
};

}  // namespace mesh::system::testing
