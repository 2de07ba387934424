// The one incoming call of the call core.
#include "mesh/mpc/inbound.h"

#include "mesh/log/log.h"
#include "mesh/mpc/invocation.h"

namespace mesh::mpc {

cause::Result<std::shared_ptr<macro::Returns>> Inbound(const std::shared_ptr<didor::Context>& ctx,
                                                       const Eden* eden,
                                                       const std::shared_ptr<const types::URN>& urn,
                                                       const std::string& text, const Filler& filler,
                                                       const codec::BufferPtr& buffer,
                                                       const InboundRules& rules) {
  if (!eden) return {nullptr, cause::Errorf("No %s provider named %s exist ", rules.eden_kind, "mesh-spi")};
  cause::Result<std::shared_ptr<Execution>> execution = eden->InferURN(ctx, *urn, text);
  if (execution.err) return {nullptr, cause::ErrorOf(execution.err)};
  // A lookup may succeed and still bring no execution. That case and an execution without an
  // inspector both end in the check below, so the later steps can use execution.value and
  // inspector without testing them again.
  std::shared_ptr<const macro::Inspector> inspector = execution.value ? execution.value->Inspect() : nullptr;
  if (!inspector) {
    // The rules pick the form of the failure: the NotFound code with the full URN text, or a plain
    // error with just the service name.
    if (rules.unknown_by_text)
      return {nullptr, cause::Errorcf(cause::NotFound, "No mpi found for %s.", text)};
    return {nullptr, cause::Errorf("Service %s not exist.", urn->Name)};
  }

  std::shared_ptr<macro::Parameters> parameters = inspector->GetIntype();
  // Filling comes before the invocation is built, so bad input ends the call before any filter or
  // service runs.
  if (cause::Error err = filler.Fill(ctx, parameters)) return {nullptr, cause::ErrorOf(err)};

  ServiceInvocation invocation;
  invocation.Proxy = std::dynamic_pointer_cast<const Invoker>(execution.value);
  invocation.Inspector = inspector;
  invocation.Parameters = parameters;
  invocation.Buffer = buffer;
  invocation.Execution = execution.value;
  invocation.URN = urn;
  cause::Result<macro::Any> result = execution.value->Invoke(ctx, invocation);
  if (result.err) return {nullptr, cause::ErrorOf(result.err)};

  // The envelope is made only after the service has succeeded; failures leave through the error
  // instead and never carry a success code. The single result is passed as a list of one, which
  // GenericReturns stores under "content".
  std::shared_ptr<macro::Returns> returns = inspector->NewOutbound();
  returns->SetCode(cause::Success.GetCode());
  returns->SetMessage(cause::Success.GetMessage());
  returns->SetContent(ctx, {result.value});
  return {std::move(returns), {}};
}

types::Outbound OutboundOf(const cause::Error& failure) {
  const cause::CodeMessage cm = cause::Parse(failure);
  types::Outbound outbound;
  outbound.Code = cm.code;
  outbound.Message = cm.message;
  return outbound;
}

namespace {

// The failure that the exception being handled stands for: a thrown mesh error or code keeps its
// code and message; anything else is reason, the exception's text. Call from a handler only.
cause::Error Thrown(const std::string& reason) {
  // Rethrows the current exception to sort it by type. With no exception being handled, the bare
  // throw would end the process through std::terminate.
  try {
    throw;
  } catch (const cause::Error& err) {
    // An Error that holds no failure isn't returned, as the caller would take it for success; it
    // falls through to the text of reason.
    if (err) return err;
  } catch (const cause::Codeable& code) {
    return cause::Errorable(code);
  } catch (...) {
  }
  return cause::Errorf("%v", reason);
}

}  // namespace

cause::Error Crashed(const std::shared_ptr<didor::Context>& ctx, const InboundRules& rules) {
  const std::string reason = log::AbortReason();
  if (rules.stack_first) {
    log::Error(ctx, "%s", log::StackTrace());
    log::Error(ctx, "%v", reason);
  } else {
    log::Error(ctx, "%v", reason);
    log::Error(ctx, "%s", log::StackTrace());
  }
  // With keeps_thrown set, this must run inside the catch handler, because Thrown rethrows.
  // Otherwise the thrown code is dropped and just the text remains.
  return rules.keeps_thrown ? Thrown(reason) : cause::Errorf("%v", reason);
}

}  // namespace mesh::mpc
