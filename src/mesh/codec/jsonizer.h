// Jsonizer: the process-wide JSON engine, used by the "json" codec and directly by other records.
//
// Writing walks the value's Type: record fields in declaration order under their JSON keys
// (embedded records inline, kOmitEmpty fields left out when empty), map keys sorted, "<", ">" and
// "&" escaped as \u003c \u003e \u0026, no indentation and no newline at the end, absent values as
// null, Bytes as standard padded base64, floats in their shortest exact form.
//
// Reading hands a parser's events straight into the target (no document tree is built): simdjson's
// on-demand reader for texts up to MESH_CODEC_JSON_INDEXED_LIMIT bytes, nlohmann-json's SAX
// parser for longer ones and for every text simdjson finds broken (read again from the start, so
// that errors and what a broken text leaves in the target are the SAX parser's). Unknown keys are
// ignored, keys match without regard to case (an exact match wins), numbers read into an Any
// become doubles. ReadOptions change the last two: numbers
// into an Any can stay their texts (Number), and a key that matches no field of a record can
// fail the read ('json: unknown field "k"', reported like a type error once the rest is read). A value of the
// wrong JSON kind leaves its field unchanged and the first such error is reported after the rest has been
// read; syntax errors and nesting deeper than kMaxDepth end the read.
//
// Thread-safe: stateless; per-type plans are cached in the Types.
#pragma once

#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/macro/any.h"

namespace mesh::codec {

// A JSON number kept as its text, as read into an Any under ReadOptions::use_number. JSON writes
// it as that number again; the other codecs as its text.
struct Number {
  static constexpr std::string_view kTypeName = "json.Number";
  std::string Text;
  static constexpr auto kValue = &Number::Text;
  // The text itself; a text that is no JSON number fails ('json: invalid number literal "x"').
  cause::Result<std::string> MarshalJSON() const;
  bool operator==(const Number&) const = default;
};

struct ReadOptions {
  bool use_number = false;               // numbers into an Any become Numbers, not doubles
  bool disallow_unknown_fields = false;  // a key that matches no field of a record fails
};

class Jsonizer {
 public:
  // Appends the JSON text of value to out; an absent value is null.
  static cause::Error Marshal(const macro::Any& value, std::string& out);
  static cause::Result<std::string> Marshal(const macro::Any& value);
  // Appends the JSON text of the object v of type t.
  static cause::Error MarshalValue(const macro::Type* t, const void* v, std::string& out);

  // Reads text into target in place (see codec.h for targets); gives the target back.
  static cause::Result<macro::Any> Unmarshal(std::string_view text, const macro::Any& target);
  // Reads text into the object v of type t.
  static cause::Error UnmarshalValue(std::string_view text, const macro::Type* t, void* v,
                                     ReadOptions options = {});
  // Reads one MessagePack value into target through the same field tables (map keys as JSON
  // keys; "bin" values into bytes, else as texts); nesting and input are bounded like JSON's.
  static cause::Result<macro::Any> UnmarshalMsgpack(std::string_view bytes, const macro::Any& target);
  static cause::Error UnmarshalMsgpackValue(std::string_view bytes, const macro::Type* t, void* v);
  template <class T>
  static cause::Error Unmarshal(std::string_view text, T& out) {
    return UnmarshalValue(text, macro::TypeOf<T>(), &out);
  }
};

}  // namespace mesh::codec
