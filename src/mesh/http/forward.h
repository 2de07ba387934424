// Mesh calls over HTTP: the request's "mesh-urn" names the service, its body (or query) binds the
// parameters by method and content type, and the outcome is answered in the request's format.
//
// A mesh call over HTTP always answers 200 and carries its outcome in the body: the returns
// envelope, or an Outbound record with the failure's code and message. Only a failure to encode
// that record answers 500, with no body. The answer's format follows the request's content type,
// its letter case ignored: XML for "text/xml" and "application/xml", TOML for
// "application/toml", YAML for "application/x-yaml", JSON for every other type. An exception that
// escapes the call is logged (the stack, then its text) and answered as the call's failure: a
// thrown mesh error (cause::Error) or code (cause::Codeable) with its code and message, anything
// else with E0000000500 and its text.
//
// The call attributes ReaderKey and WriterKey point at the request and the writer, which live only
// as long as the call: a service must not use them once it has returned, nor from a context that
// it keeps or derives (Resume copies them) for later.
//
// Thread-safe: the functions share no state; each request has its own context and writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/codec/codec.h"
#include "mesh/didor/context.h"
#include "mesh/didor/metadata.h"
#include "mesh/http/request.h"
#include "mesh/http/response.h"
#include "mesh/http/router.h"

namespace mesh::http {

// The call attributes that give a service reached over HTTP its request and its response writer,
// for the time of the call (no default).
struct RequestRef {
  static constexpr std::string_view kTypeName = "*http.Request";
  const Request* request = nullptr;
};
struct WriterRef {
  static constexpr std::string_view kTypeName = "http.ResponseWriter";
  ResponseWriter* writer = nullptr;
};
extern const didor::Key ReaderKey;  // "mesh.http.request": RequestRef
extern const didor::Key WriterKey;  // "mesh.http.response": WriterRef

// The request's headers under their canonical names, values in order.
didor::Headers HeadersOf(const Request& r);

// The codec name and "Content-Type" of the answer to a request of content_type.
struct AnswerFormat {
  std::string_view codec;
  std::string_view content_type;
};
AnswerFormat FormatOf(std::string_view content_type);

// The handle of "/" and "/mpc/invoke".
void Forward(ResponseWriter& w, const Request& r, const Params& params);
// Whether the call that Forward makes of the request never blocks, so that it may run on the
// connection's event loop: its body is held in memory and its "mesh-urn" names an execution that
// the registry has made already and that never blocks (mpc::NeverBlocks). Writes no line.
bool NeverBlocks(const Request& r);
// One call: binding, URN, execution, invocation and the answer of its success.
cause::Error doForward(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const Request& r,
                       std::string_view content_type);
// Answers the returns envelope (a failure to encode or write it goes to Failure).
void Success(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const macro::Any& output,
             std::string_view content_type);
// Answers an Outbound record of the failure's code and message.
void Failure(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w, const cause::Error& failure,
             std::string_view content_type);

// "/stats": 200 and "E0000000000", without a content type of its own.
void Stats(ResponseWriter& w, const Request& r, const Params& params);
// 403 "Forbidden"; no route uses it.
void Forbidden(ResponseWriter& w, const Request& r, const Params& params);
// Does nothing; no route uses it.
void Back(Router& router, const Handle& handle);

}  // namespace mesh::http
