// Placeholder definitions until the call context is built.
#include "mesh/mpc/context.h"

#include "mesh/macro/plain_context.h"

namespace mesh::mpc {

const didor::Key TimeoutKey{
    "mesh.mpc.timeout", [] { return macro::Any::Of(std::chrono::nanoseconds(std::chrono::seconds(10))); }};
const didor::Key AddressKey{"mesh.mpc.address", [] { return macro::Any::Of(std::string()); }};
const didor::Key InsecureKey{"mesh.mpc.insecure", [] { return macro::Any::Of(true); }};
const didor::Key CertificateKey{"mesh.mpc.certificate",
                                [] { return macro::Any::Of(std::make_shared<Certificate>()); }};
const didor::Key HeaderKey{"mesh.mpc.headers", [] { return macro::Any(); }};
const didor::Key RemoteUname{"mesh.mpc.uname", [] { return macro::Any::Of(std::string()); }};
const didor::Key RemoteName{"mesh.mpc.name", [] { return macro::Any::Of(std::string()); }};
const didor::Key ConsumerKey{"mesh.mpc.Consumer", [] { return macro::Any(); }};
const didor::Key IsolateIgnoreKey{"mesh.mpc.isolate.ignore", [] { return macro::Any::Of(false); }};
const didor::Key ExecutionKey{"mesh.generic.execution", [] { return macro::Any(); }};

MeshContext::MeshContext(macro::ContextPtr parent)
    : Parent(parent ? std::move(parent) : macro::PlainContext::Background()) {}
std::optional<std::chrono::system_clock::time_point> MeshContext::Deadline() const {
  return Parent->Deadline();
}
std::shared_future<void> MeshContext::Done() const { return Parent->Done(); }
cause::Error MeshContext::Err() const { return Parent->Err(); }
macro::DoneCallback MeshContext::OnDone(macro::EndCallback fn) const { return Parent->OnDone(std::move(fn)); }
std::string MeshContext::GetSpanId() const { return SpanId; }
int64_t MeshContext::GetTimestamp() const { return Timestamp; }
std::string MeshContext::GetTraceId() const { return TraceId; }
macro::Any MeshContext::Value(const macro::Any& key) const { return Parent->Value(key); }
std::string MeshContext::GetAttachment(const std::string& name) { return Attachments[name]; }
macro::Any MeshContext::GetAttribute(const didor::Key& key) { return key.Dft(); }
std::shared_ptr<types::Location> MeshContext::GetConsumer(const macro::ContextPtr&) { return Consumer; }
std::shared_ptr<types::Location> MeshContext::GetProvider(const macro::ContextPtr& ctx) {
  return Locale(ctx);
}
int64_t MeshContext::GetRunMode() const { return RunMode; }
std::string MeshContext::GetUrn() const { return URN; }
std::shared_ptr<didor::Context> MeshContext::Resume(const macro::ContextPtr& ctx) {
  return std::make_shared<MeshContext>(ctx);
}
void MeshContext::RewriteContext(const didor::Context&) {}
void MeshContext::RewriteURN(const std::string& urn) { URN = urn; }
void MeshContext::SetAttribute(const didor::Key& key, macro::Any value) {
  Attributes[key.Name] = std::move(value);
}
std::function<void()> MeshContext::WithTimeout(std::chrono::nanoseconds) {
  return [] {};
}

std::shared_ptr<didor::Context> ContextWithMode(const macro::ContextPtr& ctx, int64_t mode) {
  if (auto call = didor::CallContext(ctx)) return call;
  return ContextWithTracer(ctx, "", "0", mode);
}
std::shared_ptr<didor::Context> ContextWith(const macro::ContextPtr& ctx) { return ContextWithMode(ctx, 1); }
std::shared_ptr<didor::Context> Context() { return ContextWith(macro::PlainContext::Background()); }
std::shared_ptr<didor::Context> CloneContextWithMode(const macro::ContextPtr& ctx, int64_t mode) {
  return ContextWithTracer(ctx, "", "0", mode);
}
std::shared_ptr<didor::Context> TracerContext(std::string_view trace_id, std::string_view span_id) {
  return ContextWithTracer(macro::PlainContext::Background(), trace_id, span_id, 1);
}
std::shared_ptr<didor::Context> HTTPTracerContext(const didor::Headers&) { return TracerContext("", ""); }
std::shared_ptr<MeshContext> ContextWithTracer(const macro::ContextPtr& parent, std::string_view trace_id,
                                               std::string_view span_id, int64_t mode) {
  auto ctx = std::make_shared<MeshContext>(parent);
  ctx->TraceId = trace_id;
  ctx->SpanId = span_id;
  ctx->RunMode = mode;
  return ctx;
}
std::shared_ptr<types::Location> Locale(const macro::ContextPtr&) {
  return std::make_shared<types::Location>();
}

}  // namespace mesh::mpc
