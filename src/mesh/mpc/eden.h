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

#include "mesh/didor/runtime.h"
#include "mesh/dsa/hash.h"
#include "mesh/dsa/map.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/method.h"
#include "mesh/mpc/invocation.h"
#include "mesh/types/identity.h"
#include "mesh/types/payload.h"
#include "mesh/types/registration.h"
#include "mesh/types/urn.h"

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
  // What Infer(ctx, text) gives, for a URN that the caller has parsed from text already
  // (types::FromURN), so that the text is not read again. The default asks Infer(ctx, text).
  virtual cause::Result<std::shared_ptr<Execution>> InferURN(const macro::ContextPtr& ctx,
                                                             const types::URN& urn,
                                                             const std::string& text) const {
    (void)urn;
    return Infer(ctx, text);
  }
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
  // The published service of the URN's name when Infer has made it already, else null. Makes
  // nothing, never waits and writes no line, so that a transport may ask before it chooses the
  // thread of a call.
  virtual std::shared_ptr<Execution> Made(const std::string& urn) const {
    (void)urn;
    return nullptr;
  }
};

// Whether a call on urn goes to an execution that never blocks (Invoker::NeverBlocks): one that
// the registry has made already (Eden::Made). Once made, Infer gives that same execution for the
// URN, so a transport that finds it may run the call on the thread that read it.
bool NeverBlocks(const Eden& eden, const std::string& urn);

// The process's registry of executions, its metadata registration hook and the listener of the
// registration event.
//
// Five sharded maps, filled as calls and registration runs need them and never emptied:
//   providers   "topic.code.version" of an event binding, or "Interface.version" ("*" for an
//               empty version) of a published service -> the provider entry;
//   consumers   interface sentinel -> MPI annotation (by identity) -> consumer entry;
//   indies      interface sentinel -> "name.version" of the handler's Rtt -> the reference table
//               (method identity text -> execution), built once;
//   services    service name -> execution;
//   references  URN text -> execution.
// Lock order: an inner map (consumers, indies) may be locked while the references map and the
// provider registry are; the services map while the provider registry is. No function handed to
// a map calls that same map. A provider entry's services are made once (a once-guard per entry:
// a second task waits for the first to finish).
//
// The registration runs (Listen, Stop) read the stored records and send copies: the services'
// Group and Attrs are written on copies, so runs may overlap each other and any call.
class MeshEden final : public Eden, public didor::RuntimeHook, public didor::Listener, public macro::SPI {
 public:
  MeshEden();
  ~MeshEden() override;

  // "mesh-spi".
  std::shared_ptr<macro::Att> Att() const override;

  // Eden.
  cause::Error Define(const macro::ContextPtr& ctx, const std::shared_ptr<const macro::MPI>& mpi,
                      const dsa::AnyKey& kind) const override;
  cause::Result<std::shared_ptr<Execution>> Infer(const macro::ContextPtr& ctx,
                                                  const std::string& urn) const override;
  cause::Result<std::shared_ptr<Execution>> InferURN(const macro::ContextPtr& ctx, const types::URN& urn,
                                                     const std::string& text) const override;
  // The MPS annotation of every provider entry that has one.
  cause::Result<std::vector<std::shared_ptr<macro::MPS>>> InferTypes(
      const macro::ContextPtr& ctx) const override;
  // The operation is found by the identity of its record (String): it must be a record of the
  // kind's client proxy, which gives the same records at every GetMethods.
  cause::Result<std::shared_ptr<Execution>> Refer(const macro::ContextPtr& ctx,
                                                  const std::shared_ptr<const macro::MPI>& mpi,
                                                  const dsa::AnyKey& kind,
                                                  const macro::Inspector& method) const override;
  // A copy of the MPI annotation of every consumer entry.
  cause::Result<std::vector<std::shared_ptr<macro::MPI>>> ReferTypes(
      const macro::ContextPtr& ctx) const override;
  cause::Error Store(const macro::ContextPtr& ctx, const dsa::AnyKey& kind,
                     const std::shared_ptr<macro::SPI>& service) const override;
  std::shared_ptr<Execution> Made(const std::string& urn) const override;

  // RuntimeHook. Start collects every client reference and published service of the process,
  // registers once and asks the scheduler for the 30-second run; it gives the scheduler's error.
  // Stop stops the scheduler and unregisters every group (errors logged, none given); it may run
  // more than once and beside a registration run. Refresh is Start with its error logged.
  cause::Error Refresh(const macro::ContextPtr& ctx,
                       const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Start(const macro::ContextPtr& ctx,
                     const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Stop(const macro::ContextPtr& ctx,
                    const std::shared_ptr<didor::Runtime>& runtime) const override;

  // Listener: the metadata registration event; Listen is one registration run (the event is not
  // read).
  didor::Btts Btt() const override;
  cause::Error Listen(const macro::ContextPtr& ctx,
                      const std::shared_ptr<types::Event>& event) const override;

  // The records of one registration run, one per group of services: every record carries every
  // reference and its group's services, or (less) an empty Metadata; all carry one attachment map.
  std::vector<std::shared_ptr<types::Registration>> newRegistration(const macro::ContextPtr& ctx,
                                                                    bool less) const;
  // The group of a service by its URN: the name's second part after a first part "vesk" (the mesh
  // name for a bare "vesk"), "morvine" for a first part holding it, else the first part.
  std::string legacyFormat(const macro::ContextPtr& ctx, const std::string& urn) const;

 private:
  struct ProviderEntry;
  struct ConsumerEntry;
  class Instance;
  using Table = std::map<std::string, std::shared_ptr<Instance>>;
  using ConsumerMap = dsa::ConcurrentMap<dsa::AnyKey, std::shared_ptr<const ConsumerEntry>>;
  using TableMap = dsa::ConcurrentMap<std::string, std::shared_ptr<const Table>>;

  std::shared_ptr<const ConsumerEntry> makeConsumer(const std::shared_ptr<const macro::MPI>& mpi,
                                                    const dsa::AnyKey& kind) const;
  std::shared_ptr<const Table> makeReference(const std::shared_ptr<const macro::MPI>& mpi,
                                             const dsa::AnyKey& kind,
                                             const std::shared_ptr<macro::SPI>& proxy,
                                             const types::Environ& environment) const;
  void makeServices(const macro::ContextPtr& ctx, const types::Environ& environment) const;
  // Infer of the parsed URN, once the node environment is fetched.
  cause::Result<std::shared_ptr<Execution>> inferOf(const macro::ContextPtr& ctx,
                                                    const types::Environ& environment,
                                                    const types::URN& parsed) const;
  void makeProviderServices(const macro::ContextPtr& ctx, const ProviderEntry& entry,
                            const types::Environ& environment) const;
  void makeService(const macro::ContextPtr& ctx, const std::vector<std::shared_ptr<types::Service>>& schemas,
                   const macro::Method& method, const ProviderEntry& entry) const;

  // Constant after construction; the maps lock themselves.
  const std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<ProviderEntry>>> providers_;
  const std::shared_ptr<dsa::ConcurrentMap<dsa::AnyKey, std::shared_ptr<ConsumerMap>>> consumers_;
  const std::shared_ptr<dsa::ConcurrentMap<dsa::AnyKey, std::shared_ptr<TableMap>>> indies_;
  const std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<Instance>>> services_;
  const std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<Instance>>> references_;
};

// The flag of a reference: its protocol and codec codes, version, zone, cluster, cell and group,
// and its address split at ":" into address and port (a port only when there is a second part).
types::URNFlag getReferenceURNFlag(const types::Reference& reference);

// Files the one MeshEden as "mesh-spi" under Eden, RuntimeHook and Listener.
void RegisterEden();

}  // namespace mesh::mpc
