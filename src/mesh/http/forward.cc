// Mesh calls over HTTP.
#include "mesh/http/forward.h"

#include <cctype>

#include "mesh/cause/log_text.h"
#include "mesh/cause/strings.h"
#include "mesh/http/aware.h"
#include "mesh/http/binding.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/inbound.h"
#include "mesh/types/payload.h"
#include "mesh/types/urn.h"

namespace mesh::http {

namespace bh = ::boost::beast::http;

// Answers HTTP requests by running them as mesh calls. Forward builds a context from the headers,
// Forwarded finds the URN and hands the call to mpc::Inbound, and RequestFiller binds the request
// into the parameters when Inbound asks for them. The result goes out through Success and errors
// through Failure, both encoded in the format of the request's content type. The context
// attributes, the filler and the writer refer to objects of the running request, so they must not
// be used after it.
const didor::Key ReaderKey{"mesh.http.request", [] { return macro::Any(); }};
const didor::Key WriterKey{"mesh.http.response", [] { return macro::Any(); }};

namespace {

// The bound codec of the name, else the registry's (an answer before Init still goes out).
std::shared_ptr<const codec::Codec> CodecNamed(std::string_view name) {
  // The shared pointer keeps this set of bindings alive while a codec is picked from it. Names
  // other than the three tested get the JSON codec, if one is bound. The result may be null, which
  // Success and Failure test for.
  std::shared_ptr<const Bindings> bound = Aware();
  std::shared_ptr<const codec::Codec> codec = name == "xml"    ? bound->XML
                                              : name == "toml" ? bound->TOML
                                              : name == "yaml" ? bound->YAML
                                                               : bound->JSON;
  if (codec) return codec;
  return macro::Load<codec::Codec>().GetAs<codec::Codec>(std::string(name));
}

// Only content_type is folded, so type must be in lower case. The whole text is compared:
// "text/xml; charset=utf-8" does not match "text/xml".
bool IsType(std::string_view content_type, std::string_view type) {
  if (content_type.size() != type.size()) return false;
  for (size_t i = 0; i < type.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != type[i]) return false;
  return true;
}

cause::Error Forwarded(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const Request& r,
                       std::string_view content_type, const didor::Headers& headers);

// What the call core is told of a mesh call over HTTP.
constexpr mpc::InboundRules kForwardRules{macro::Inspect<mpc::Eden>(), false, true, true};

// The request's headers as HeadersOf gives them; with a length, only the names of that length.
didor::Headers FieldsOf(const Request& r, size_t length) {
  didor::Headers headers;
  for (const auto& field : r.headers) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (length != 0 && name.size() != length) continue;
    // Spellings that differ only in case share one canonical key, so a repeated field collects its
    // values there in the order sent.
    headers[didor::CanonicalHeaderKey(name)].emplace_back(field.value().data(), field.value().size());
  }
  return headers;
}

}  // namespace

didor::Headers HeadersOf(const Request& r) { return FieldsOf(r, 0); }

// The answer follows the request's format, and an unknown or empty type gets JSON. Input of
// "text/xml" is answered as "application/xml".
AnswerFormat FormatOf(std::string_view content_type) {
  if (IsType(content_type, "text/xml") || IsType(content_type, "application/xml"))
    return {"xml", "application/xml"};
  if (IsType(content_type, "application/toml")) return {"toml", "application/toml"};
  if (IsType(content_type, "application/x-yaml")) return {"yaml", "application/x-yaml"};
  return {"json", "application/json"};
}

void Forward(ResponseWriter& w, const Request& r, const Params&) {
  const didor::Headers headers = HeadersOf(r);
  std::shared_ptr<didor::Context> ctx = mpc::HTTPTracerContext(headers);
  // The attributes hold plain pointers to the request and the writer, valid only until Forward
  // returns.
  ctx->SetAttribute(ReaderKey, macro::Any::Of(RequestRef{&r}));
  ctx->SetAttribute(WriterKey, macro::Any::Of(WriterRef{&w}));
  const std::string content_type(ContentTypeOf(r));
  cause::Error err;
  try {
    // Forwarded writes the answer itself when it succeeds, so only an error or an exception leaves
    // something to send. Both end in Failure, and no exception from the call leaves this function.
    err = Forwarded(ctx, w, r, content_type, headers);
  } catch (...) {
    Failure(ctx, w, mpc::Crashed(ctx, kForwardRules), content_type);
    return;
  }
  if (!err) return;
  log::Error(ctx, "Forward %s, %s", cause::LogText(r.target), err.Text());
  Failure(ctx, w, err, content_type);
}

// Says yes only when sure: a body that is not held in memory, or a missing EDEN, gives false
// before the URN is looked at.
bool NeverBlocks(const Request& r) {
  if (r.body && !r.body->Memory()) return false;
  std::shared_ptr<const mpc::Eden> eden = Aware()->EDEN;
  if (!eden) return false;
  // A header lookup finds only names of its own length (every form it tries, and every name it
  // takes on a walk, has that length), so the map of those fields alone gives what the request's
  // whole map gives.
  const didor::Headers headers = FieldsOf(r, didor::MeshUrn.String().size());
  return mpc::NeverBlocks(*eden, didor::MeshUrn.GetHeader(&headers));
}

// Unlike Forward, it returns the error to the caller and writes nothing for it; a result is still
// written to w.
cause::Error doForward(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const Request& r,
                       std::string_view content_type) {
  return Forwarded(ctx, w, r, content_type, HeadersOf(r));
}

namespace {

// Binds the request into the parameters envelope and gives the call its attachments: the
// request's headers, then the envelope's own, and its URN in the text form of the parsed URN.
class RequestFiller final : public mpc::Filler {
 public:
  RequestFiller(const Binding& binding, const Request& r, const didor::Headers& headers,
                const types::URN& urn)
      : binding_(binding), r_(r), headers_(headers), urn_(urn) {}

  cause::Error Fill(const std::shared_ptr<didor::Context>& ctx,
                    const std::shared_ptr<macro::Parameters>& parameters) const override {
    // Binding comes first because the envelope's own attachments, read further down, are part of
    // what it fills in.
    if (cause::Error err = binding_.Bind(r_, parameters->Value()).err) return err;
    if (macro::Debug.Enable()) {
      // Encoding the parameters just for the log is costly, hence the debug test. If it fails, the
      // error text is logged and the call goes on.
      cause::Result<std::string> text = CodecNamed("json")->EncodeString(parameters->Value());
      log::Info(ctx, "%s", text.err ? text.err.Text() : text.value);
    }
    std::map<std::string, std::string>& attachments = ctx->GetAttachments();
    for (const auto& [name, values] : headers_) {
      // The first non-empty value, else the first.
      const std::string* value = values.empty() ? nullptr : &values.front();
      // Values of "", "a" and "b" give "a"; with only empty ones the result is an empty text.
      for (const std::string& v : values) {
        if (v.empty()) continue;
        value = &v;
        break;
      }
      // Names go in as lower case, so "X-Trace-Id" is stored as "x-trace-id", replacing what the
      // context already held under that name.
      attachments.insert_or_assign(cause::Lower(name), value ? *value : std::string());
    }
    // Running after the headers lets the envelope override them. Its names are taken as they are,
    // so "X-Trace-Id" from the envelope would stand beside the lower-case header entry.
    if (auto bound = parameters->GetAttachments(ctx))
      for (const auto& [name, value] : *bound) attachments[name] = value;
    ctx->RewriteURN(urn_.String());
    // The parameters get their own copy of the merged map, so it has to be made after both sources
    // were added.
    parameters->SetAttachments(ctx, std::make_shared<std::map<std::string, std::string>>(attachments));
    return {};
  }

 private:
  const Binding& binding_;
  const Request& r_;
  const didor::Headers& headers_;
  const types::URN& urn_;
};

// doForward with the request's headers made once.
cause::Error Forwarded(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const Request& r,
                       std::string_view content_type, const didor::Headers& headers) {
  // A binding set on the request takes precedence over the choice by method and content type.
  const Binding& binding = r.binding ? *r.binding : BindingFor(r.method, content_type);
  const std::string urn = didor::MeshUrn.GetHeader(&headers);
  // Tested before parsing, so a request without the header gets this validation error and never
  // reaches Inbound.
  if (urn.empty()) return cause::ValidateErrorf("URN not found in header.");
  auto parsed = std::make_shared<const types::URN>(types::FromURN(ctx, urn));
  // Held here for the whole call, because Inbound is given only the raw pointer.
  std::shared_ptr<const mpc::Eden> eden = Aware()->EDEN;
  // The filler is a temporary made of references; it lives until Inbound returns and cannot be
  // kept beyond that.
  cause::Result<std::shared_ptr<macro::Returns>> returns = mpc::Inbound(
      ctx, eden.get(), parsed, urn, RequestFiller(binding, r, headers, *parsed), nullptr, kForwardRules);
  if (returns.err) return returns.err;
  Success(ctx, w, returns.value->Value(), content_type);
  return {};
}

}  // namespace

void Success(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const macro::Any& output,
             std::string_view content_type) {
  const AnswerFormat format = FormatOf(content_type);
  // The codec is found and the output encoded before anything is written, so a failure at either
  // step can still be answered in full by Failure.
  std::shared_ptr<const codec::Codec> codec = CodecNamed(format.codec);
  if (!codec) return Failure(ctx, w, cause::NoImplement(format.codec), content_type);
  cause::Result<std::string> encoded = codec->EncodeString(output);
  if (encoded.err) return Failure(ctx, w, encoded.err, content_type);
  // The content type is set before WriteHeader, which sends the header out with the status.
  w.Header().set(bh::field::content_type, format.content_type);
  w.WriteHeader(200);
  if (cause::Error err = w.Write(encoded.value)) Failure(ctx, w, err, content_type);
}

// A failed call is answered with status 200 and the error in the encoded body, so clients have to
// read the body to learn the outcome.
void Failure(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const cause::Error& failure,
             std::string_view content_type) {
  types::Outbound outbound = mpc::OutboundOf(failure);
  const AnswerFormat format = FormatOf(content_type);
  std::shared_ptr<const codec::Codec> codec = CodecNamed(format.codec);
  cause::Result<std::string> encoded = codec
                                           ? codec->EncodeString(outbound.Value())
                                           : cause::Result<std::string>{{}, cause::NoImplement(format.codec)};
  // Without a codec or an encoded text there is nothing to describe the error with, so a bare 500
  // goes out. Calling Failure again would only meet the same problem.
  if (encoded.err) {
    log::Error(ctx, "%s", encoded.err.Text());
    w.WriteHeader(500);
    return;
  }
  w.Header().set(bh::field::content_type, format.content_type);
  w.WriteHeader(200);
  if (cause::Error err = w.Write(encoded.value)) log::Error(ctx, "%s", err.Text());
}

// Answers with the success code as plain text, without a mesh call or codec; the content type
// matters only if the write fails.
void Stats(ResponseWriter& w, const Request& r, const Params&) {
  std::shared_ptr<didor::Context> ctx = mpc::Context();
  const std::string content_type(ContentTypeOf(r));
  w.WriteHeader(200);
  if (cause::Error err = w.Write(cause::Success.Code())) Failure(ctx, w, err, content_type);
}

// Here the refusal is in the HTTP status itself, unlike errors of mesh calls, which Failure sends
// with 200.
void Forbidden(ResponseWriter& w, const Request& r, const Params&) {
  std::shared_ptr<didor::Context> ctx = mpc::Context();
  const std::string content_type(ContentTypeOf(r));
  w.WriteHeader(403);
  if (cause::Error err = w.Write("Forbidden")) Failure(ctx, w, err, content_type);
}

void Back(Router&, const Handle&) {}

}  // namespace mesh::http
