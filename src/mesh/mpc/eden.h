// The registry of executions: every remote operation that this process calls through a client
// proxy (a reference) and every operation that it publishes through a server side (a service),
// each as an Execution with its schema record and its URN; and the node's metadata registration,
// which sends them to the mesh registry when the runtime starts and every 30 seconds after.
//
// The reference handler asks it for the execution of an outgoing operation (Refer); the transport
// providers for the execution of an incoming URN (Infer). One MeshEden exists per process, filed
// as "mesh-spi" under Eden, RuntimeHook and Listener.
//
// Thread-safe: Refer, Infer and the registration runs may run on any task at once. Each table is
// built once under the write lock of the shard that holds it; the builders call into the provider
// registry, never the reverse. Executions, once stored, are immutable and shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/dsa/hash.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/method.h"
#include "mesh/mpc/invocation.h"

namespace mesh::mpc {

class Eden {
 public:
  static constexpr std::string_view kTypeName = "mpc.Eden";
  virtual ~Eden() = default;
  // Makes the consumer entry of the annotation and kind; gives no error.
  virtual cause::Error Define(const macro::ContextPtr& ctx, const std::shared_ptr<const macro::MPI>& mpi,
                              const dsa::AnyKey& kind) const = 0;
  // The published service of the URN's name, else (after making the services not yet made) a new
  // InspectExecution of the URN; an error only when the node environment cannot be fetched.
  virtual cause::Result<std::shared_ptr<Execution>> Infer(const macro::ContextPtr& ctx,
                                                          const std::string& urn) const = 0;
  virtual cause::Result<std::vector<std::shared_ptr<macro::MPS>>> InferTypes(
      const macro::ContextPtr& ctx) const = 0;
  // The execution of the operation described by method for the handler annotation mpi; null (no
  // error) when the kind's client proxy does not list it.
  virtual cause::Result<std::shared_ptr<Execution>> Refer(const macro::ContextPtr& ctx,
                                                          const std::shared_ptr<const macro::MPI>& mpi,
                                                          const dsa::AnyKey& kind,
                                                          const macro::Inspector& method) const = 0;
  virtual cause::Result<std::vector<std::shared_ptr<macro::MPI>>> ReferTypes(
      const macro::ContextPtr& ctx) const = 0;
  // Records a provider that is an event binding or a published service of kind; gives no error.
  virtual cause::Error Store(const macro::ContextPtr& ctx, const dsa::AnyKey& kind,
                             const std::shared_ptr<macro::SPI>& service) const = 0;
};

// Files the one MeshEden as "mesh-spi" under Eden, RuntimeHook and Listener.
void RegisterEden();

}  // namespace mesh::mpc
