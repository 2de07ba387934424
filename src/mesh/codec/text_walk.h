// Small helpers the YAML, TOML and XML readers and writers share: scalar texts and their parsing.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "mesh/cause/error.h"
#include "mesh/macro/type.h"

namespace mesh::codec::internal {

// An error with this text alone.
inline cause::Error Plain(std::string text) { return cause::Error::Plain(std::move(text)); }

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

// A library's error message for our error texts: at most 80 bytes, quoted when it holds bytes
// that are not printable ASCII.
std::string Sanitized(std::string_view message);

// The length of the valid UTF-8 sequence that starts at s[i] (a byte of 0x80 or more), or 0.
size_t Utf8Length(std::string_view s, size_t i);

// s with every byte that starts no valid UTF-8 sequence (overlong forms and surrogates included)
// replaced by U+FFFD, and every character that refused names (when given) too; writers whose
// readers refuse broken UTF-8, or characters that the writer cannot escape, write this.
std::string ValidUtf8(std::string_view s, bool (*refused)(uint32_t rune) = nullptr);

// Which key of a field a format matches by.
using FieldKey = std::string macro::FieldInfo::*;

// The field of record (at obj) whose key equals name (exactly, or with fold also without regard
// to ASCII case when no exact match exists); the fields of embedded records count as the
// record's own. Gives the field's type and object, or false.
bool FindField(const macro::Type* record, void* obj, std::string_view name, FieldKey key, bool fold,
               const macro::Type*& type, void*& target);

}  // namespace mesh::codec::internal
