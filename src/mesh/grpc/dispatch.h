// The dispatch of one incoming gRPC call into the call core.
//
// Every request, on whatever method path, is one mesh call: its call context comes from the
// metadata, its codec from the URN's flag, its execution from the registry of executions; the
// parameters are decoded, the execution runs (provider chain and invoker) and its result goes back
// in the operation's returns envelope, encoded with the request's codec. A failure goes back the
// same way, as an Outbound record with the error's code and message (in JSON when the call fails
// before its codec is known, or crashes); only a failure to encode or send that record ends the
// call with a gRPC error.
//
// The dispatcher knows the call only as a Stream, so that it runs the same under the gRPC server,
// in tests and under a fuzzer.
//
// Thread-safe: the dispatcher holds no state; each call has its own context, buffers and records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/codec/buffer.h"
#include "mesh/codec/codec.h"
#include "mesh/didor/context.h"
#include "mesh/didor/metadata.h"
#include "mesh/macro/context.h"
#include "mesh/types/urn.h"

namespace mesh::grpc {

// The message exchange of one incoming call.
class Stream {
 public:
  virtual ~Stream() = default;
  // The one request message; an error when none came.
  virtual cause::Result<codec::BufferPtr> Recv() = 0;
  // Sends the one reply message.
  virtual cause::Error Send(const codec::BufferPtr& body) = 0;
};

// What OnService gives: the codec that answers the call and the error of the call.
struct Served {
  std::shared_ptr<const codec::Codec> codec;
  cause::Error err;
};

// A URN text and the URN that it gives (types::ReadURN), read before the call's context was made.
struct URNRead {
  std::string text;
  std::shared_ptr<const types::URN> urn;
};

class BindableService {
 public:
  // One incoming call on ctx (the parent of its call context) with its metadata (":authority"
  // among it; null when there is none). An error only when the answer could not be encoded or
  // sent; it is logged here and by the caller, which ends the call with it. read, when not null,
  // is a reading of the URN that the call may have, which then is not parsed again.
  cause::Error OnNext(const macro::ContextPtr& ctx, const didor::Headers* headers, Stream& stream,
                      const URNRead* read = nullptr) const;
  // Serves the call and sends the answer; on failure, the codec that must answer it.
  Served OnService(const std::shared_ptr<didor::Context>& call, Stream& stream,
                   const URNRead* read = nullptr) const;
  // Sends the error as an Outbound record encoded with codec.
  cause::Error OnError(const std::shared_ptr<didor::Context>& call, const codec::Codec& codec, Stream& stream,
                       const cause::Error& err) const;
};

// The name of the codec of a call on urn, as OnService finds it.
std::string_view CodecNameOf(const types::URN& urn);

// The one dispatcher.
inline const BindableService Service{};

}  // namespace mesh::grpc
