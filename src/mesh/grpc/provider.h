// The gRPC provider: the server through which every incoming mesh call enters this node.
//
// The server has no service of its own: a request on any method path is one mesh call, read on a
// reactor of the library's callback API and dispatched (see dispatch.h) on the shared worker
// pool, so that a reactor never blocks while an invocation runs; the invocation may itself block.
// A call whose execution never blocks (mpc::NeverBlocks) with a message of at most 64 KiB on the
// wire and 1 MiB inflated is dispatched on the library's thread that read it instead, without a
// hand-off. Each connection takes as many calls at once as the pool has workers.
//
// The provider listens itself (listener.h), keeping the process's descriptor reserve, and hands
// each accepted connection to its front (front.h), which caps the connections and reads each one
// through a frame guard (guard.h) on its way to the library's server: the guard bounds header
// blocks, the decoded headers of a request (MESH_GRPC_METADATA_LIMIT), the streams open on the
// port, control frames and idle connections and streams, which the library's own settings do not
// hold. A TLS connection goes to the library as it comes. The library inflates no message: a
// compressed request is inflated on the pool within MESH_GRPC_INFLATE_LIMIT and refused with
// RESOURCE_EXHAUSTED past it; the library's memory (MESH_GRPC_MEMORY_LIMIT, its resource quota)
// is bounded by a setting too.
// A reply goes in the compression that the library settles on with the client (gzip for a client
// that takes it); gzip is compressed here (deflate.h), and a reply under kCompressFrom bytes goes
// uncompressed under it. The reply and the call's status leave in one batch from the worker that
// ran the dispatch.
//
// Every lookup of "grpc" under Provider gives a new provider. Start serves until Close; Close
// stops gracefully for up to 5 s, then cancels the calls still running. A Close that comes before
// Start has made its server makes that Start return at once.
//
// Thread-safe: Start and Close may run on different tasks; the server handle is guarded.
#pragma once

#include <memory>
#include <string>

#include "mesh/macro/annotation.h"
#include "mesh/mpc/reference.h"

namespace mesh::grpc {

class GrpcProvider final : public mpc::Provider {
 public:
  GrpcProvider();
  ~GrpcProvider() override;
  std::shared_ptr<macro::Att> Att() const override;
  // Serves on address ("host:port") until Close; a listen failure is its error.
  cause::Error Start(const macro::ContextPtr& ctx, const std::string& address,
                     const std::shared_ptr<const mpc::ServerTLS>& tls) const override;
  cause::Error Close() const override;

  // The port that Start listens on once serving (0 before): for a listen address with port 0.
  int Port() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace mesh::grpc
