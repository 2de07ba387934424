// Test stand-ins for what the call core needs of its neighbours: the local facades "mesh-sys" of
// the node network, the mesh registry, the scheduler and the built-in diagnostics, and a transport
// consumer that loops a call back into this process.
//
// Unimplemented<I> implements every remote operation of interface I with the not-implemented
// error, so that a fake overrides only what a test needs. MeshSys files the four fakes as
// "mesh-sys" for the life of a test and binds them into the call core.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "../support/consumer.h"
#include "mesh/codec/codec.h"
#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/reference.h"

namespace mesh::mpc::testing {

template <class R>
didor::Outcome<R> NotImplemented() {
  if constexpr (std::is_void_v<R>) {
    return cause::NotImplementError();
  } else {
    return {{}, cause::NotImplementError()};
  }
}

// A provider of interface I under a name, every remote operation not implemented.
template <class I>
class Unimplemented;

#define MESH_INTERFACE(I)                                                             \
  template <>                                                                         \
  class Unimplemented<didor::I> : public didor::I, public macro::SPI {                \
   public:                                                                            \
    explicit Unimplemented(std::string name = "mesh-sys") : name_(std::move(name)) {} \
    std::shared_ptr<macro::Att> Att() const override {                                \
      auto att = std::make_shared<macro::Att>();                                      \
      att->Name = name_;                                                              \
      return att;                                                                     \
    }                                                                                 \
                                                                                      \
   private:                                                                           \
    std::string name_;                                                                \
                                                                                      \
   public:
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args)                \
  didor::Outcome<R> Op(const macro::ContextPtr& ctx Args) const override { \
    (void)ctx;                                                             \
    return NotImplemented<R>();                                            \
  }
#define MESH_ARG(T, F, k) , [[maybe_unused]] const T& k
#define MESH_END(I) \
  }                 \
  ;
#define MESH_TABLES_SERVICE 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"

// A provider of no interface but its own name: it stands in for a provider of the wrong kind.
class Stranger final : public macro::SPI {
 public:
  explicit Stranger(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }

 private:
  std::string name_;
};

// A codec of the given name whose every operation fails with "broken codec".
class BrokenCodec final : public codec::Codec {
 public:
  explicit BrokenCodec(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  cause::Result<macro::Any> Decode(const codec::BufferPtr&, const macro::Any& target) const override {
    return {target, cause::Error::Plain("broken codec")};
  }
  cause::Result<macro::Any> DecodeString(std::string_view, const macro::Any& target) const override {
    return {target, cause::Error::Plain("broken codec")};
  }
  cause::Result<codec::BufferPtr> Encode(const macro::Any&) const override {
    return {nullptr, cause::Error::Plain("broken codec")};
  }
  cause::Result<std::string> EncodeString(const macro::Any&) const override {
    return {"", cause::Error::Plain("broken codec")};
  }

 private:
  std::string name_;
};

// The node network: GetEnviron gives Environ (a copy each time) or fails with Fail when set.
class FakeNetwork final : public Unimplemented<didor::Network> {
 public:
  FakeNetwork() {
    Environ.NodeId = "LX0000000000000";
    Environ.InstId = "JG0100000000000000";
  }
  types::Environ Environ;
  cause::Error Fail;
  didor::Outcome<std::shared_ptr<types::Environ>> GetEnviron(const macro::ContextPtr&) const override {
    if (Fail) return {nullptr, Fail};
    return {std::make_shared<types::Environ>(Environ), {}};
  }
};

// The mesh registry: records every Registers and Unregister call.
class FakeRegistry final : public Unimplemented<didor::Registry> {
 public:
  didor::Outcome<void> Registers(const macro::ContextPtr&,
                                 const types::Refs<types::Registration>& list) const override {
    std::lock_guard lock(mu);
    registers.push_back(list);
    return Fail;
  }
  didor::Outcome<void> Unregister(const macro::ContextPtr&,
                                  const std::shared_ptr<types::Registration>& registration) const override {
    std::lock_guard lock(mu);
    unregisters.push_back(registration);
    return Fail;
  }
  cause::Error Fail;
  mutable std::mutex mu;
  mutable std::vector<types::Refs<types::Registration>> registers;
  mutable std::vector<std::shared_ptr<types::Registration>> unregisters;
};

// The scheduler: records Period and Shutdown and runs nothing.
class FakeScheduler final : public Unimplemented<didor::Scheduler> {
 public:
  didor::Outcome<std::string> Period(const macro::ContextPtr&, const std::chrono::nanoseconds& duration,
                                     const std::shared_ptr<types::Topic>& topic) const override {
    std::lock_guard lock(mu);
    periods.emplace_back(duration, topic);
    return {"job-1", PeriodFail};
  }
  didor::Outcome<void> Shutdown(const macro::ContextPtr&,
                                const std::chrono::nanoseconds& duration) const override {
    std::lock_guard lock(mu);
    shutdowns.push_back(duration);
    return {};
  }
  cause::Error PeriodFail;
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::chrono::nanoseconds, std::shared_ptr<types::Topic>>> periods;
  mutable std::vector<std::chrono::nanoseconds> shutdowns;
};

// The built-in diagnostics: Version gives Versions or fails with Fail when set.
class FakeBuiltin final : public Unimplemented<didor::Builtin> {
 public:
  FakeBuiltin() {
    Versions.Version = "1.6.0.0";
    Versions.Infos = std::map<std::string, std::string>{{"mesh.commit_id", "0123abcd"},
                                                        {"mesh.os", "linux"},
                                                        {"mesh.arch", "amd64"},
                                                        {"mesh.version", "1.6.0.0"}};
  }
  types::Versions Versions;
  cause::Error Fail;
  didor::Outcome<std::shared_ptr<types::Versions>> Version(const macro::ContextPtr&) const override {
    if (Fail) return {nullptr, Fail};
    return {std::make_shared<types::Versions>(Versions), {}};
  }
};

// A transport consumer that hands the request bytes to Loop and gives back its answer (the
// loop-back of an end-to-end test calls Infer and the execution there); records every call.
using mesh::support::FakeConsumer;

// Files the four fakes as "mesh-sys" until the end of the test; Bind runs the call core's
// runtime-aware component so that the call core uses them (the call core must be registered).
struct MeshSys {
  void Bind() const {
    auto aware = macro::Load<didor::RuntimeAware>().GetAs<didor::RuntimeAware>("mesh.client.mpc.runtime");
    if (!aware) throw std::logic_error("the call core is not registered");
    (void)aware->Init();
  }
  // Bind, then start the registry of executions as the daemon starts its runtime hooks.
  cause::Error Start() const {
    Bind();
    auto hook = macro::Load<didor::RuntimeHook>().GetAs<didor::RuntimeHook>("mesh-spi");
    if (!hook) return cause::Errorf("No RuntimeHook provider named %s exist ", "mesh-spi");
    return hook->Start(mpc::Context(), std::make_shared<didor::MeshRuntime>());
  }
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  std::shared_ptr<FakeBuiltin> builtin = std::make_shared<FakeBuiltin>();
  macro::Replacement network_r = macro::ReplaceForTest<didor::Network>(network);
  macro::Replacement registry_r = macro::ReplaceForTest<didor::Registry>(registry);
  macro::Replacement scheduler_r = macro::ReplaceForTest<didor::Scheduler>(scheduler);
  macro::Replacement builtin_r = macro::ReplaceForTest<didor::Builtin>(builtin);
};

}  // namespace mesh::mpc::testing
