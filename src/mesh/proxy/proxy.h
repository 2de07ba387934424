// The client proxies: for every mesh interface with remote operations, a provider "mesh-mpi" that
// implements each operation by handing the call to a caller of its own (the call core's reference
// handler) and giving back the content of the reply.
//
// The proxy of interface I (meshIMPI, compiled with I's envelopes from I's table, see table.inc)
// is made by NewProxy<I>() and filed by RegisterProxy<I>(). Every operation does the same: look its
// method record up (once, when the proxy is made), hand the caller the call context, the proxy's
// caller as the proxy, the method record and the arguments in order, each typed as declared (an
// argument of any value passes as given: an absent one is an untyped null), and take the reply:
//   - the call's error: the zero result with that error, unchanged;
//   - an error-only operation: the call's error alone, whatever the reply;
//   - a value operation: the Content of the reply when the reply is this very operation's returns
//     envelope, else the zero result and "Cant resolve response " (E0000000500).
//
// Thread-safe: a proxy is shared by every task; its caller and method table are fixed when it is
// made and only read afterwards.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/didor/declare.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"
#include "mesh/macro/method.h"
#include "mesh/macro/registry.h"
#include "mesh/proxy/envelope.h"

namespace mesh::proxy {

// What every client proxy is besides its interface: a provider "mesh-mpi", a reference annotation
// "mesh-mpi" and an Interface with its method table.
class Proxy : public macro::SPI, public macro::MPI, public macro::Interface {
 public:
  // REQUIRES: invoker is not null.
  Proxy(macro::MethodTable methods, std::shared_ptr<macro::Caller> invoker);

  // A new Att on each call: Name "mesh-mpi", everything else zero.
  std::shared_ptr<macro::Att> Att() const override;
  // A new Rtt on each call: Name "mesh-mpi", everything else empty.
  std::shared_ptr<macro::Rtt> Rtt() const override;
  // The method table: one record per operation under the operation's name (the records are the
  // proxy's own, shared, never changed).
  macro::MethodTable GetMethods() const override;

  // The caller that every operation hands its call to.
  const std::shared_ptr<macro::Caller>& Invoker() const { return invoker_; }

 protected:
  // The method record of an operation of the proxy's interface. REQUIRES: the table has it (the
  // proxy's own operations always are).
  const macro::Method& MethodOf(std::string_view name) const;
  // Hands one call to the caller, with the caller itself as the proxy.
  cause::Result<macro::Any> Call(const macro::ContextPtr& ctx, const macro::Method& method,
                                 const std::vector<macro::Any>& args) const;

 private:
  // Constant after construction.
  const macro::MethodTable methods_;
  const std::shared_ptr<macro::Caller> invoker_;
  const macro::Any self_;  // invoker_ as the proxy of every call
};

// The caller of a proxy made for production: a reference handler of its own whose annotation holds
// an Rtt with every field empty.
std::shared_ptr<macro::Caller> NewReferenceHandler();

// The client proxy of interface I on invoker (a new reference handler when null); defined for
// every interface whose table is compiled into the proxy library, and for tables kept elsewhere
// where their source includes table.inc.
template <class I>
std::shared_ptr<I> NewProxy(std::shared_ptr<macro::Caller> invoker = nullptr);

// Files a new client proxy of I, with a reference handler of its own, under I and "mesh-mpi" in
// the process registry.
template <class I>
void RegisterProxy() {
  macro::Ark().Provide(macro::Inspect<I>(), std::dynamic_pointer_cast<macro::SPI>(NewProxy<I>()));
}

namespace internal {

// "Cant resolve response " (E0000000500): a value operation's reply that is not its returns
// envelope, or no reply at all.
cause::Error CantResolve();

// One element of an operation's argument list: a copy of the argument typed as declared, so that
// nothing the caller keeps of the list outlives what it refers to; a value of any type passes as
// given (its copies share what it holds).
template <class T>
macro::Any Element(const T& argument) {
  return macro::Any::Of(argument);
}
inline macro::Any Element(const macro::Any& argument) { return argument; }

// The returns envelope E in a call's successful result, or null: the result holds E itself (as
// the reference handler gives a reply), or a reference to a returns envelope that is an E. *shared
// tells whether others may hold the same envelope.
template <class E>
E* ReturnsOf(macro::Any& result, bool* shared) {
  *shared = result.Shared().use_count() != 1;
  if (E* returns = result.template As<E>()) return returns;
  const auto* held = std::as_const(result).template As<std::shared_ptr<macro::Returns>>();
  if (!held) return nullptr;
  *shared = *shared || held->use_count() != 1;
  return dynamic_cast<E*>(held->get());
}

// The result of an operation whose returns envelope is E and whose result is R, from the call's
// reply (see the file comment).
template <class E, class R>
didor::Outcome<R> Finish(cause::Result<macro::Any> reply) {
  if constexpr (std::is_void_v<R>) {
    return std::move(reply.err);
  } else {
    if (reply.err) return {R{}, std::move(reply.err)};
    bool shared = true;
    E* returns = ReturnsOf<E>(reply.value, &shared);
    if (!returns) return {R{}, CantResolve()};
    if constexpr (E::kInterface) {
      const R* value = std::as_const(returns->Content).template As<R>();
      return {value ? *value : R{}, {}};
    } else if (shared) {
      return {returns->Content, {}};
    } else {
      // The reply is this call's alone: its content moves out.
      return {std::move(returns->Content), {}};
    }
  }
}

}  // namespace internal

// The proxies of the tables listed in mesh/didor/def/interfaces.def with remote operations.
#define MESH_INTERFACE(I) \
  template <>             \
  std::shared_ptr<didor::I> NewProxy<didor::I>(std::shared_ptr<macro::Caller> invoker);
#define MESH_TABLES_SERVICE 1
#define MESH_TABLES_FOREIGN 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"

}  // namespace mesh::proxy

// Pieces of the proxy expansion (table.inc): the arguments of a row, each expanded to (Type,
// Field, key), walked once for the parameters of the operation and once for its argument list.
#define MESH_PROXY_PARAMETERS(args) MESH_PROXY_END(MESH_PROXY_PARAMETER_A args)
#define MESH_PROXY_PARAMETER_A(T, F, k) , const T& k MESH_PROXY_PARAMETER_B
#define MESH_PROXY_PARAMETER_B(T, F, k) , const T& k MESH_PROXY_PARAMETER_A
#define MESH_PROXY_PARAMETER_A_END
#define MESH_PROXY_PARAMETER_B_END
#define MESH_PROXY_ELEMENTS(args) MESH_PROXY_END(MESH_PROXY_ELEMENT_A args)
#define MESH_PROXY_ELEMENT_A(T, F, k) ::mesh::proxy::internal::Element(k), MESH_PROXY_ELEMENT_B
#define MESH_PROXY_ELEMENT_B(T, F, k) ::mesh::proxy::internal::Element(k), MESH_PROXY_ELEMENT_A
#define MESH_PROXY_ELEMENT_A_END
#define MESH_PROXY_ELEMENT_B_END
