// Small helpers the YAML, TOML and XML readers and writers share: scalar texts and their parsing.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/macro/type.h"

namespace mesh::codec::internal {

// Whether a kind is one of the integer kinds.
inline bool IsIntegerKind(macro::Kind k) { return k >= macro::Kind::kInt8 && k <= macro::Kind::kUint64; }

// The decimal text of an integer or the shortest text of a float object of kind k.
std::string NumberText(macro::Kind k, const void* v);

// Parses text (decimal, or with a "0x", "0o" or "0b" prefix, an optional sign and "_" between
// digits) into an integer object of kind k; false when it is no integer or does not fit.
bool ParseInteger(std::string_view text, macro::Kind k, void* v);
// Parses a float (also ".inf", "-.inf", ".nan", "inf", "nan") into a float object of kind k.
bool ParseFloat(std::string_view text, macro::Kind k, void* v);
// "true"/"True"/"TRUE" and the same for false.
bool ParseBool(std::string_view text, bool& out);

// A value as error texts show it: at most 10 bytes (else 7 and "..."), escaped.
std::string Shown(std::string_view value);

}  // namespace mesh::codec::internal
