// The value forms that the shared records and the mesh interfaces use for values that may be
// absent.
//
// Absent and empty differ on the wire (JSON null versus [] or {}), so lists and maps that can be
// absent are optional containers, records that can be absent are shared handles, and byte strings
// carry their own null state (macro::Bytes).
//
// Thread-safe: type names only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/macro/any.h"
#include "mesh/macro/type.h"

namespace mesh::types {

using Bytes = macro::Bytes;
// A list that may be absent.
template <class E>
using List = std::optional<std::vector<E>>;
// A list of record references that may be absent.
template <class R>
using Refs = std::optional<std::vector<std::shared_ptr<R>>>;
using Strings = List<std::string>;
using StringMap = std::optional<std::map<std::string, std::string>>;
using BytesMap = std::optional<std::map<std::string, Bytes>>;
using AnyMap = std::optional<std::map<std::string, macro::Any>>;
using AnyList = List<macro::Any>;
using AnyMapList = List<std::map<std::string, macro::Any>>;

}  // namespace mesh::types
