// The call context.
#include "mesh/mpc/context.h"

#include <string>
#include <utility>

#include "mesh/cause/strings.h"
#include "mesh/log/log.h"
#include "mesh/macro/map_any.h"
#include "mesh/macro/plain_context.h"
#include "mesh/mpc/aware.h"
#include "mesh/mpc/generic.h"
#include "mesh/tool/id.h"
#include "mesh/tool/settings.h"

namespace mesh::mpc {
namespace {

// The cast drops the fraction of a millisecond: 1,999,900 microseconds become 1999.
int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An absent value or the empty text: what attribute lookups pass over.
bool Blank(const macro::Any& value) {
  // Values that are not text count as present, so an attribute holding false or 0 is not blank.
  if (!value.HasValue()) return true;
  const auto* text = value.As<std::string>();
  return text != nullptr && text->empty();
}

// A handle of the context for calls that take one: its owner when it has one, else a handle that
// does not own it (valid while the caller holds the context).
macro::ContextPtr HandleOf(const didor::Context& context) {
  auto* ctx = const_cast<didor::Context*>(&context);
  if (auto* mesh = dynamic_cast<MeshContext*>(ctx)) {
    // The lock yields null for a context that no shared_ptr owns, such as one on the stack, and
    // the code falls through to the non-owning handle.
    if (auto owner = mesh->weak_from_this().lock()) return owner;
  }
  return macro::ContextPtr(macro::ContextPtr(), ctx);
}

}  // namespace

// The default is held as nanoseconds, 10,000,000,000 of them, so readers must ask for that type
// and not for seconds.
const didor::Key TimeoutKey{
    "mesh.mpc.timeout", [] { return macro::Any::Of(std::chrono::nanoseconds(std::chrono::seconds(10))); }};
const didor::Key AddressKey{"mesh.mpc.address", [] { return macro::Any::Of(std::string()); }};
const didor::Key InsecureKey{"mesh.mpc.insecure", [] { return macro::Any::Of(true); }};
// GetAttribute runs the default function at each miss, so every such call gets its own new
// Certificate. A change to one is lost unless it is stored with SetAttribute.
const didor::Key CertificateKey{"mesh.mpc.certificate",
                                [] { return macro::Any::Of(std::make_shared<Certificate>()); }};
const didor::Key HeaderKey{"mesh.mpc.headers",
                           [] { return macro::Any::Of(std::map<std::string, std::string>()); }};
const didor::Key RemoteUname{"mesh.mpc.uname", [] { return macro::Any::Of(std::string()); }};
const didor::Key RemoteName{"mesh.mpc.name", [] { return macro::Any::Of(std::string()); }};
const didor::Key ConsumerKey{"mesh.mpc.Consumer", [] { return macro::Any(); }};
const didor::Key IsolateIgnoreKey{"mesh.mpc.isolate.ignore", [] { return macro::Any::Of(false); }};
const didor::Key ExecutionKey{"mesh.generic.execution",
                              [] { return macro::Any::Of(std::make_shared<GenericExecution>()); }};

// A null parent becomes the background context, so the methods that forward to Parent need no null
// check.
MeshContext::MeshContext(macro::ContextPtr parent)
    : Parent(parent ? std::move(parent) : macro::PlainContext::Background()) {}

// Deadline, Done, Err and OnDone all ask Parent, which is why WithTimeout can bound this context
// just by replacing Parent.
std::optional<std::chrono::system_clock::time_point> MeshContext::Deadline() const {
  return Parent->Deadline();
}
std::shared_future<void> MeshContext::Done() const { return Parent->Done(); }
cause::Error MeshContext::Err() const { return Parent->Err(); }
macro::DoneCallback MeshContext::OnDone(macro::EndCallback fn) const { return Parent->OnDone(std::move(fn)); }

std::string MeshContext::GetSpanId() const {
  return SpanId.empty() ? didor::MeshSpanId.Get(&Attachments) : SpanId;
}
// An unset timestamp reads as the current time and is not stored, so two reads may differ.
int64_t MeshContext::GetTimestamp() const { return Timestamp == 0 ? UnixMillis() : Timestamp; }
std::string MeshContext::GetTraceId() const {
  return TraceId.empty() ? didor::MeshTraceId.Get(&Attachments) : TraceId;
}
std::string MeshContext::GetUrn() const { return URN.empty() ? didor::MeshUrn.Get(&Attachments) : URN; }
int64_t MeshContext::GetRunMode() const { return RunMode == 0 ? didor::Routine : RunMode; }

// Looks in Attributes, then Attachments, then the parent, passing over blank entries so that an
// empty local value does not hide one further up. A key that is not a string is first formatted to
// text for the two local maps.
macro::Any MeshContext::Value(const macro::Any& key) const {
  std::string text;
  if (const auto* k = key.As<std::string>()) {
    text = *k;
  } else {
    macro::FormatValue(text, key);
  }
  if (auto it = Attributes.find(text); it != Attributes.end() && !Blank(it->second)) return it->second;
  if (auto it = Attachments.find(text); it != Attachments.end() && !it->second.empty()) {
    return macro::Any::Of(it->second);
  }
  // The parent gets the original key, not its text form, so it can match on the key's own type.
  return Parent->Value(key);
}

std::string MeshContext::GetAttachment(const std::string& name) {
  if (auto it = Attachments.find(name); it != Attachments.end() && !it->second.empty()) return it->second;
  // Reached when the exact name is missing or empty. The first entry equal apart from case wins,
  // so with "A" set to "1", asking for "a" gives "1".
  for (const auto& [key, value] : Attachments) {
    if (cause::EqualFold(key, name)) return value;
  }
  return {};
}

macro::Any MeshContext::GetAttribute(const didor::Key& key) {
  // Tests for a value, not for blankness: an attribute set to the empty string is returned as it
  // is, although Value would pass over it. Setting an attribute to an absent value brings the
  // default back.
  if (auto it = Attributes.find(key.Name); it != Attributes.end() && it->second.HasValue()) return it->second;
  return key.Dft ? key.Dft() : macro::Any();
}

void MeshContext::SetAttribute(const didor::Key& key, macro::Any value) {
  Attributes[key.Name] = std::move(value);
}

std::shared_ptr<types::Location> MeshContext::GetConsumer(const macro::ContextPtr& ctx) {
  // Without a stored consumer, this node is taken as the caller, and a new Location is built at
  // each call.
  return Consumer ? Consumer : Locale(ctx);
}

std::shared_ptr<types::Location> MeshContext::GetProvider(const macro::ContextPtr& ctx) {
  return Locale(ctx);
}

// Both places are written because GetUrn prefers the field while the attachments hold their own
// copy; changing one alone would leave them in disagreement.
void MeshContext::RewriteURN(const std::string& urn) {
  URN = urn;
  didor::MeshUrn.Set(&Attachments, urn);
}

// Merges another context into this one: non-empty values of the source win, and empty ones leave
// what is here.
void MeshContext::RewriteContext(const didor::Context& context) {
  auto& source = const_cast<didor::Context&>(context);
  if (std::string id = source.GetTraceId(); !id.empty()) TraceId = std::move(id);
  if (std::string id = source.GetSpanId(); !id.empty()) SpanId = std::move(id);
  if (std::string urn = source.GetUrn(); !urn.empty()) URN = std::move(urn);
  // A MeshContext source reports the current time when its timestamp is unset, so the value here
  // is then replaced by now.
  if (int64_t t = source.GetTimestamp(); t != 0) Timestamp = t;
  if (int64_t mode = source.GetRunMode(); mode != 0) RunMode = mode;
  if (auto consumer = source.GetConsumer(HandleOf(source))) Consumer = std::move(consumer);
  // Through the tolerant write, as every attachment write: a canonical form already here is reused.
  for (const auto& [key, value] : source.GetAttachments()) didor::Metadata(key).Set(&Attachments, value);
  for (const auto& [name, value] : source.GetAttributes()) {
    if (!Blank(value)) Attributes[name] = value;
  }
  if (&source == this) {
    // When a context is merged into itself, Add would read the very deque it is changing, so it
    // works from a copy.
    const didor::Deque own = Principals;
    Principals.Add(own);
  } else {
    Principals.Add(source.GetPrincipals());
  }
}

std::shared_ptr<didor::Context> MeshContext::Resume(const macro::ContextPtr& ctx) {
  auto child = std::make_shared<MeshContext>(ctx);
  child->Consumer = std::make_shared<types::Location>();
  // Counted before the span id is made, so the first child of a new context is numbered 1 if Calls
  // starts at 0, and the next one 2.
  ++Calls;
  child->RewriteContext(*this);
  // Must follow RewriteContext, which copies this context's span id into the child and would
  // overwrite the new one.
  child->SpanId = tool::NewSpanId(SpanId, Calls);
  return child;
}

// Wraps the current Parent, so repeated calls nest and earlier limits still apply. The returned
// function cancels the new layer and keeps it alive; it does not put the old Parent back.
std::function<void()> MeshContext::WithTimeout(std::chrono::nanoseconds timeout) {
  std::shared_ptr<macro::PlainContext> child = macro::PlainContext::WithTimeout(Parent, timeout);
  Parent = child;
  return [child] { child->Cancel(); };
}

// Reuses a call context where it finds one: ctx itself, or a handle stored under kContextKey
// further up. The mode applies just to a newly made context; a reused one keeps its own.
std::shared_ptr<didor::Context> ContextWithMode(const macro::ContextPtr& ctx, int64_t mode) {
  if (!ctx) return ContextWithTracer(nullptr, tool::NewTraceId(), "0", mode);
  if (auto call = didor::CallContext(ctx)) return call;
  // Never destroyed: calls may still run on other threads while static objects go at exit.
  static const macro::Any& kKey = *new macro::Any(macro::Any::Of(std::string(kContextKey)));
  const macro::Any held = ctx->Value(kKey);
  if (const auto* handle = held.As<macro::ContextPtr>()) {
    if (auto call = didor::CallContext(*handle)) return call;
  }
  return ContextWithTracer(ctx, tool::NewTraceId(), "0", mode);
}

std::shared_ptr<didor::Context> ContextWith(const macro::ContextPtr& ctx) {
  return ContextWithMode(ctx, didor::Routine);
}

std::shared_ptr<didor::Context> Context() { return ContextWith(macro::PlainContext::Background()); }

std::shared_ptr<didor::Context> CloneContextWithMode(const macro::ContextPtr& ctx, int64_t mode) {
  std::shared_ptr<MeshContext> clone = ContextWithTracer(ctx, tool::NewTraceId(), "0", mode);
  // Runs after construction, so the source's trace id, span id and non-zero run mode replace the
  // fresh ones. The clone is a separate object, unlike the result of ContextWithMode, which may be
  // the caller's own context.
  if (auto call = didor::CallContext(ctx)) clone->RewriteContext(*call);
  return clone;
}

std::shared_ptr<didor::Context> TracerContext(std::string_view trace_id, std::string_view span_id) {
  return ContextWithTracer(macro::PlainContext::Background(), trace_id, span_id, didor::Routine);
}

// No id is generated here: if a header yields empty text, the field stays empty and nothing is
// attached for it.
std::shared_ptr<didor::Context> HTTPTracerContext(const didor::Headers& headers) {
  return TracerContext(didor::MeshTraceId.GetHeader(&headers), didor::MeshSpanId.GetHeader(&headers));
}

std::shared_ptr<MeshContext> ContextWithTracer(const macro::ContextPtr& parent, std::string_view trace_id,
                                               std::string_view span_id, int64_t mode) {
  // The clock is read once, so the Timestamp field and its attachment agree.
  const int64_t now = UnixMillis();
  auto ctx = std::make_shared<MeshContext>(parent);
  // A fresh map, and no name here is the canonical form of another: each non-empty value goes under
  // its name, where Metadata::Set would put it, without looking for the canonical forms.
  auto attach = [&](const didor::Metadata& metadata, std::string_view value) {
    if (!value.empty()) ctx->Attachments.emplace(std::string(metadata.String()), std::string(value));
  };
  attach(didor::MeshTraceId, trace_id);
  attach(didor::MeshSpanId, span_id);
  attach(didor::MeshTimestamp, std::to_string(now));
  attach(didor::MeshRunMode, std::to_string(mode));
  attach(didor::MeshConsumer, "{}");
  attach(didor::MeshProvider, "{}");
  ctx->TraceId = trace_id;
  ctx->SpanId = span_id;
  ctx->Timestamp = now;
  ctx->RunMode = mode;
  // An empty but non-null location stops GetConsumer from falling back to Locale and presenting
  // this node as the caller.
  ctx->Consumer = std::make_shared<types::Location>();
  return ctx;
}

// Returns a location even when the network cannot be asked: the failure is logged, the node and
// instance ids are left unset, and the address, port, host and name still come from local
// settings.
std::shared_ptr<types::Location> Locale(const macro::ContextPtr& ctx) {
  const macro::ContextPtr& use = ctx ? ctx : macro::PlainContext::Background();
  auto location = std::make_shared<types::Location>();
  // The copied pointer keeps the network facade alive after the bindings returned by Aware are
  // released. It is null until Init has run.
  if (std::shared_ptr<const didor::Network> network = Aware()->Network) {
    auto environ = network->GetEnviron(use);
    if (environ.err) {
      log::Error(use, "%s", environ.err.Text());
    } else if (environ.value) {
      location->Principal.NodeId = environ.value->NodeId;
      location->Principal.InstId = environ.value->InstId;
    }
  } else {
    log::Error(use, "No %s provider named %s exist ", "Network", "mesh-sys");
  }
  location->IP = tool::IP();
  location->Port = std::to_string(tool::Runtime().Port);
  location->Host = tool::Host();
  location->Name = tool::Name();
  return location;
}

}  // namespace mesh::mpc
