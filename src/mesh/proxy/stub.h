// The server sides of published interfaces: the other half of the client proxies, made from the
// same interface tables.
//
// An interface I that this node publishes has two kinds of provider, both made from I's table by
// mesh/proxy/stub.inc:
//   - the interface-level server side, ServerSideOf<I, Impl>: an I that passes every operation to
//     the local implementation (an Impl), results unchanged. It is a provider "mesh-spi" with the
//     service annotation "mesh-mps" (nothing else set), so the call core publishes one service per
//     operation of I's client proxy. When Impl is a macro::ServiceInspector, so is the server
//     side (its Inspect is Impl's), and the call core publishes the inspected references instead.
//   - one stub per operation (meshIOpMPS), holding the server side as an I: a provider whose Att
//     and Stt names are the operation's service name with every "${mesh.name}" replaced by this
//     node's mesh name (read at each call of Att or Stt, so the registration fixes the name known
//     while the process initialises). As an mpc::Invoker it serves incoming calls: an operation
//     with arguments takes them from its own parameters envelope (any other envelope gives
//     "Service %s parameters can't compatible. ", E0000000600, with the call context's URN); an
//     operation without arguments is called at once, the parameters unread. As a macro::Caller it
//     takes positional arguments: argument i, when present and of the i-th argument's type, is
//     that argument; a missing, empty or differently typed one passes as its type's empty value.
//     Either way a value operation gives its value (typed as the operation's result) and its
//     error unchanged; an error-only operation gives no value and its error.
//
// RegisterServerSide<I>(side) files the server side under I, then each stub, in the operation
// order of I's table (the rows' sequence numbers), under Invoker and then Caller.
//
// To publish the interface of a table (mesh/didor/def/ or a table kept elsewhere), a source file
// defines MESH_PROXY_TABLE as the table's path (and MESH_PROXY_SCOPE as the interface class's
// namespace when it is not ::mesh::didor), makes the table's envelopes known (they are declared
// by mesh/proxy/envelopes.h for the listed tables, by its own expansion of mesh/proxy/table.inc
// for a table kept elsewhere, else by including mesh/proxy/declare.inc inside namespace
// mesh::proxy), includes mesh/proxy/stub.inc and then calls RegisterServerSide, for example:
//
//   #define MESH_PROXY_SCOPE ::mesh::sidecar
//   #define MESH_PROXY_TABLE "mesh/sidecar/sidecar.def"
//   #include "mesh/proxy/table.inc"      // the envelopes, method table and client proxy
//   #define MESH_PROXY_SCOPE ::mesh::sidecar
//   #include "mesh/proxy/stub.inc"       // the server side and the stubs
//   #undef MESH_PROXY_TABLE
//   ...
//   proxy::RegisterServerSide<sidecar::Sidecar>(
//       proxy::NewServerSide<sidecar::Sidecar>(std::make_shared<const MeshSidecar>()));
//
// A server side that answers an operation itself derives from ServerSideOf<I, Impl> and
// overrides that operation.
//
// Thread-safe: server sides and stubs are immutable once made and serve every task at once.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/didor/declare.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"
#include "mesh/macro/method.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/invocation.h"

namespace mesh::proxy {

// The annotations of every interface-level server side: Att "mesh-spi", Stt "mesh-mps".
class ServerSide : public macro::SPI, public macro::MPS {
 public:
  // A new annotation on each call.
  std::shared_ptr<macro::Att> Att() const override;
  std::shared_ptr<macro::Stt> Stt() const override;
  // Whether the side's operation of that name (as its table's row names it, e.g. "Version")
  // never blocks, as mpc::Invoker::NeverBlocks says; its stub then declares so. None by default:
  // a side says so for an operation only where its code shows it.
  virtual bool NeverBlocks(std::string_view operation) const {
    (void)operation;
    return false;
  }
};

// A per-operation stub: an Invoker and a Caller under the operation's service name.
class Stub : public mpc::Invoker, public macro::Caller, public macro::SPI, public macro::MPS {
 public:
  // service: the operation's service name as its row writes it; seq: its place in the table;
  // operation: the operation's name in the table.
  Stub(std::string service, int seq, std::string_view operation = {})
      : service_(std::move(service)), seq_(seq), operation_(operation) {}

  // A new annotation on each call, named by ServiceName().
  std::shared_ptr<macro::Att> Att() const override;
  std::shared_ptr<macro::Stt> Stt() const override;
  // The service name with every "${mesh.name}" replaced by this node's mesh name, now.
  std::string ServiceName() const;
  int Seq() const { return seq_; }
  std::string_view Operation() const { return operation_; }
  // What the server side said of the operation at registration (RegisterServerSide).
  bool NeverBlocks() const override { return never_blocks_; }
  // REQUIRES: registration time, before the stub is filed.
  void DeclareNeverBlocks() { never_blocks_ = true; }

 private:
  const std::string service_;
  const int seq_;
  const std::string_view operation_;
  bool never_blocks_ = false;
};

namespace internal {

// Nothing when Impl is no service inspector.
template <class Impl, bool = std::is_base_of_v<macro::ServiceInspector, Impl>>
class InspectorOf {
 protected:
  explicit InspectorOf(const std::shared_ptr<const Impl>&) {}
};
// A service inspector whose Inspect is Impl's.
template <class Impl>
class InspectorOf<Impl, true> : public macro::ServiceInspector {
 public:
  std::vector<std::shared_ptr<macro::MPI>> Inspect() const override { return impl_->Inspect(); }

 protected:
  explicit InspectorOf(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  const std::shared_ptr<const Impl> impl_;
};

// "Service %s parameters can't compatible. " (E0000000600) with the URN text of ctx as a call
// context.
cause::Error Incompatible(const macro::ContextPtr& ctx);

// A stub's result from the operation's outcome: the value typed R and the error, or the error
// alone for an error-only operation.
template <class R>
cause::Result<macro::Any> Answer(didor::Outcome<R> outcome) {
  if constexpr (std::is_void_v<R>) {
    return {macro::Any(), std::move(outcome)};
  } else {
    return {macro::Any::Of(std::move(outcome.value)), std::move(outcome.err)};
  }
}

}  // namespace internal

// The interface-level server side of interface I over the implementation Impl; defined for each
// table that a source expands through mesh/proxy/stub.inc.
template <class I, class Impl>
class ServerSideOf;

// A new server side of I over impl. REQUIRES: impl is not null.
template <class I, class Impl>
std::shared_ptr<ServerSideOf<I, Impl>> NewServerSide(std::shared_ptr<const Impl> impl) {
  return std::make_shared<ServerSideOf<I, Impl>>(std::move(impl));
}

// The stubs of I's operations over service, in table order (not yet sorted by sequence); defined
// for each table that a source expands through mesh/proxy/stub.inc.
template <class I>
std::vector<std::shared_ptr<Stub>> StubsOf(std::shared_ptr<const I> service);

// Files side under I, then the stubs of I's operations over side, in operation order, each under
// Invoker and then Caller; a stub never blocks where a ServerSide says so of its operation.
// REQUIRES: registration time (before other tasks read these loaders).
template <class I, class Side>
requires std::derived_from<Side, I> && std::derived_from<Side, macro::SPI>
void RegisterServerSide(const std::shared_ptr<Side>& side, macro::Registry& registry = macro::Ark()) {
  registry.Provide(macro::Inspect<I>(), std::static_pointer_cast<macro::SPI>(side));
  std::vector<std::shared_ptr<Stub>> stubs = StubsOf<I>(std::static_pointer_cast<const I>(side));
  std::stable_sort(stubs.begin(), stubs.end(),
                   [](const auto& a, const auto& b) { return a->Seq() < b->Seq(); });
  for (const std::shared_ptr<Stub>& stub : stubs) {
    if constexpr (std::derived_from<Side, ServerSide>) {
      if (side->NeverBlocks(stub->Operation())) stub->DeclareNeverBlocks();
    }
    registry.Provide(macro::Inspect<mpc::Invoker>(), std::static_pointer_cast<macro::SPI>(stub));
    registry.Provide(macro::Inspect<macro::Caller>(), std::static_pointer_cast<macro::SPI>(stub));
  }
}

}  // namespace mesh::proxy

// Pieces of the stub expansion (stub.inc): the arguments of a row, each expanded to (Type, Field,
// key), walked for the forwarded arguments and for the fields of the parameters envelope.
#define MESH_STUB_FORWARD(args) MESH_PROXY_END(MESH_STUB_FORWARD_A args)
#define MESH_STUB_FORWARD_A(T, F, k) , k MESH_STUB_FORWARD_B
#define MESH_STUB_FORWARD_B(T, F, k) , k MESH_STUB_FORWARD_A
#define MESH_STUB_FORWARD_A_END
#define MESH_STUB_FORWARD_B_END
#define MESH_STUB_FIELDS(args) MESH_PROXY_END(MESH_STUB_FIELD_A args)
#define MESH_STUB_FIELD_A(T, F, k) , parameters->F MESH_STUB_FIELD_B
#define MESH_STUB_FIELD_B(T, F, k) , parameters->F MESH_STUB_FIELD_A
#define MESH_STUB_FIELD_A_END
#define MESH_STUB_FIELD_B_END
