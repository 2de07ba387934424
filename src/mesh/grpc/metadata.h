// The call context on the gRPC wire: the metadata that an outgoing call carries, and the call
// context that an incoming call's metadata rebuilds.
//
// An outgoing call sends the pairs of the attribute "mesh.mpc.headers" first, then the first value
// of every header that didor::SetMetadata writes, every name in lower case. gRPC refuses some of
// what a context may hold (it ends the process on a batch that holds it), so each pair is checked
// here first and a call that would carry one is refused with E0000000400.
//
// Thread-safe: no state; each function works on its own context and maps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/didor/context.h"
#include "mesh/didor/metadata.h"
#include "mesh/macro/context.h"

namespace mesh::grpc {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Why gRPC would refuse to send a metadata pair; none when it can go. The name must be made of
// [0-9a-z-_.] and must not be one that gRPC keeps for itself ("grpc-*", "content-type", "te",
// "host"); the value of a name that does not end in "-bin" must be printable ASCII.
cause::Error CheckMetadata(std::string_view name, std::string_view value);
// Why an authority cannot go: it must be printable ASCII (empty: the library uses the target).
cause::Error CheckAuthority(std::string_view authority);

// The metadata of an outgoing call of ctx's call context (ContextWithMode, run mode 1), checked.
cause::Result<Pairs> ClientMetadata(const macro::ContextPtr& ctx);

// The call context of an incoming call on ctx: ContextWithMode(ctx, 1), which, when it has no URN
// yet, takes from the metadata every entry under its name in lower case with its first non-empty
// value as an attachment, the URN ("mesh-urn", else ":authority") and the trace and span ids.
// headers holds the incoming metadata with ":authority" among it; null when there is none.
std::shared_ptr<didor::Context> ServerContext(const macro::ContextPtr& ctx, const didor::Headers* headers);

}  // namespace mesh::grpc
