// The row form of the mesh interface tables, and what the rows declare.
//
// Each interface has one table, mesh/didor/def/<interface>.def, with one row per operation in slot
// order (by name), and one entry in the list of every table, mesh/didor/def/interfaces.def. A
// consumer defines the row macros it needs, includes the list (choosing the groups of tables it
// wants), then includes mesh/didor/def/undef.inc; a macro it leaves undefined expands to nothing
// (def/begin.inc). From the same rows come the abstract interface classes (def/declare.inc, used by
// the didor headers), the row data of rows.h, and the envelopes, method tables and client proxies
// (mesh/proxy/).
//
//   MESH_INTERFACE(I)
//       opens the table of interface I; its registry type name is "didor." #I.
//   MESH_OPERATION(I, Op, Seq, Service, Flags, Result, Args)
//       a remote operation. It takes the call context first and gives an error value last:
//       Outcome<Result> (the error alone when Result is void). Seq is its place in the method
//       table (1, 2, ...), Service the service name of its reference, Flags the reference flags.
//   MESH_METHOD(I, Op, Form, Result, Args)
//       a local operation without a service name, in one of four forms:
//         CALL     context first, Outcome<Result>;
//         CONTEXT  context first, Result itself (no error value);
//         ERROR    no context, Outcome<Result>;
//         PLAIN    no context, Result itself.
//   MESH_ARG(Type, Field, key)
//       one argument: its type, the name of its envelope field and its key, which is also the name
//       of the parameter. Arguments follow one another without separators.
//   MESH_ARG0(Type, Field, key)
//       the first argument of a method without a context (forms ERROR and PLAIN).
//   MESH_NO_ARGS
//       no argument besides the context.
//   MESH_END(I)
//
// Types in the rows are written without commas (aliases of mesh/types/values.h) so that each is
// one macro argument; every argument is passed as a const reference. Operations are const: one
// shared provider serves every task.
//
// Thread-safe: declarations only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"
#include "mesh/macro/context.h"
#include "mesh/types/values.h"

namespace mesh::didor {

// What an operation gives back: its result and an error value, or the error value alone.
template <class T>
struct OutcomeOf {
  using type = cause::Result<T>;
};
template <>
struct OutcomeOf<void> {
  using type = cause::Error;
};
template <class T>
using Outcome = typename OutcomeOf<T>::type;

}  // namespace mesh::didor

// Pieces of the declaring expansion (def/declare.inc).
#define MESH_DIDOR_RESULT_CALL(R) ::mesh::didor::Outcome<R>
#define MESH_DIDOR_RESULT_CONTEXT(R) R
#define MESH_DIDOR_RESULT_ERROR(R) ::mesh::didor::Outcome<R>
#define MESH_DIDOR_RESULT_PLAIN(R) R
#define MESH_DIDOR_CONTEXT_CALL const ::mesh::macro::ContextPtr& ctx
#define MESH_DIDOR_CONTEXT_CONTEXT const ::mesh::macro::ContextPtr& ctx
#define MESH_DIDOR_CONTEXT_ERROR
#define MESH_DIDOR_CONTEXT_PLAIN
