// Test stand-ins for the registry of executions: client proxies, published-service stubs, service
// inspectors and event bindings of the mesh interfaces, and the process set-up the tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "mesh/codec/register.h"
#include "mesh/macro/plain_context.h"
#include "mesh/mpc/eden.h"
#include "mesh/mpc/register.h"
#include "mesh/proxy/envelopes.h"

namespace mesh::mpc::testing {

// The runtime address that every test process announces.
inline constexpr std::string_view kRuntime = "10.0.0.7:9001";
// The node of the fake network, as URN texts write it.
inline constexpr std::string_view kNode = "lx0000000000000";

// Registers the codecs and the call core once, with a fixed runtime address.
class EdenProcess final : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("MESH_RUNTIME", std::string(kRuntime).c_str(), 1);
    codec::RegisterCodecs();
    RegisterCallCore();
  }
};

// The client proxy "mesh-mpi" of interface I: its method table made once, so that every
// GetMethods gives the same method records.
template <class I>
class FakeProxy final : public Unimplemented<I>, public macro::Interface {
 public:
  FakeProxy() : Unimplemented<I>("mesh-mpi"), methods_(proxy::MakeMethods<I>()) {}
  macro::MethodTable GetMethods() const override { return methods_; }
  const macro::Method& Method(const std::string& name) const { return *methods_.at(name); }

 private:
  const macro::MethodTable methods_;
};

// A server side of interface I: a published-service annotation named "mesh-mps".
template <class I>
class FakeStub : public Unimplemented<I>, public macro::MPS {
 public:
  explicit FakeStub(std::string version = "", std::string name = "mesh-spi", int64_t flags = 0)
      : Unimplemented<I>(std::move(name)), version_(std::move(version)), flags_(flags) {}
  std::shared_ptr<macro::Stt> Stt() const override {
    auto stt = std::make_shared<macro::Stt>();
    stt->Name = "mesh-mps";
    stt->Version = version_;
    stt->Flags = flags_;
    return stt;
  }

 private:
  std::string version_;
  int64_t flags_;
};

// A server side of interface I that stands for the references it lists, each with rtt_flags;
// version and stt_flags are its published-service annotation's.
template <class I>
class FakeInspectorStub final : public FakeStub<I>, public macro::ServiceInspector {
 public:
  explicit FakeInspectorStub(std::vector<std::string> names, std::string version = "", int64_t stt_flags = 0,
                             int64_t rtt_flags = 0)
      : FakeStub<I>(std::move(version), "mesh-spi", stt_flags),
        names_(std::move(names)),
        rtt_flags_(rtt_flags) {}
  std::vector<std::shared_ptr<macro::MPI>> Inspect() const override {
    std::vector<std::shared_ptr<macro::MPI>> mpis;
    for (const std::string& name : names_) {
      auto rtt = std::make_shared<macro::Rtt>();
      rtt->Name = name;
      rtt->Flags = rtt_flags_;
      mpis.push_back(std::make_shared<macro::MPIAnnotation>(rtt));
    }
    return mpis;
  }

 private:
  std::vector<std::string> names_;
  int64_t rtt_flags_;
};

// A provider of interface I bound to an event topic and code.
template <class I>
class FakeBinding final : public Unimplemented<I>, public macro::Binding {
 public:
  FakeBinding(std::string name, std::string topic, std::string code)
      : Unimplemented<I>(std::move(name)), topic_(std::move(topic)), code_(std::move(code)) {}
  std::shared_ptr<macro::Btt> Btt() const override {
    auto btt = std::make_shared<macro::Btt>();
    btt->Topic = topic_;
    btt->Code = code_;
    return btt;
  }

 private:
  std::string topic_;
  std::string code_;
};

// An empty handler annotation, as a generated proxy's reference handler holds.
inline std::shared_ptr<const macro::MPI> EmptyHandler() {
  return std::make_shared<macro::MPIAnnotation>(std::make_shared<macro::Rtt>());
}

inline macro::ContextPtr Background() { return macro::PlainContext::Background(); }

// The Metadata of a registration record.
inline const types::Metadata& ContentOf(const types::Registration& registration) {
  const auto* metadata = registration.Content.As<std::shared_ptr<types::Metadata>>();
  if (!metadata || !*metadata) throw std::logic_error("the registration carries no Metadata");
  return **metadata;
}

}  // namespace mesh::mpc::testing
