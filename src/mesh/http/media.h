// Media types and their parameters ("multipart/form-data; boundary=x", "form-data; name=\"f\"").
//
// Thread-safe: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::http {

struct MediaType {
  std::string type;                           // in lower case, blanks trimmed
  std::map<std::string, std::string> params;  // names in lower case; quoted values unquoted
};

// Parses "type; name=value; name=\"quoted\"", with RFC 2231 "name*=charset''percent-text"
// values decoded as they are (UTF-8 and US-ASCII). A malformed parameter fails with
// "mime: invalid media parameter"; a parameter given twice with "mime: duplicate parameter name".
cause::Result<MediaType> ParseMediaType(std::string_view text);

// The text with ASCII letters in lower case, blanks trimmed.
std::string MediaTypeOnly(std::string_view text);

}  // namespace mesh::http
