// Request binding: fills the parameters of a call from an HTTP request, by the request's method
// and content type.
//
// BindingFor chooses (content types compared without regard to letter case):
//   method "GET" (exactly)                              form
//   "application/json"                                  json
//   "text/xml", "application/xml"                       xml
//   "application/toml"                                  toml
//   "application/x-yaml"                                yaml
//   "application/msgpack", "application/x-msgpack"      msgpack
//   "application/x-protobuf"                            protobuf
//   "multipart/form-data"                               multipart/form-data
//   anything else, or none                              form
//
// Body bindings decode the body with the system's codecs (json, xml, yaml, toml) or with the
// MessagePack reader that feeds the JSON engine's field tables; keys match the records' serial
// keys, else their field names, without regard to case. Form bindings read the query, URL-encoded
// bodies and multipart bodies and set fields by field name (mesh/http/form.h). Protocol Buffers
// binds generated messages only. Every reader is bounded in nesting and size.
//
// Thread-safe: bindings hold no state.
#pragma once

#include <atomic>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/http/request.h"
#include "mesh/macro/any.h"

namespace mesh::http {

class Binding {
 public:
  virtual ~Binding() = default;
  // Fills target (see mesh/codec/codec.h for targets) from the request; gives the target back,
  // possibly partly filled on failure.
  virtual cause::Result<macro::Any> Bind(const Request& request, const macro::Any& target) const = 0;
  virtual std::string_view Name() const = 0;
};

// A binding that decodes the body alone; BindBody decodes bytes the same way.
class BodyBinding : public Binding {
 public:
  virtual cause::Result<macro::Any> BindBody(std::string_view body, const macro::Any& target) const = 0;
};

// The binding of a request with this method and content type (as ContentTypeOf gives it).
const Binding& BindingFor(std::string_view method, std::string_view content_type);
// The request's "Content-Type" cut before its first " " or ";", letter case as sent.
std::string_view ContentTypeOf(const Request& request);
std::string_view ContentTypeOf(const ::boost::beast::http::fields& headers);

// Process-wide switches of the JSON binding, both off: EnableDecoderUseNumber keeps numbers that
// bind into an untyped slot (an Any) as their texts (codec::Number) instead of doubles;
// EnableDecoderDisallowUnknownFields fails a body with an object key that matches no field
// ('json: unknown field "k"'). They are read at each binding.
inline std::atomic<bool> EnableDecoderUseNumber{false};
inline std::atomic<bool> EnableDecoderDisallowUnknownFields{false};

// The bindings themselves.
const Binding& FormBinding();
const Binding& MultipartBinding();
const BodyBinding& JsonBinding();
const BodyBinding& XmlBinding();
const BodyBinding& YamlBinding();
const BodyBinding& TomlBinding();
const BodyBinding& MsgpackBinding();
const BodyBinding& ProtobufBinding();

// The most a body binding reads into memory (a longer body fails with "http: request body too
// large").
inline constexpr uint64_t kMaxBodyRead = uint64_t{64} << 20;  // 64 MiB

}  // namespace mesh::http
