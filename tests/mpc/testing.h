// Shared pieces of the generic and service handler tests: the process registry set up once, a
// URN text from its parts, the "json" codec, and an invoker that records what reaches it.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes.h"
#include "mesh/codec/codec.h"
#include "mesh/codec/register.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/filter.h"
#include "mesh/mpc/invocation.h"
#include "mesh/mpc/register.h"
#include "mesh/types/urn.h"

namespace mesh::mpc::testing {

// The direct route that the address tests rely on: calls of "svc.direct" names to the node
// lx0000000000001 go to 10.9.9.9:7000.
inline constexpr const char* kDirect = "svc.direct@lx0000000000001=10.9.9.9:7000";

// Once per process: the direct route setting, the codecs and the call core in the process
// registry, and a loop-back consumer as the default transport ("grpc"), which tests replace.
inline void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("MESH_DIRECT", kDirect, 1);
    codec::RegisterCodecs();
    RegisterCallCore();
    macro::Provide<Consumer>(std::make_shared<FakeConsumer>());
  });
}

inline std::shared_ptr<codec::Codec> CodecNamed(const std::string& name) {
  return macro::Load<codec::Codec>().GetAs<codec::Codec>(name);
}

// The text of a URN of name on node with the flag's protocol and codec codes; the other flag
// fields are those of a typical published service.
inline std::string URNText(const std::string& name, const std::string& proto = "01",
                           const std::string& codec = "00", const std::string& node = "lx0000000000000") {
  types::URN urn;
  urn.NodeId = node;
  urn.Name = name;
  urn.Flag = types::URNFlag{"00", proto, codec, "1.6.0", "01", "02", "03", "04", "10.1.2.3", "8080"};
  return urn.String();
}

// A provider of the Invoker interface under name that records the invocations that reach it and
// answers with its name (or with Fail when set).
class RecordingInvoker final : public Invoker, public macro::SPI {
 public:
  explicit RecordingInvoker(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx,
                                   const Invocation& invocation) const override {
    std::lock_guard lock(mu);
    contexts.push_back(ctx);
    invocations.push_back(&invocation);
    return {macro::Any::Of(name_), Fail};
  }
  const std::string& Name() const { return name_; }
  cause::Error Fail;
  mutable std::mutex mu;
  mutable std::vector<macro::ContextPtr> contexts;
  mutable std::vector<const Invocation*> invocations;

 private:
  std::string name_;
};

}  // namespace mesh::mpc::testing
