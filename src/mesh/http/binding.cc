// The bindings and the table that chooses one per request.
#include "mesh/http/binding.h"

#include "mesh/cause/strings.h"
#include "mesh/codec/codec.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/codec/text_codecs.h"
#include "mesh/http/form.h"
#include "mesh/http/multipart.h"
#include "mesh/http/validate.h"

namespace mesh::http {
namespace {

using cause::Error;
using macro::Any;

// What a binding gives back: the target, or the new value a target without an object got.
cause::Result<Any> Done(Any value, Error err) { return {std::move(value), std::move(err)}; }

// A body binding over one reader: Bind reads the body (bounded) and hands it to BindBody.
template <class Self>
class BodyBindingOf : public BodyBinding {
 public:
  // Stops before decoding when there is no body or reading it fails, and then gives target back as
  // it came. Otherwise the whole body is in memory before the format's own BindBody sees it.
  cause::Result<Any> Bind(const Request& request, const Any& target) const override {
    if (!request.body) return {target, Error::Plain("invalid request")};
    auto [body, err] = request.body->ReadAll(kMaxBodyRead);
    if (err) return {target, err};
    return BindBody(body, target);
  }
};

// Reads with a text codec's reader, then validates.
using TextReader = Error (*)(std::string_view, const codec::Target&);
// The shared path of the text formats and MessagePack; reader and validation are fixed at compile
// time. Once the target is resolved, every return carries resolved.result rather than target, even
// on failure, since a target that came without an object has its new value only there.
template <TextReader kRead, bool kValidate>
cause::Result<Any> ReadText(std::string_view body, const Any& target) {
  auto [resolved, err] = codec::ResolveTarget(target);
  if (err) return {target, err};
  // A failed read returns here, so validation never runs on a partly filled object.
  if (Error e = kRead(body, resolved)) return Done(resolved.result, e);
  if (!kValidate) return Done(resolved.result, {});
  return Done(resolved.result, ValidateStruct(resolved.type, resolved.object));
}

// Loads both switches afresh for each body. The relaxed loads order nothing between them: a caller
// that flips both while requests are served may have one body read with the new value of one and
// the old value of the other.
Error ReadJson(std::string_view text, const codec::Target& t) {
  codec::ReadOptions options;
  options.use_number = EnableDecoderUseNumber.load(std::memory_order_relaxed);
  options.disallow_unknown_fields = EnableDecoderDisallowUnknownFields.load(std::memory_order_relaxed);
  return codec::Jsonizer::UnmarshalValue(text, t.type, t.object, options);
}
// Takes no ReadOptions, so the two process-wide JSON switches are not passed on for MessagePack
// bodies.
Error ReadMsgpack(std::string_view bytes, const codec::Target& t) {
  return codec::Jsonizer::UnmarshalMsgpackValue(bytes, t.type, t.object);
}

// Bind comes from BodyBindingOf, which reads the body and calls back into BindBody; the sibling
// classes below work the same way and differ in their reader.
class Json final : public BodyBindingOf<Json> {
 public:
  std::string_view Name() const override { return "json"; }
  cause::Result<Any> BindBody(std::string_view body, const Any& target) const override {
    return ReadText<&ReadJson, true>(body, target);
  }
};

class Xml final : public BodyBindingOf<Xml> {
 public:
  std::string_view Name() const override { return "xml"; }
  cause::Result<Any> BindBody(std::string_view body, const Any& target) const override {
    return ReadText<&codec::ReadXml, true>(body, target);
  }
};

class Yaml final : public BodyBindingOf<Yaml> {
 public:
  std::string_view Name() const override { return "yaml"; }
  cause::Result<Any> BindBody(std::string_view body, const Any& target) const override {
    return ReadText<&codec::ReadYaml, true>(body, target);
  }
};

// TOML bodies are decoded and not validated.
class Toml final : public BodyBindingOf<Toml> {
 public:
  std::string_view Name() const override { return "toml"; }
  cause::Result<Any> BindBody(std::string_view body, const Any& target) const override {
    return ReadText<&codec::ReadToml, false>(body, target);
  }
};

class Msgpack final : public BodyBindingOf<Msgpack> {
 public:
  std::string_view Name() const override { return "msgpack"; }
  cause::Result<Any> BindBody(std::string_view body, const Any& target) const override {
    return ReadText<&ReadMsgpack, true>(body, target);
  }
};

// Generated messages only; the call envelopes are none, so a call sent this way fails.
class Protobuf final : public BodyBindingOf<Protobuf> {
 public:
  std::string_view Name() const override { return "protobuf"; }
  cause::Result<Any> BindBody(std::string_view body, const Any& target) const override {
    auto [resolved, err] = codec::ResolveTarget(target);
    if (err) return {target, err};
    const macro::Type* t = resolved.type;
    void* obj = resolved.object;
    // Steps through nullable layers to the value inside, moving obj and t together so that they
    // keep describing the same slot. A nullable message takes one turn, a plain message none. The
    // layers are engaged before the kind is checked, so a target refused below may already have
    // been changed.
    while (t->kind == macro::Kind::kNullable) {
      obj = t->engage(obj);
      t = t->elem;
    }
    if (t->kind != macro::Kind::kMessage)
      return Done(resolved.result, cause::Plainf("protobuf: %s is not a generated message", resolved.name));
    // Unlike the text formats, a message that parses is returned without ValidateStruct.
    if (!t->message_read(obj, body))
      return Done(resolved.result, Error::Plain("proto: cannot parse invalid wire-format data"));
    return Done(resolved.result, {});
  }
};

// Hands the resolved target out through a parameter, so that Form and Multipart can keep it beyond
// the test of the error. out is assigned on failure too, so callers must check err before using
// it.
cause::Result<Any> Resolved(const Any& target, codec::Target& out) {
  auto [resolved, err] = codec::ResolveTarget(target);
  out = resolved;
  return {resolved.result, err};
}

// Collects values from ParseForm first, then adds those of a multipart body if the content type
// names one, and maps both in one pass. Only the values of the multipart form are merged here;
// Multipart is the binding that hands the whole form to its mapper.
class Form final : public Binding {
 public:
  std::string_view Name() const override { return "form"; }
  cause::Result<Any> Bind(const Request& request, const Any& target) const override {
    codec::Target t;
    if (auto r = Resolved(target, t); r.err) return {target, r.err};
    auto [values, err] = ParseForm(request);
    if (err) return Done(t.result, err);
    // Takes the full header value, not ContentTypeOf: the boundary is a parameter after the ";",
    // which that function cuts off.
    auto ct = request.headers.find(::boost::beast::http::field::content_type);
    std::string_view type = ct == request.headers.end() ? std::string_view() : Text(ct->value());
    auto [boundary, berr] = MultipartBoundary(type);
    // The error kNotMultipart only means that there is no multipart body to add, so binding goes
    // on with the values so far. Other boundary errors end it.
    if (berr && berr.Text() != kNotMultipart) return Done(t.result, berr);
    if (!berr) {
      auto [form, perr] = ParseMultipart(*request.body, boundary);
      if (perr) return Done(t.result, perr);
      // Appends instead of replacing, so values already collected under a key stay in front: "a"
      // holding 1, with 2 and 3 from the multipart body, becomes 1, 2, 3. A key not seen before
      // gets a new entry.
      for (const auto& [k, v] : form->values) values[k].insert(values[k].end(), v.begin(), v.end());
    }
    // Built on an empty shared_ptr, bound points at the object without owning it and will not free
    // it. The owner is elsewhere, so bound must not be kept beyond this call.
    Any bound(t.type, std::shared_ptr<void>(std::shared_ptr<void>(), t.object));
    if (Error e = MapForm(bound, values)) return Done(t.result, e);
    return Done(t.result, ValidateStruct(t.type, t.object));
  }
};

// Gives back any error of ParseMultipartForm, where Form lets a request that is not multipart
// pass. The mapper gets the whole form, not just its values.
class Multipart final : public Binding {
 public:
  std::string_view Name() const override { return "multipart/form-data"; }
  cause::Result<Any> Bind(const Request& request, const Any& target) const override {
    codec::Target t;
    if (auto r = Resolved(target, t); r.err) return {target, r.err};
    auto [form, err] = ParseMultipartForm(request);
    if (err) return Done(t.result, err);
    // A non-owning view of the object, as in Form.
    Any bound(t.type, std::shared_ptr<void>(std::shared_ptr<void>(), t.object));
    if (Error e = MapMultipart(bound, *form)) return Done(t.result, e);
    return Done(t.result, ValidateStruct(t.type, t.object));
  }
};

// Compares the whole text, so parameters must be cut off beforehand: "application/json;
// charset=utf-8" would not match "application/json".
bool Is(std::string_view content_type, std::string_view name) { return cause::EqualFold(content_type, name); }

}  // namespace

// This and the accessors below each make one binding on first use and never delete it, so the
// references they return stay valid until the process ends. Sharing one across threads works
// because the bindings have no fields.
const Binding& FormBinding() {
  static const Form* b = new Form;
  return *b;
}
const Binding& MultipartBinding() {
  static const Multipart* b = new Multipart;
  return *b;
}
// Returns BodyBinding rather than Binding, so a caller that already holds the bytes can use
// BindBody without a request.
const BodyBinding& JsonBinding() {
  static const Json* b = new Json;
  return *b;
}
const BodyBinding& XmlBinding() {
  static const Xml* b = new Xml;
  return *b;
}
const BodyBinding& YamlBinding() {
  static const Yaml* b = new Yaml;
  return *b;
}
const BodyBinding& TomlBinding() {
  static const Toml* b = new Toml;
  return *b;
}
const BodyBinding& MsgpackBinding() {
  static const Msgpack* b = new Msgpack;
  return *b;
}
const BodyBinding& ProtobufBinding() {
  static const Protobuf* b = new Protobuf;
  return *b;
}

// The method is tested before the content type, so a GET that declares "application/json" is still
// bound as a form and its body is not decoded as JSON.
const Binding& BindingFor(std::string_view method, std::string_view content_type) {
  if (method == "GET") return FormBinding();
  if (Is(content_type, "application/json")) return JsonBinding();
  if (Is(content_type, "text/xml") || Is(content_type, "application/xml")) return XmlBinding();
  if (Is(content_type, "application/toml")) return TomlBinding();
  if (Is(content_type, "application/x-yaml")) return YamlBinding();
  if (Is(content_type, "application/msgpack") || Is(content_type, "application/x-msgpack"))
    return MsgpackBinding();
  if (Is(content_type, "application/x-protobuf")) return ProtobufBinding();
  if (Is(content_type, "multipart/form-data")) return MultipartBinding();
  return FormBinding();
}

std::string_view ContentTypeOf(const Request& request) { return ContentTypeOf(request.headers); }

// The result is a view into the header's own storage: it must not outlive headers or a change to
// that field. It is empty when the header is absent, which BindingFor turns into the form binding.
std::string_view ContentTypeOf(const ::boost::beast::http::fields& headers) {
  auto ct = headers.find(::boost::beast::http::field::content_type);
  if (ct == headers.end()) return {};
  std::string_view v = Text(ct->value());
  // For "application/json; charset=utf-8" the cut is 16, leaving "application/json". With neither
  // character present it is npos, and substr then keeps the whole value.
  size_t cut = v.find_first_of(" ;");
  return v.substr(0, cut);
}

}  // namespace mesh::http
