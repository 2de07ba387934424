// The one incoming call of the call core: from the URN that a transport read and parsed, the
// execution that serves it, the parameters put in its envelope, the invocation and the returns
// envelope of its success; the Outbound record of a failure, and the failure that a crash stands
// for.
//
// A transport keeps only its wire: it reads the URN text and parses it once (types::FromURN), puts
// what it received into the parameters envelope through its Filler (HTTP binds the request by
// method and content type, gRPC decodes the message with the call's codec), and answers the
// returns envelope or the Outbound record in its own format. The texts and codes of the failures,
// and the order of the crash's lines, are each transport's own: InboundRules tells them.
//
// Thread-safe: the functions share no state; each call has its own context, envelopes and records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/codec/buffer.h"
#include "mesh/didor/context.h"
#include "mesh/macro/method.h"
#include "mesh/mpc/eden.h"
#include "mesh/types/payload.h"
#include "mesh/types/urn.h"

namespace mesh::mpc {

// What a transport says of its failures.
struct InboundRules {
  // The kind named when there is no registry of executions: "No %s provider named %s exist ".
  std::string_view eden_kind;
  // When the execution has no inspector: true fails with NotFound "No mpi found for %s." and the
  // URN text; false with "Service %s not exist." and the URN's name (E0000000500).
  bool unknown_by_text = false;
  // A crash's lines: true logs the stack, then the reason; false the reason, then the stack.
  bool stack_first = false;
  // The failure of a crash: true keeps the code and message of a thrown mesh error
  // (cause::Error) or code (cause::Codeable), anything else is the reason; false is always the
  // reason (E0000000500).
  bool keeps_thrown = false;
};

// Puts what the call received into the operation's parameters envelope; its failure is the call's.
class Filler {
 public:
  virtual ~Filler() = default;
  virtual cause::Error Fill(const std::shared_ptr<didor::Context>& ctx,
                            const std::shared_ptr<macro::Parameters>& parameters) const = 0;
};

// One call on urn (parsed from text): with eden (null fails), the execution that Infer gives,
// its parameters envelope filled by filler, the ServiceInvocation (with buffer, null for none)
// invoked, and the returns envelope with the Success code and message and the one result. Every
// failure is a mesh error, as rules tells.
cause::Result<std::shared_ptr<macro::Returns>> Inbound(const std::shared_ptr<didor::Context>& ctx,
                                                       const Eden* eden,
                                                       const std::shared_ptr<const types::URN>& urn,
                                                       const std::string& text, const Filler& filler,
                                                       const codec::BufferPtr& buffer,
                                                       const InboundRules& rules);

// The Outbound record of a failure: its code and message (cause::Parse), no cause and no content.
types::Outbound OutboundOf(const cause::Error& failure);

// Logs the exception being handled at error level (its reason and the stack text, in the order of
// rules) and gives the failure that it stands for. Call from an exception handler only.
cause::Error Crashed(const std::shared_ptr<didor::Context>& ctx, const InboundRules& rules);

}  // namespace mesh::mpc
