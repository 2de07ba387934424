// A map from names to values of any type, with its own XML form.
#include "mesh/macro/map_any.h"

#include <pugixml.hpp>
#include <sstream>

namespace mesh::macro {
namespace {

// Bytes from 0x80 up are accepted without decoding, so UTF-8 letters pass. The parameter must be
// unsigned, or such bytes would compare as negative where char is signed.
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

// The first byte has the stricter test; the loop tests it again harmlessly, since every start
// character is also a name character. "a-1" passes, "1a" and the empty text do not.
bool IsXMLName(std::string_view text) {
  if (text.empty() || !IsNameStart(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Appends to out and leaves what it already holds.
void FormatValue(std::string& out, const Any& value) {
  // The type is tested first because the switch below dereferences it.
  if (!value.type() || !value.HasValue()) {
    out += "<nil>";
    return;
  }
  const void* p = value.Ptr();
  // The kind decides the cast, so it must match the object that Ptr() points at.
  switch (value.type()->kind) {
    case Kind::kBool:
      out += *static_cast<const bool*>(p) ? "true" : "false";
      return;
    case Kind::kInt8:
      // to_string promotes the byte to int, so 65 comes out as "65" and not as the letter "A".
      out += std::to_string(*static_cast<const int8_t*>(p));
      return;
    case Kind::kInt16:
      out += std::to_string(*static_cast<const int16_t*>(p));
      return;
    case Kind::kInt32:
      out += std::to_string(*static_cast<const int32_t*>(p));
      return;
    case Kind::kInt64:
      out += std::to_string(*static_cast<const int64_t*>(p));
      return;
    case Kind::kUint8:
      out += std::to_string(*static_cast<const uint8_t*>(p));
      return;
    case Kind::kUint16:
      out += std::to_string(*static_cast<const uint16_t*>(p));
      return;
    case Kind::kUint32:
      out += std::to_string(*static_cast<const uint32_t*>(p));
      return;
    case Kind::kUint64:
      out += std::to_string(*static_cast<const uint64_t*>(p));
      return;
    case Kind::kFloat32:
      out += cause::FloatText(*static_cast<const float*>(p), true);
      return;
    case Kind::kFloat64:
      out += cause::FloatText(*static_cast<const double*>(p));
      return;
    case Kind::kString:
      out += *static_cast<const std::string*>(p);
      return;
    case Kind::kAny:
      // A nested Any is unwrapped as deep as it goes: one holding an Any that holds 7 gives "7",
      // and an empty inner one gives "<nil>".
      FormatValue(out, *static_cast<const Any*>(p));
      return;
    default:
      // Other kinds show their type name alone; their contents are not written.
      out += value.type()->name;
      return;
  }
}

// Children follow the map's key order. On an invalid key the children already appended stay in
// start, so the caller should drop it on error.
cause::Error MapAny::MarshalXML(pugi::xml_node& start) const {
  for (const auto& [key, value] : *this) {
    if (!IsXMLName(key)) {
      return cause::ErrorOf(cause::Error::Plain(cause::Sprintf("xml: start tag with invalid name %q", key)));
    }
    std::string text;
    FormatValue(text, value);
    pugi::xml_node child = start.append_child(key.c_str());
    // Stored as character data, which pugixml escapes on saving: "<nil>" is written as
    // "&lt;nil&gt;".
    child.append_child(pugi::node_pcdata).set_value(text.c_str());
  }
  return {};
}

cause::Error MapAny::UnmarshalXML(const pugi::xml_node& start) {
  for (pugi::xml_node child = start.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    size_t colon = name.find(':');
    // Cuts through the first colon only: "a:id" gives "id", "a:b:c" gives "b:c".
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    // Repeated names collapse into one entry, and an existing entry loses its value. Entries that
    // start does not name are kept.
    insert_or_assign(std::string(name), Any());
  }
  return {};
}

cause::Result<std::string> MapAny::MarshalXMLText(std::string_view name) const {
  if (!IsXMLName(name)) {
    return {"",
            cause::ErrorOf(cause::Error::Plain(cause::Sprintf("xml: start tag with invalid name %q", name)))};
  }
  pugi::xml_document doc;
  pugi::xml_node start = doc.append_child(std::string(name).c_str());
  // The partly filled document is local, so a failure returns no half-written text.
  if (cause::Error err = MarshalXML(start)) return {"", err};
  std::ostringstream out;
  // Writes no indentation or declaration and keeps both tags of an empty element: an empty map
  // named "m" gives "<m></m>".
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  return {out.str(), {}};
}

cause::Error MapAny::UnmarshalXMLText(std::string_view text) {
  pugi::xml_document doc;
  pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return cause::ErrorOf(cause::Error::Plain(std::string("XML syntax error: ") + r.description()));
  // The root's own name is not compared with anything; only its children matter.
  pugi::xml_node start = doc.document_element();
  if (!start) return cause::ErrorOf(cause::Error::Plain("EOF"));
  return UnmarshalXML(start);
}

}  // namespace mesh::macro
