// The gRPC consumer: the client side of the transport of every outgoing mesh call.
//
// At the end of the consumer chain the reference handler hands it the call context, the URN text
// and the encoded parameters; it sends them as the one request message of a unary call on
// "/mesh-rpc/v1", over a connection made for this call alone, to the address that the call context
// names (else a configured mesh address, with the mesh port 7304 when the address has none), with
// the URN as the authority, the call's metadata, gzip and a deadline of "mesh.mpc.timeout" from
// now (the caller's own deadline and cancellation do not pass in). It gives back the bytes of the
// one reply message; a gRPC status becomes a mesh error (see Expects).
//
// gRPC C++ announces no content subtype of its own: requests go out as "application/grpc", and
// peers take the bodies as raw bytes whatever the subtype says.
//
// Thread-safe: one consumer serves every task at once; a call touches no shared state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/codec/buffer.h"
#include "mesh/macro/annotation.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/reference.h"

namespace mesh::grpc {

// The method of every outgoing mesh call.
inline constexpr std::string_view kMethod = "/mesh-rpc/v1";
// The port of a mesh address that names none.
inline constexpr int kMeshPort = 7304;
// The largest message either way.
inline constexpr int kMaxMessage = 2147483647;

// How one call is dialled.
struct Dial {
  std::string target;     // host and port
  std::string authority;  // the URN text
  bool insecure = true;   // plaintext
  // The TLS configuration when not insecure; null gives the library's default client
  // configuration (the attribute held something that is not a certificate record).
  std::shared_ptr<const mpc::Certificate> certificate;
};

// One client connection.
class Future {
 public:
  virtual ~Future() = default;
  virtual cause::Error Close() = 0;
  // A unary call of method with request, the reply bytes or the translated status; ctx is the call
  // context whose metadata the call carries.
  virtual cause::Result<codec::BufferPtr> Invoke(const macro::ContextPtr& ctx, std::string_view method,
                                                 const codec::BufferPtr& request) = 0;
};

// A connection together with the release of its deadline.
struct Dialled {
  std::shared_ptr<Future> future;
  std::function<void()> cancel;
};

// Dials client connections for the call context's own URN (its providers are SPIs too).
class Channel {
 public:
  static constexpr std::string_view kTypeName = "grpc.Channel";
  virtual ~Channel() = default;
  virtual cause::Result<Dialled> DialContext(const macro::ContextPtr& ctx,
                                             const std::string& target) const = 0;
};

class GrpcConsumer final : public mpc::Consumer, public Channel {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  // Do nothing.
  cause::Error Start() const override { return {}; }
  cause::Error Close() const override { return {}; }
  cause::Result<codec::BufferPtr> Consume(const macro::ContextPtr& ctx, const std::string& urn,
                                          const std::shared_ptr<mpc::Execution>& execution,
                                          const codec::BufferPtr& request) const override;
  // A new connection to target, dialled for the URN of ctx's call context (the target argument is
  // used, the rest comes from Options); its deadline is "mesh.mpc.timeout" from now.
  cause::Result<Dialled> DialContext(const macro::ContextPtr& ctx, const std::string& target) const override;

  // The target and how to dial it, from the call attributes of ctx for urn.
  cause::Result<Dial> Options(const macro::ContextPtr& ctx, const std::string& urn) const;
  // One call of urn with request on a new connection.
  cause::Result<codec::BufferPtr> Unary(const macro::ContextPtr& ctx, const std::string& urn,
                                        const codec::BufferPtr& request) const;
};

// A gRPC status as a mesh error: none for OK; DeadlineExceeded E0000000601, AlreadyExists
// E0000000500, FailedPrecondition E0000000403, Unimplemented E0000000404, Unavailable E0000000607,
// DataLoss E0000000400, each wrapping the status error; any other status error unchanged (it
// counts as E0000000500). The status error's text is "rpc error: code = %s desc = %s".
cause::Error Expects(int code, std::string_view message);

// The time-out of a call: "mesh.mpc.timeout" when it is a span of time, else zero.
std::chrono::nanoseconds TimeoutOf(const std::shared_ptr<didor::Context>& call);

}  // namespace mesh::grpc
