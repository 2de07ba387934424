// A map from names to values of any type, with its own XML form.
//
// The XML codec writes a MapAny field as one element holding a child element per entry (named by
// the key, holding the value's default text form) and reads it back as the set of child names, each
// with an empty value. Other codecs treat it as an ordinary map.
//
// Thread-safe as a value: not synchronised; one task owns a map at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/macro/any.h"

namespace pugi {
class xml_node;
}

namespace mesh::macro {

class MapAny : public std::map<std::string, Any> {
 public:
  static constexpr std::string_view kTypeName = "macro.MapAny";
  using std::map<std::string, Any>::map;

  // Writes the entries as children of start, the element the enclosing record chose for the field.
  // A key that is not an XML name is refused with E0000000500 (it would otherwise inject markup).
  cause::Error MarshalXML(pugi::xml_node& start) const;
  // Adds one entry per child element of start (local name, empty value); other content is skipped.
  cause::Error UnmarshalXML(const pugi::xml_node& start);

  // Writes the map as a whole element named name.
  cause::Result<std::string> MarshalXMLText(std::string_view name) const;
  // Reads one whole element from text.
  cause::Error UnmarshalXMLText(std::string_view text);
};

// Whether text is an XML name (letters, digits, "_", "-", ".", ":", not starting with a digit,
// "-" or ".").
bool IsXMLName(std::string_view text);

// The default text form of a value: a text unchanged, numbers in decimal, true or false, "<nil>".
void FormatValue(std::string& out, const Any& value);

}  // namespace mesh::macro
