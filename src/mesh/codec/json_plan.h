// What the JSON engine derives once per record type: field keys, their written prefixes and the
// flattened key table for reading (embedded records' fields included).
//
// Thread-safe: plans are built once per type, cached in the Type and never changed.
#pragma once

#include <string>
#include <vector>

#include "mesh/cause/strings.h"
#include "mesh/macro/type.h"

namespace mesh::codec::internal {

struct JsonField {
  const macro::FieldInfo* info;
  const macro::Type* type;
  std::string prefix;  // the escaped key, quoted, and ":"
};

// One key a record reads: the chain of fields from the record down to the one that takes the
// value (more than one when the key belongs to an embedded record).
struct JsonKey {
  std::string key;
  std::vector<const macro::FieldInfo*> path;
  const macro::Type* type;
};

struct JsonPlan {
  std::vector<JsonField> fields;  // declaration order
  std::vector<JsonKey> keys;      // outer keys first, then those of embedded records
};

const JsonPlan& PlanOf(const macro::Type* record);

using cause::EqualFold;

}  // namespace mesh::codec::internal
