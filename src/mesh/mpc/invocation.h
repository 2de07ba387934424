// The vocabulary in which the call core passes calls around.
//
// An Invocation is one call in flight: what is called (its Inspector and Execution), with which
// parameters envelope and for which URN. An Invoker takes an invocation: a link of a filter chain,
// the end of a chain, or an operation of a server side registered under its service name. An
// Execution is one callable operation together with its schema (Generic), the Reference or Service
// record that says how it is reached.
//
// Thread-safe: executions, inspectors and invokers are immutable once made and shared by every
// task; an invocation and its envelopes belong to one call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/codec/buffer.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"
#include "mesh/macro/context.h"
#include "mesh/macro/method.h"
#include "mesh/types/registration.h"
#include "mesh/types/urn.h"

namespace mesh::mpc {

class Execution;
class Invoker;

using AttachmentMap = std::shared_ptr<std::map<std::string, std::string>>;

// One call in flight.
class Invocation {
 public:
  virtual ~Invocation() = default;
  // The call's arguments (those of the parameters envelope).
  virtual std::vector<macro::Any> GetArguments(const macro::ContextPtr& ctx) const = 0;
  // The attachment map of the parameters envelope: the live map, or null when it has none.
  virtual AttachmentMap GetAttachments(const macro::ContextPtr& ctx) const = 0;
  // The request bytes as received; null when the call did not arrive as bytes.
  virtual const codec::BufferPtr& GetBuffer() const = 0;
  virtual const std::shared_ptr<Execution>& GetExecution() const = 0;
  virtual const std::shared_ptr<const macro::Inspector>& GetInspector() const = 0;
  virtual const std::shared_ptr<macro::Parameters>& GetParameters() const = 0;
  // The invoker that made the call.
  virtual const std::shared_ptr<const Invoker>& GetProxy() const = 0;
  // The parsed target URN; null when the call carries none.
  virtual const std::shared_ptr<const types::URN>& GetURN() const = 0;
};

// Takes an invocation and gives its result.
class Invoker {
 public:
  static constexpr std::string_view kTypeName = "mpc.Invoker";
  virtual ~Invoker() = default;
  virtual cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx,
                                           const Invocation& invocation) const = 0;
  // Whether every call of this invoker is declared to return without waiting: no input or output
  // but log lines, no other call, no lock held across a wait, and work bounded by what the call
  // brings. A transport runs such a call on the thread that read it, without a hand-off; any
  // other goes where it may wait without holding up other calls. False unless declared.
  virtual bool NeverBlocks() const { return false; }
};

// A function that serves as an Invoker: each link of a composed filter chain.
class InvokerFn final : public Invoker {
 public:
  using Fn =
      std::function<cause::Result<macro::Any>(const macro::ContextPtr& ctx, const Invocation& invocation)>;
  // never_blocks: what NeverBlocks gives.
  explicit InvokerFn(Fn fn, bool never_blocks = false) : fn_(std::move(fn)), never_blocks_(never_blocks) {}
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx,
                                   const Invocation& invocation) const override {
    return fn_(ctx, invocation);
  }
  bool NeverBlocks() const override { return never_blocks_; }

 private:
  const Fn fn_;
  const bool never_blocks_;
};

// The schema of an execution: how its operation is reached.
class Generic {
 public:
  virtual ~Generic() = default;
  virtual std::string GetCodec() const = 0;
  virtual std::string GetProto() const = 0;
  virtual int64_t GetRetries() const = 0;
  virtual int64_t GetTimeout() const = 0;
  virtual std::string GetURN() const = 0;
};

// A Reference or Service record seen as a schema; the record stays reachable (Record) for the
// metadata registration, which sends it as it is.
template <class R>
class Schema final : public Generic {
 public:
  explicit Schema(std::shared_ptr<R> record) : record_(std::move(record)) {}
  std::string GetCodec() const override { return record_->GetCodec(); }
  std::string GetProto() const override { return record_->GetProto(); }
  int64_t GetRetries() const override { return record_->GetRetries(); }
  int64_t GetTimeout() const override { return record_->GetTimeout(); }
  std::string GetURN() const override { return record_->GetURN(); }
  const std::shared_ptr<R>& Record() const { return record_; }

 private:
  const std::shared_ptr<R> record_;
};
using ReferenceSchema = Schema<types::Reference>;
using ServiceSchema = Schema<types::Service>;

// One callable operation with its schema; as an Invoker it runs the operation (a transport hands
// an incoming call to the execution it found, which is also the invocation's proxy). It never
// blocks (Invoker::NeverBlocks) when everything its calls pass through is declared so.
class Execution : public Invoker {
 public:
  // The description of the operation.
  virtual std::shared_ptr<const macro::Inspector> Inspect() const = 0;
  virtual std::shared_ptr<const Generic> Schema() const = 0;
};

// The invocation that callers and transports build: each getter gives its field.
struct ServiceInvocation final : public Invocation {
  std::shared_ptr<const Invoker> Proxy;
  std::shared_ptr<const macro::Inspector> Inspector;
  std::shared_ptr<macro::Parameters> Parameters;
  codec::BufferPtr Buffer;
  std::shared_ptr<mpc::Execution> Execution;
  std::shared_ptr<const types::URN> URN;

  std::vector<macro::Any> GetArguments(const macro::ContextPtr& ctx) const override {
    return Parameters ? Parameters->GetArguments(ctx) : std::vector<macro::Any>();
  }
  AttachmentMap GetAttachments(const macro::ContextPtr& ctx) const override {
    return Parameters ? Parameters->GetAttachments(ctx) : nullptr;
  }
  const codec::BufferPtr& GetBuffer() const override { return Buffer; }
  const std::shared_ptr<mpc::Execution>& GetExecution() const override { return Execution; }
  const std::shared_ptr<const macro::Inspector>& GetInspector() const override { return Inspector; }
  const std::shared_ptr<macro::Parameters>& GetParameters() const override { return Parameters; }
  const std::shared_ptr<const Invoker>& GetProxy() const override { return Proxy; }
  const std::shared_ptr<const types::URN>& GetURN() const override { return URN; }
};

}  // namespace mesh::mpc
