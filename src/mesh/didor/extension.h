// The extension points that the hosting program or the system fills: the root key, diagnostics
// plug-ins, generic calls by URN, the fuzzy endpoint's stickers, key holders and cryptors.
//
// Thread-safe: every registered provider is one shared instance reached from many tasks.
#pragma once

#include "mesh/crypt/cryptor.h"
#include "mesh/didor/declare.h"
#include "mesh/didor/records.h"

namespace mesh::didor {

#include "mesh/didor/def/declare.inc"
#define MESH_TABLES_EXTENSION 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"

// One service of the fuzzy endpoint: a sample input and output, the reference annotation that
// names its service, and the operation from input to output. Stickers register under the form
// whose two types are any value (IEndpointSticker).
template <class Input, class Output>
class EndpointSticker {
 public:
  static constexpr std::string_view kTypeName = "didor.EndpointSticker";
  virtual ~EndpointSticker() = default;
#define MESH_METHOD(I, Op, Form, R, Args) \
  virtual MESH_DIDOR_RESULT_##Form(R) Op(MESH_DIDOR_CONTEXT_##Form Args) const = 0;
#define MESH_ARG(T, F, k) , const T& k
#define MESH_TABLES_TEMPLATE 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
};
using IEndpointSticker = EndpointSticker<macro::Any, macro::Any>;

// The cryptor interface is mesh::crypt::Cryptor; its table names the remote operations, and the
// class must declare exactly those.
using Cryptor = crypt::Cryptor;
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args)                                       \
  static_assert(std::is_same_v<decltype(&Cryptor::Op),                                            \
                               Outcome<R> (Cryptor::*)(const macro::ContextPtr& ctx Args) const>, \
                "Cryptor::" #Op " differs from its table");
#define MESH_ARG(T, F, k) , const T& k
#define MESH_TABLES_FOREIGN 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"

}  // namespace mesh::didor
