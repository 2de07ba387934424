// Filter chains, the four filters of the system and the call digest.
#include "mesh/mpc/filter.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "mesh/cause/log_text.h"
#include "mesh/codec/codec.h"
#include "mesh/didor/metadata.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/map_any.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/aware.h"
#include "mesh/mpc/context.h"
#include "mesh/tool/settings.h"
#include "mesh/types/time.h"

namespace mesh::mpc {
namespace {

int64_t NowMillis() { return types::Time::Now().UnixMilliseconds(); }

// Makes a new Att at each call. Composite reads its Pattern to choose the chain and its Priority
// to place the filter in it.
std::shared_ptr<macro::Att> MakeAtt(std::string_view name, std::string_view pattern, int64_t priority) {
  auto att = std::make_shared<macro::Att>();
  att->Name = name;
  att->Pattern = pattern;
  att->Priority = priority;
  return att;
}

// The parameters' live attachment map; one is made and set into the parameters when they hold
// none, so that what the filter writes travels with the call.
AttachmentMap LiveAttachments(const macro::ContextPtr& ctx, const Invocation& invocation) {
  AttachmentMap attachments = invocation.GetAttachments(ctx);
  if (attachments) return attachments;
  attachments = std::make_shared<didor::Attachments>();
  // With no parameters there is nothing to hold the new map: the caller can still write to it, but
  // it is not attached to the invocation.
  if (const auto& parameters = invocation.GetParameters()) parameters->SetAttachments(ctx, attachments);
  return attachments;
}

// The JSON text of a Location with the codec that the call core bound.
cause::Result<std::string> LocationJSON(const codec::Codec* json, const types::Location* location) {
  if (json == nullptr) return {{}, cause::Errorf("No codec named %s exist ", "json")};
  // A null location is encoded as a default Location, so the text is still that of a Location
  // record.
  static const types::Location kEmpty;
  auto [text, err] = json->EncodeString(macro::Any::View(location ? *location : kEmpty));
  if (err) return {{}, cause::ErrorOf(err)};
  return {std::move(text), {}};
}

// The Location under the attribute "mesh.mpc.Consumer", null when it holds none.
std::shared_ptr<types::Location> ConsumerAttribute(didor::Context& ctx) {
  macro::Any value = ctx.GetAttribute(ConsumerKey);
  const auto* location = value.As<std::shared_ptr<types::Location>>();
  return location ? *location : nullptr;
}

// Whether the error is a time-out or an unreachable network, after which an address is marked
// unavailable.
bool IsAvailable(const cause::Error& err) {
  // True stands for an address that could not be reached; an error that carries no code gives
  // false, so RobustFilter leaves the address as it was.
  const auto* codeable = err.As<cause::Codeable>();
  if (codeable == nullptr) return false;
  const std::string code = codeable->GetCode();
  return code == cause::Timeout.Code() || code == cause::NetUnavailable.Code();
}

// The timestamp of an incoming call: the current time for an empty text or one that is not a
// decimal number (that one logged).
int64_t ResolveTimestamp(const macro::ContextPtr& ctx, std::string_view text) {
  if (text.empty()) return NowMillis();
  auto [value, err] = types::ParseInt(text);
  if (err) {
    log::Error(ctx, "%s", cause::LogText(err.Text()));
    return NowMillis();
  }
  return value;
}

// The difference of two Unix times in milliseconds; a peer's timestamp may be any value, so the
// difference wraps instead of overflowing.
int64_t Since(int64_t now, int64_t then) {
  // Unsigned subtraction wraps by definition, where signed overflow would be undefined. Now 1000
  // and then 400 give 600; then 1500 gives -500, for a peer whose clock runs ahead.
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

}  // namespace

// Builds the chain from the inside out and returns its outermost link; with no filter of the
// pattern that is end itself. With priorities 5, 1 and 9, the filter of 9 is wrapped round end,
// then 5, then 1, so a call passes 1, 5, 9, end. The registry is read only here: a filter provided
// later does not enter a chain already built.
std::shared_ptr<const Invoker> Composite(std::shared_ptr<const Invoker> end, std::string_view pattern) {
  struct Ranked {
    int64_t priority;
    std::shared_ptr<const Filter> filter;
  };
  std::vector<Ranked> filters;
  for (const std::shared_ptr<macro::SPI>& provider : macro::Load<Filter>().List()) {
    auto filter = std::dynamic_pointer_cast<const Filter>(provider);
    if (!filter) continue;
    std::shared_ptr<macro::Att> att = filter->Att();
    if (att && att->Pattern == pattern) filters.push_back({att->Priority, std::move(filter)});
  }
  // Compares with < and not by difference, because priorities reach both ends of int64_t and a
  // difference would overflow. The stable sort leaves equal priorities in the order of List.
  std::stable_sort(filters.begin(), filters.end(),
                   [](const Ranked& a, const Ranked& b) { return a.priority < b.priority; });
  std::shared_ptr<const Invoker> next = std::move(end);
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    // A link never blocks only if its filter and all that lies inside it never block, so one
    // blocking part makes every link outside it blocking. Must be read before next is replaced
    // below.
    const bool never_blocks = it->filter->NeverBlocks() && next->NeverBlocks();
    // The link captures next by value: it keeps the inner link alive, and a reference would see
    // the reassigned variable and make the link call itself.
    next = std::make_shared<InvokerFn>(
        [filter = it->filter, next](const macro::ContextPtr& ctx, const Invocation& invocation) {
          return filter->Invoke(ctx, *next, invocation);
        },
        never_blocks);
  }
  return next;
}

// Takes the caller's and callee's details before the call runs; a location that is null leaves its
// fields at their defaults. Both filters that use it must fill the context first, since later
// changes to the context do not reach the digest.
Digest NewDigest(const macro::ContextPtr& ctx) {
  std::shared_ptr<didor::Context> call = ContextWithMode(ctx, 1);
  Digest digest;
  digest.TraceId = call->GetTraceId();
  digest.SpanId = call->GetSpanId();
  digest.Mode = std::to_string(call->GetRunMode());
  if (std::shared_ptr<types::Location> consumer = call->GetConsumer(call)) {
    digest.CNI = consumer->Principal.NodeId;
    digest.CII = consumer->Principal.InstId;
    digest.CIP = consumer->IP;
    digest.CHost = consumer->Host;
  }
  if (std::shared_ptr<types::Location> provider = call->GetProvider(call)) {
    digest.PNI = provider->Principal.NodeId;
    digest.PII = provider->Principal.InstId;
    digest.PIP = provider->IP;
    digest.PHost = provider->Host;
  }
  digest.URN = call->GetUrn();
  // Set last, so that the lookups above do not count in the elapsed time that Print works out from
  // it.
  digest.Now = NowMillis();
  return digest;
}

void Print(const Digest& digest, const macro::ContextPtr& ctx, std::string_view side, std::string_view code) {
  const int64_t now = NowMillis();
  std::shared_ptr<didor::Context> call = didor::CallContext(ctx);
  // Falls back to the plain context, then to 0 when there is no context at all.
  const int64_t timestamp = call ? call->GetTimestamp() : (ctx ? ctx->GetTimestamp() : 0);
  std::string address;
  // Read after the call and not held in the digest, so an address set on this context while the
  // call ran is seen. Without a call context the column stays empty.
  if (call) macro::FormatValue(address, call->GetAttribute(AddressKey));
  cause::LogTexts text;  // a field that needs no escape (most) is not copied before the line
  // The two differences are the time since the call's timestamp and the time since the digest was
  // made: timestamp 1000, digest.Now 1040 and now 1100 print 100 and 60. Columns go by position,
  // so arguments and format must change together.
  log::Info(ctx, "%s,%s,%d,%d,%d,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%v,%s,%s", text(digest.TraceId),
            text(digest.SpanId), timestamp, digest.Now, Since(now, timestamp), Since(now, digest.Now),
            text(digest.Mode), text(side), text(digest.CNI), text(digest.CII), text(digest.PNI),
            text(digest.PII), text(digest.CIP), text(digest.PIP), text(digest.CHost), text(digest.PHost),
            text(address), text(digest.URN), text(code));
}

// ---- consumerFilter -------------------------------------------------------------------------

std::shared_ptr<macro::Att> ConsumerFilter::Att() const {
  // No priority is lower, so Composite places this filter outermost and its digest spans the rest
  // of the chain.
  return MakeAtt(Name(), Pattern(), std::numeric_limits<int64_t>::min());
}

// Writes the call's context into the attachments, the form in which ProviderFilter reads it back,
// then runs the rest of the chain. A location that cannot be encoded ends the call before next,
// with no digest line.
cause::Result<macro::Any> ConsumerFilter::Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                                 const Invocation& invocation) const {
  std::shared_ptr<didor::Context> call = ContextWithMode(ctx, 1);
  AttachmentMap attachments = LiveAttachments(call, invocation);
  // The context's attachments replace those of the invocation under the same key; the mesh entries
  // set further down come later and so win over both.
  for (const auto& [key, value] : call->GetAttachments()) (*attachments)[key] = value;

  std::shared_ptr<const RuntimeBindings> aware = Aware();
  auto consumer = LocationJSON(aware->JSON.get(), call->GetConsumer(call).get());
  if (consumer.err) return {{}, consumer.err};
  // This location goes out under MeshProvider, which ProviderFilter decodes as the Consumer of the
  // incoming call. The attribute takes precedence over the context's provider.
  std::shared_ptr<types::Location> self = ConsumerAttribute(*call);
  if (!self) self = call->GetProvider(call);
  auto provider = LocationJSON(aware->JSON.get(), self.get());
  if (provider.err) return {{}, provider.err};

  didor::Attachments* into = attachments.get();
  didor::MeshTraceId.Set(into, call->GetTraceId());
  didor::MeshSpanId.Set(into, call->GetSpanId());
  didor::MeshTimestamp.Set(into, std::to_string(call->GetTimestamp()));
  didor::MeshRunMode.Set(into, std::to_string(call->GetRunMode()));
  didor::MeshUrn.Set(into, call->GetUrn());
  didor::MeshConsumer.Set(into, consumer.value);
  didor::MeshProvider.Set(into, provider.value);

  Digest digest = NewDigest(call);
  // Passes call and not ctx, so the inner filters work on the context that Print reads afterwards.
  // Print runs for a failed call too, with the code taken from its error.
  cause::Result<macro::Any> result = next.Invoke(call, invocation);
  Print(digest, call, "C", cause::Coder(result.err));
  return result;
}

// ---- isolateFilter --------------------------------------------------------------------------

std::shared_ptr<macro::Att> IsolateFilter::Att() const {
  // One above the lowest priority, so in a chain with a filter at the lowest, an isolated call
  // still passes through that one first.
  return MakeAtt(Name(), Pattern(), std::numeric_limits<int64_t>::min() + 1);
}

// A true IsolateIgnoreKey attribute exempts the call, whatever its service; an attribute of
// another type does not count. An invocation without a URN is not isolated.
bool IsolateFilter::IsIsolate(const macro::ContextPtr& ctx, const Invocation& invocation) {
  if (std::shared_ptr<didor::Context> call = didor::CallContext(ctx)) {
    macro::Any ignore = call->GetAttribute(IsolateIgnoreKey);
    if (const bool* yes = ignore.As<bool>(); yes != nullptr && *yes) return false;
  }
  const std::shared_ptr<const types::URN>& urn = invocation.GetURN();
  return urn && kIsolateServices.find(urn->Name) != std::string_view::npos;
}

cause::Result<macro::Any> IsolateFilter::Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                                const Invocation& invocation) const {
  // An isolated call ends here with an empty value and no error, so the caller sees a success and
  // next is not run.
  if (macro::Isolate.Enable() && IsIsolate(ctx, invocation)) return {};
  return next.Invoke(ctx, invocation);
}

// ---- robustFilter ---------------------------------------------------------------------------

std::shared_ptr<macro::Att> RobustFilter::Att() const {
  // The highest priority puts this filter innermost, next to the end invoker, so it sees that
  // invoker's error before the outer filters do.
  return MakeAtt("robust", "CONSUMER", std::numeric_limits<int64_t>::max());
}

// Runs the call first and then reads the address it used from the context. The result is handed
// back unchanged; only calls to services whose name begins with "mesh.registry" touch the address
// table.
cause::Result<macro::Any> RobustFilter::Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                               const Invocation& invocation) const {
  cause::Result<macro::Any> result = next.Invoke(ctx, invocation);
  const std::shared_ptr<const types::URN>& urn = invocation.GetURN();
  std::shared_ptr<didor::Context> call = didor::CallContext(ctx);
  if (!urn || !call || !urn->Name.starts_with("mesh.registry")) return result;
  macro::Any value = call->GetAttribute(AddressKey);
  const std::string* address = value.As<std::string>();
  if (address == nullptr) return result;
  // A success marks the address available, a time-out or unreachable network unavailable. Any
  // other error leaves its state alone, as it does not show that the address is out of reach.
  if (!result.err) {
    tool::Address().Available(*address, true);
  } else if (IsAvailable(result.err)) {
    tool::Address().Available(*address, false);
  }
  return result;
}

// ---- providerFilter -------------------------------------------------------------------------

std::shared_ptr<macro::Att> ProviderFilter::Att() const {
  // The highest priority makes this the innermost filter: others in its chain with a lower
  // priority run before the context is filled from the attachments.
  return MakeAtt(Name(), Pattern(), std::numeric_limits<int64_t>::max());
}

// Rebuilds the caller's context from the attachments that ConsumerFilter wrote, merges it into the
// call's context and runs the rest of the chain on that. A missing codec ends the call before
// next.
cause::Result<macro::Any> ProviderFilter::Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                                 const Invocation& invocation) const {
  AttachmentMap attachments = invocation.GetAttachments(ctx);
  if (!attachments) attachments = std::make_shared<didor::Attachments>();
  auto json = macro::Load<codec::Codec>().GetAs<codec::Codec>("json");
  if (!json) return {{}, cause::Errorf("No codec named %s exist ", "json")};

  auto value = std::make_shared<MeshContext>(ctx);
  value->TraceId = didor::MeshTraceId.Get(attachments.get());
  value->SpanId = didor::MeshSpanId.Get(attachments.get());
  value->Timestamp = ResolveTimestamp(ctx, didor::MeshTimestamp.Get(attachments.get()));
  value->RunMode = didor::FromString(didor::MeshRunMode.Get(attachments.get()));
  const std::string urn = didor::MeshUrn.Get(attachments.get());

  auto consumer = std::make_shared<types::Location>();
  // The caller's own location travels under MeshProvider, hence the Consumer is decoded from that
  // key.
  auto decoded =
      json->DecodeString(didor::MeshProvider.Get(attachments.get()), macro::Any::Ref(consumer.get()));
  // A location that cannot be decoded does not fail the call: it is logged, and the record is
  // reset so that no half-filled fields remain.
  if (decoded.err) {
    log::Error(ctx, "%s", cause::LogText(decoded.err.Text()));
    *consumer = types::Location();
  }
  // The invocation's parsed URN wins; the text from the attachments serves only when there is
  // none.
  value->URN = invocation.GetURN() ? invocation.GetURN()->String() : urn;
  value->Consumer = std::move(consumer);

  std::shared_ptr<didor::Context> call = ContextWithMode(ctx, 1);
  call->RewriteContext(*value);
  // The attachments go over as RewriteContext takes those of a context (value holds no attributes
  // or principals that it would take after them), without a copy of the map in value first.
  didor::Attachments& into = call->GetAttachments();
  for (const auto& [key, attachment] : *attachments) didor::Metadata(key).Set(&into, attachment);
  // Made after the context is rewritten, so that the line carries the caller's trace, span and
  // location.
  Digest digest = NewDigest(call);
  cause::Result<macro::Any> result = next.Invoke(call, invocation);
  Print(digest, call, "P", cause::Coder(result.err));
  return result;
}

// Must run before the chains are composed, since Composite finds the filters through the registry.
// The order of these lines matters only between filters of equal pattern and priority.
void RegisterFilters() {
  macro::Provide<Filter>(std::make_shared<ConsumerFilter>());
  macro::Provide<Filter>(std::make_shared<IsolateFilter>());
  macro::Provide<Filter>(std::make_shared<RobustFilter>());
  macro::Provide<Filter>(std::make_shared<ProviderFilter>());
}

}  // namespace mesh::mpc
