// The reference handler: every outgoing mesh call.
#include "mesh/mpc/reference.h"

#include <charconv>
#include <map>
#include <utility>

#include "mesh/cause/strings.h"
#include "mesh/codec/codec.h"
#include "mesh/didor/context.h"
#include "mesh/macro/env.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/eden.h"
#include "mesh/mpc/filter.h"
#include "mesh/mpc/generic.h"
#include "mesh/tool/settings.h"
#include "mesh/types/urn.h"

namespace mesh::mpc {
namespace {

// The placeholder of the mesh name in a service name.
constexpr std::string_view kMeshName = "${mesh.name}";

// The text under a text attribute; empty when it holds anything else.
std::string TextAttribute(didor::Context& ctx, const didor::Key& key) {
  // The attribute stays in a local because As gives a pointer into it; the text is copied out
  // before the local goes.
  macro::Any value = ctx.GetAttribute(key);
  const std::string* text = value.As<std::string>();
  return text ? *text : std::string();
}

// Whether the text reads as a floating-point number greater than 0.
bool PositiveNumber(std::string_view text) {
  double value = 0;
  // The whole text must be consumed, so "12ab" fails although its first two digits parse.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

// The address of a URN flag: "address:port", or the address alone when the port field is all
// zeros (the transport's default port then applies).
std::string FlagAddress(const types::URNFlag& flag) {
  // An empty port also finds no non-zero digit and gives the address alone. Any other port is
  // appended as written, leading zeros included.
  if (flag.Port.find_first_not_of('0') == std::string::npos) return flag.Address;
  return flag.Address + ":" + flag.Port;
}

// The envelope of a successful reply as the call's result: a value of the envelope's own type
// that owns it, so that a caller finds it by that type (a client proxy its own returns record) or,
// through the type's returns hook, as a returns envelope.
macro::Any ResultOf(std::shared_ptr<macro::Returns> returns) {
  macro::Any view = returns->Value();
  const macro::Type* type = view.type();
  void* object = view.MutablePtr();
  // A nullable view is stepped through to the record it holds, since the returns hook tested next
  // has to be that of the record's type.
  if (type && object && type->kind == macro::Kind::kNullable && type->has(object)) {
    object = const_cast<void*>(type->deref(object));
    type = type->elem;
  }
  // Comparing the pointers proves that the hook leads from this object back to this very envelope,
  // so the object may be handed out under the envelope's ownership.
  if (type && object && type->returns && type->returns(object) == returns.get()) {
    return macro::Any(type, std::shared_ptr<void>(std::move(returns), object));
  }
  // An envelope written as another value (the generic one is a map) is held under its own type.
  if (auto generic = std::dynamic_pointer_cast<GenericReturns>(returns)) {
    return macro::Any(macro::TypeOf<GenericReturns>(), std::move(generic));
  }
  // Any other: the value it is written as, kept alive together with it.
  struct ValueAndOwner {
    std::shared_ptr<void> value;
    std::shared_ptr<macro::Returns> owner;
  };
  void* value = view.Shared().get();
  auto kept = std::make_shared<ValueAndOwner>(ValueAndOwner{view.Shared(), std::move(returns)});
  // The pointer addresses the value but counts references on kept, so the value and its envelope
  // both live until the last copy of the result goes.
  return macro::Any(view.type(), std::shared_ptr<void>(std::move(kept), value));
}

// A result that is a failure of a step of the call, as a Cause.
cause::Result<macro::Any> Failed(const cause::Error& err) { return {{}, cause::ErrorOf(err)}; }

}  // namespace

ReferenceHandler::ReferenceHandler(std::shared_ptr<const macro::MPI> mpi) : mpi_(std::move(mpi)) {}

cause::Result<macro::Any> ReferenceHandler::Call(const macro::ContextPtr& ctx, const macro::Any&,
                                                 const macro::Inspector& method,
                                                 const std::vector<macro::Any>& args) const {
  // The URN, address and other changes below are made on the clone, so that they stay with this
  // one call.
  std::shared_ptr<didor::Context> clone = CloneContextWithMode(ctx, 1);
  auto [execution, err] = Refer().ReferExecution(clone, method);
  if (err) return Failed(err);
  if (!execution) return {{}, cause::Errorf("Method %s cant be compatible", method.GetName())};

  const std::string urn = RewriteURN(clone, *execution);
  clone->RewriteURN(urn);
  // RewriteAddress looks at this same attribute, so an address already set there is normally
  // written back unchanged. It runs after the URN rewrite because routes are matched against the
  // rewritten name.
  clone->SetAttribute(AddressKey, macro::Any::Of(RewriteAddress(clone, urn)));

  std::shared_ptr<macro::Parameters> parameters = method.NewInbound();
  parameters->SetArguments(clone, args);
  // Each call gets its own empty map, because the filters write call metadata into the live map
  // that the envelope gives.
  parameters->SetAttachments(clone, std::make_shared<std::map<std::string, std::string>>());

  ServiceInvocation invocation;
  // Neither the handler nor the method is owned by the call: both outlive it.
  invocation.Proxy = std::shared_ptr<const Invoker>(std::shared_ptr<const Invoker>(), this);
  invocation.Inspector =
      std::shared_ptr<const macro::Inspector>(std::shared_ptr<const macro::Inspector>(), &method);
  invocation.Parameters = std::move(parameters);
  invocation.Execution = std::move(execution);
  // Parsed from the rewritten text, so that filters reading the invocation see the same target as
  // the context.
  invocation.URN = std::make_shared<const types::URN>(types::FromURN(ctx, urn));
  return WithFilters().Invoke(clone, invocation);
}

cause::Result<macro::Any> ReferenceHandler::Invoke(const macro::ContextPtr& ctx,
                                                   const Invocation& invocation) const {
  std::shared_ptr<didor::Context> call = ContextWithMode(ctx, 1);
  const macro::Inspector& inspector = *invocation.GetInspector();
  // The execution is resolved again from the context and inspector; the one held by the invocation
  // is not used here. The generic handler answers this lookup from a context attribute.
  auto [execution, err] = Refer().ReferExecution(call, inspector);
  if (err) return Failed(err);
  if (!execution) return {{}, cause::Errorf("Method %s cant be compatible", inspector.GetName())};
  auto consumer = WithConsumer();
  if (consumer.err) return Failed(consumer.err);

  std::shared_ptr<const Generic> schema = execution->Schema();
  const std::string codec_name = schema ? schema->GetCodec() : std::string();
  auto codec = macro::Load<codec::Codec>().GetAs<codec::Codec>(codec_name);
  if (!codec) return {{}, cause::Errorf("No Codec provider named %s exist ", codec_name)};

  const std::shared_ptr<macro::Parameters>& parameters = invocation.GetParameters();
  auto request = codec->Encode(parameters ? parameters->Value() : macro::Any());
  if (request.err) return Failed(request.err);
  // The target sent is the context's URN, not the invocation's, which is why the callers rewrite
  // the context before they run the chain.
  auto reply = consumer.value->Consume(call, call->GetUrn(), execution, request.value);
  if (reply.err) return Failed(reply.err);
  std::shared_ptr<macro::Returns> returns = inspector.GetRetype();
  // Decoding writes through the view into the fresh envelope, so its code, cause and content can
  // be read only after this step.
  auto decoded = codec->Decode(reply.value, returns->Value());
  if (decoded.err) return Failed(decoded.err);

  const std::string code = returns->GetCode();
  if (std::shared_ptr<macro::Cause> cause = returns->GetCause(call)) {
    // A cause record is a failure even under the success code, which must not travel on as one.
    if (code == cause::Success.Code()) return {{}, cause::Errorcf(cause::SystemError, "%s", cause->Text)};
    return {{}, cause::Errorcf(*returns, "%s", cause->Text)};
  }
  // The envelope is moved only on the branch that returns, so the failure line below can still
  // read it. There the message goes in as an argument, so a percent sign in it is not taken as a
  // format.
  if (code == cause::Success.Code()) return {ResultOf(std::move(returns)), {}};
  return {{}, cause::Errorcf(*returns, "%s", returns->GetMessage())};
}

cause::Result<std::shared_ptr<Execution>> ReferenceHandler::ReferExecution(
    const macro::ContextPtr& ctx, const macro::Inspector& inspector) const {
  auto eden = macro::Load<Eden>().GetAs<Eden>("mesh-spi");
  if (!eden) return {nullptr, cause::Errorf("No Eden provider named %s exist ", "mesh-spi")};
  auto [execution, err] = eden->Refer(ctx, mpi_, inspector.GetDeclaredKind(), inspector);
  if (err) return {nullptr, cause::ErrorOf(err)};
  if (!execution) return {nullptr, cause::Errorf("Method %s cant be compatible", inspector.GetName())};
  return {std::move(execution), {}};
}

void ReferenceHandler::SetRefer(const Referencable* refer) const {
  const Referencable* none = nullptr;
  // The exchange succeeds only while the field is null; a later caller changes nothing. The
  // release side publishes the resolver to threads that load it with acquire.
  refer_.compare_exchange_strong(none, refer, std::memory_order_acq_rel, std::memory_order_acquire);
}

const Referencable& ReferenceHandler::Refer() const {
  if (const Referencable* refer = refer_.load(std::memory_order_acquire)) return *refer;
  SetRefer(this);
  // Loaded again rather than returning this handler, because another thread may have set a
  // different resolver first.
  return *refer_.load(std::memory_order_acquire);
}

const Invoker& ReferenceHandler::WithFilters() const {
  // Concurrent first callers wait here until the chain is composed. If composing throws, the flag
  // stays unset and the next call tries again.
  std::call_once(filters_once_, [this] {
    // The chain ends in this handler, which outlives it.
    invoker_ = Composite(std::shared_ptr<const Invoker>(std::shared_ptr<const Invoker>(), this), "CONSUMER");
  });
  return *invoker_;
}

cause::Result<std::shared_ptr<const Consumer>> ReferenceHandler::WithConsumer() const {
  // Once the flag is seen set, the acquire load guarantees that consumer_ is visible, so later
  // calls take no lock.
  if (consumer_ready_.load(std::memory_order_acquire)) return {consumer_, {}};
  std::lock_guard lock(consumer_mu_);
  // Checked again under the lock, since another thread may have resolved the consumer while this
  // one waited. A failed lookup leaves it null, so the next call looks again.
  if (!consumer_) {
    macro::ServiceLoader& loader = macro::Load<Consumer>();
    auto found = std::dynamic_pointer_cast<const Consumer>(loader.Default());
    if (!found) return {nullptr, cause::Errorf("No Consumer provider named %s exist ", loader.Name())};
    consumer_ = std::move(found);
    // Set after the pointer is written: in the other order, a reader without the lock could see
    // the flag and read an unfinished pointer.
    consumer_ready_.store(true, std::memory_order_release);
  }
  return {consumer_, {}};
}

std::shared_ptr<macro::Returns> ReturnsIn(const macro::Any& result) {
  if (const auto* returns = result.As<std::shared_ptr<macro::Returns>>()) return *returns;
  const macro::Type* type = result.type();
  // A read-only result is refused because the envelope given back is mutable.
  if (!type || !result.HasValue() || result.ReadOnly()) return nullptr;
  void* object = result.MutablePtr();
  if (type->kind == macro::Kind::kNullable && type->pointer && type->has(object)) {
    object = const_cast<void*>(type->deref(object));
    type = type->elem;
  }
  if (!type->returns) return nullptr;
  // The pointer leads to the envelope but shares the result's ownership, so it stays valid after
  // the result itself is dropped.
  return std::shared_ptr<macro::Returns>(result.Shared(), type->returns(object));
}

std::string RewriteURN(const macro::ContextPtr& ctx, const Execution& execution) {
  std::shared_ptr<didor::Context> call = ContextWithMode(ctx, 1);
  const std::string uname = TextAttribute(*call, RemoteUname);
  const std::string name = TextAttribute(*call, RemoteName);
  std::shared_ptr<types::Principal> principal = call->GetPrincipals().Peek();
  std::shared_ptr<const Generic> schema = execution.Schema();
  std::string text = schema ? schema->GetURN() : std::string();
  const bool placed = principal && (!principal->NodeId.empty() || !principal->InstId.empty());
  // With nothing to change, the schema's text goes back exactly as it is, without being parsed and
  // printed again.
  if (!placed && uname.empty() && name.empty()) return text;

  types::URN urn = types::FromURN(ctx, text);
  if (principal && !principal->NodeId.empty()) urn.NodeId = principal->NodeId;
  // Written second to the same field, so the institution wins when the principal has both: node
  // "A" and institution "B" give "B".
  if (principal && !principal->InstId.empty()) urn.NodeId = principal->InstId;
  if (!uname.empty()) urn.Name = uname;
  // Applied after the replacement by uname, so a placeholder in either name is filled: uname
  // "${mesh.name}.pay" with name "shop" gives "shop.pay". A name without the placeholder is left
  // alone.
  if (!name.empty()) urn.Name = cause::ReplaceAll(urn.Name, kMeshName, name);
  return urn.String();
}

std::string RewriteAddress(const macro::ContextPtr& ctx, std::string_view urn_text) {
  const types::URN urn = types::FromURN(ctx, urn_text);
  if (macro::MeshNoRewrite.Enable() && urn.Name.starts_with("mesh.net.environ")) return tool::Address().Any();
  if (std::shared_ptr<didor::Context> call = didor::CallContext(ctx)) {
    std::string address = TextAttribute(*call, AddressKey);
    if (!address.empty()) return address;
  }
  const std::string direct = tool::Direct();
  if (!direct.empty()) {
    // The first matching item wins, so a longer prefix must stand before a shorter one: with
    // "pay=a:1,pay.card=b:2", the name "pay.card.query" goes to "a:1".
    for (std::string_view item : cause::Split(direct, ',')) {
      std::vector<std::string_view> parts = cause::Split(item, '=');
      if (IsDirect(urn, parts)) return std::string(parts[1]);
    }
  }
  if (PositiveNumber(cause::ReplaceAll(urn.Flag.Address, ".", ""))) return FlagAddress(urn.Flag);
  return tool::Address().Any();
}

bool IsDirect(const types::URN& urn, const std::vector<std::string_view>& parts) {
  // RewriteAddress reads parts[1] after a match, so an item without an address must be turned down
  // here.
  if (parts.size() < 2 || parts[1].empty()) return false;
  const std::string_view key = parts[0];
  if (key.find('@') == std::string_view::npos) return urn.Name.starts_with(key);
  std::vector<std::string_view> keys = cause::Split(key, '@');
  if (keys.size() < 2 || keys[1].empty()) return false;
  // The key "pay@lx01" applies to names starting with "pay" on node "LX01": the node is compared
  // without regard to case, the name prefix with it.
  return cause::EqualFold(urn.NodeId, keys[1]) && urn.Name.starts_with(keys[0]);
}

}  // namespace mesh::mpc
