// The parsed form of an address text, as the address URLs hold it.
//
// The parser follows the generic URL syntax with one widening that mesh addresses need: the host
// may list several entries joined by "," ("a:1,b:2"), and only the port after the last ":" has
// to be decimal. Strict URL libraries refuse such hosts, so this is our own. Texts are written
// back in their encoded form (path and fragment percent-encoded where needed, the query as
// given).
//
// Thread-safe: values; the functions keep no state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"

namespace mesh::types {

struct URI {
  std::string scheme;               // lower case; empty when the text has none
  std::string opaque;               // the rest of a text with a scheme and no "/" after it
  std::optional<std::string> user;  // the user information before "@", as written
  bool omit_host = false;           // a scheme, then a path without "//" ("a:/x")
  std::string host;                 // decoded; may hold several "host:port" entries
  std::string path;                 // decoded
  std::string raw_path;             // the encoded path as written, when it differs from the default
  bool force_query = false;         // the text ends with a "?" and has no other
  std::string raw_query;            // the encoded query, without "?"
  std::string fragment;             // decoded
  std::string raw_fragment;         // as raw_path, for the fragment

  // The encoded text of the address.
  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
};

// Parses an address text. Errors read 'parse "<text>": <reason>'.
cause::Result<URI> ParseURI(std::string_view text);

// Query parameters: each key with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// The parameters of an encoded query; pairs that do not decode are skipped.
QueryValues ParseQuery(std::string_view query);
// The encoded query: keys in ascending order, keys and values percent-encoded ("+" for a blank).
std::string EncodeQuery(const QueryValues& values);
// A text percent-encoded as one query key or value.
std::string QueryEscape(std::string_view s);

}  // namespace mesh::types
