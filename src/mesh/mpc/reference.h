// The transports' interfaces and the reference handler that makes every outgoing mesh call.
//
// A client proxy's operation hands the reference handler the call context, the operation's
// description and its arguments. The handler finds the operation's execution in the registry of
// executions, rewrites the target URN, picks the target address, builds the parameters envelope and
// runs the consumer chain; as the end of that chain it encodes the parameters with the schema's
// codec, hands the bytes to the transport consumer, decodes the reply and turns any code but
// success into an error.
//
// Thread-safe: one handler serves every task that uses its proxy; each call works on its own
// cloned context, envelope and invocation. The resolver, the chain and the consumer are filled
// once, on first use.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/codec/buffer.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/method.h"
#include "mesh/mpc/invocation.h"

namespace mesh::mpc {

// The client side of a transport: sends one call's request bytes to urn and gives the reply bytes.
class Consumer : public macro::SPI {
 public:
  static constexpr std::string_view kTypeName = "mpc.Consumer";
  virtual cause::Error Close() const = 0;
  virtual cause::Result<codec::BufferPtr> Consume(const macro::ContextPtr& ctx, const std::string& urn,
                                                  const std::shared_ptr<Execution>& execution,
                                                  const codec::BufferPtr& request) const = 0;
  virtual cause::Error Start() const = 0;
};

// The TLS configuration of a transport provider: PEM chain and key of the server, and the roots
// that client certificates must lead to (empty: none asked for).
struct ServerTLS {
  std::string CertChain;
  std::string PrivateKey;
  std::string ClientCAs;
};

// The server side of a transport: Start serves on the address until Close (TLS when tls is set).
class Provider : public macro::SPI {
 public:
  static constexpr std::string_view kTypeName = "mpc.Provider";
  virtual cause::Error Close() const = 0;
  virtual cause::Error Start(const macro::ContextPtr& ctx, const std::string& address,
                             const std::shared_ptr<const ServerTLS>& tls) const = 0;
};

// Finds the execution of an operation.
class Referencable {
 public:
  virtual ~Referencable() = default;
  virtual cause::Result<std::shared_ptr<Execution>> ReferExecution(
      const macro::ContextPtr& ctx, const macro::Inspector& inspector) const = 0;
};

// The caller that every client proxy holds.
class ReferenceHandler : public macro::Caller, public Invoker, public Referencable {
 public:
  // mpi: the annotation that the handler presents to the registry of executions with every
  // lookup (client proxies give one whose Rtt is empty); null for the generic handler.
  explicit ReferenceHandler(std::shared_ptr<const macro::MPI> mpi);

  // Makes one outgoing call of method with its arguments in declaration order; proxy is not used.
  // Success gives the returns envelope of the reply as a value of the envelope's own record type
  // that owns it (for a generated envelope E, result.As<E>(); for any, the type's returns hook);
  // a call answered locally gives no result and no error. A failure to find the execution is returned
  // before the consumer chain, without a digest line. REQUIRES: method outlives the call.
  cause::Result<macro::Any> Call(const macro::ContextPtr& ctx, const macro::Any& proxy,
                                 const macro::Inspector& method,
                                 const std::vector<macro::Any>& args) const override;
  // The end of the consumer chain: encode, send, decode, map the reply. A reply whose code is not
  // success, or that carries a cause record, is an error with the reply's code (E0000000500 for a
  // cause record under the success code) and its message (the cause record's text). REQUIRES:
  // the invocation carries an inspector.
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invocation& invocation) const override;
  // The execution of the operation in the registry of executions ("mesh-spi").
  cause::Result<std::shared_ptr<Execution>> ReferExecution(const macro::ContextPtr& ctx,
                                                           const macro::Inspector& inspector) const override;

  const std::shared_ptr<const macro::MPI>& MPI() const { return mpi_; }

 protected:
  // Sets the resolver of executions once: the first of the handler itself (at the first call) or
  // the given one wins. REQUIRES: refer outlives the handler.
  void SetRefer(const Referencable* refer) const;
  const Referencable& Refer() const;
  // The consumer chain around this handler, composed on first use.
  const Invoker& WithFilters() const;
  // The default transport consumer, kept once found; an error (and nothing kept) without one.
  cause::Result<std::shared_ptr<const Consumer>> WithConsumer() const;

 private:
  // Constant after construction.
  const std::shared_ptr<const macro::MPI> mpi_;

  // Filled once on first use and never changed after; each is published before it is read.
  mutable std::atomic<const Referencable*> refer_{nullptr};
  mutable std::once_flag filters_once_;
  mutable std::shared_ptr<const Invoker> invoker_;  // set under filters_once_

  mutable std::mutex consumer_mu_;  // serialises the resolution of consumer_
  mutable std::atomic<bool> consumer_ready_{false};
  mutable std::shared_ptr<const Consumer> consumer_;  // written once under consumer_mu_, then read freely
};

// The returns envelope that a call gave as its result (Call, Invoke), or null when the result is
// none: the result holds the envelope as a value of its own record type, or a reference to it.
// What is given shares ownership with the result.
std::shared_ptr<macro::Returns> ReturnsIn(const macro::Any& result);

// The target URN of a call: the schema's URN, moved to the node or institution of the top
// principal and renamed by the attributes "mesh.mpc.uname" and "mesh.mpc.name".
std::string RewriteURN(const macro::ContextPtr& ctx, const Execution& execution);
// The target address of a call for the URN text: the mesh address list in the no-rewrite run mode
// for the environment query, else the attribute "mesh.mpc.address", a direct route, the flag's
// address (with its port unless the port field is all zeros), or an available mesh address (empty
// when none is).
std::string RewriteAddress(const macro::ContextPtr& ctx, std::string_view urn);
// Whether a direct-route item, split at "=", applies to urn.
bool IsDirect(const types::URN& urn, const std::vector<std::string_view>& parts);

}  // namespace mesh::mpc
