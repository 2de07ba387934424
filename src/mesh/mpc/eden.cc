// The registry of executions and the metadata registration.
#include "mesh/mpc/eden.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "mesh/cause/strings.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/aware.h"
#include "mesh/mpc/flags.h"
#include "mesh/mpc/generic.h"
#include "mesh/mpc/service.h"
#include "mesh/tool/settings.h"
#include "mesh/types/time.h"
#include "mesh/types/urn.h"

namespace mesh::mpc {

// One provider of a published service or an event binding, with its services made once.
struct MeshEden::ProviderEntry {
  // call_once sets this flag when the making returns normally, so a making that throws is tried
  // again by the next caller. The flag can be neither copied nor moved, so entries are held by
  // shared_ptr.
  std::once_flag making;  // this entry's services have been made
  std::shared_ptr<macro::MPS> mps;
  // Store fills either mps or bindings, not both: an object that is a published service and an
  // event binding gets two entries. makeProviderServices relies on a null mps to recognise a
  // binding entry.
  std::vector<std::shared_ptr<macro::Binding>> bindings;
  dsa::AnyKey kind = dsa::AnyKey::Value(0);
  std::shared_ptr<macro::SPI> service;
};

// The client proxy of one kind as seen by one handler annotation.
struct MeshEden::ConsumerEntry {
  // May be null, for an operation that carries no annotation; ReferTypes and makeReference both
  // allow for that.
  std::shared_ptr<const macro::MPI> mpi;
  dsa::AnyKey reference = dsa::AnyKey::Value(0);
  std::shared_ptr<macro::SPI> proxy;
};

// A stored execution: immutable once made.
class MeshEden::Instance final : public Execution {
 public:
  Instance(std::string urn, dsa::AnyKey kind, std::shared_ptr<macro::SPI> target,
           std::shared_ptr<const Generic> resource, std::shared_ptr<const macro::Inspector> inspector,
           std::shared_ptr<const Invoker> invoker)
      : urn_(std::move(urn)),
        kind_(std::move(kind)),
        target_(std::move(target)),
        resource_(std::move(resource)),
        inspector_(std::move(inspector)),
        invoker_(std::move(invoker)) {}

  std::shared_ptr<const macro::Inspector> Inspect() const override { return inspector_; }
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx,
                                   const Invocation& invocation) const override {
    // The invoker decides what a call does: a ServiceHandler over the method for a reference, the
    // ProviderChain of the service name for a service.
    return invoker_->Invoke(ctx, invocation);
  }
  std::shared_ptr<const Generic> Schema() const override { return resource_; }
  // The chain's answer, found at the first question: the chain and the invokers that it names are
  // fixed once the registry is filled.
  bool NeverBlocks() const override {
    // Relaxed order is enough: the number publishes no other data, and two tasks that both find -1
    // ask the same chain and store the same answer.
    int known = never_blocks_.load(std::memory_order_relaxed);
    if (known < 0) {
      known = invoker_->NeverBlocks() ? 1 : 0;
      never_blocks_.store(known, std::memory_order_relaxed);
    }
    return known == 1;
  }

  const std::string& URN() const { return urn_; }
  const dsa::AnyKey& Kind() const { return kind_; }
  // The client proxy of a reference, the provider object of a service.
  const std::shared_ptr<macro::SPI>& Target() const { return target_; }

 private:
  const std::string urn_;
  const dsa::AnyKey kind_;
  const std::shared_ptr<macro::SPI> target_;
  const std::shared_ptr<const Generic> resource_;
  const std::shared_ptr<const macro::Inspector> inspector_;
  const std::shared_ptr<const Invoker> invoker_;
  // Mutable because the answer is kept inside a const question.
  mutable std::atomic<int> never_blocks_{-1};  // -1 until asked
};

namespace {

// The name this registry is provided under, and also the name under which a kind's loader is asked
// for its service inspector.
constexpr std::string_view kProvider = "mesh-spi";
// The name under which a loader gives the client proxy of a kind and the table of the kind's
// methods.
constexpr std::string_view kProxy = "mesh-mpi";
// The interval at which Start has the metadata event raised; Listen answers each one with a new
// registration.
constexpr std::chrono::seconds kPeriod{30};
constexpr std::chrono::seconds kShutdown{3};

// The unqualified name of the interface that a sentinel stands for ("*didor.KV" gives "KV").
std::string SimpleName(const dsa::AnyKey& kind) {
  std::string_view name = kind.TypeName();
  if (name.starts_with('*')) name.remove_prefix(1);
  // A name without a dot is returned whole; otherwise the text after the last dot counts, so
  // "*a.b.KV" gives "KV".
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// The registry loader of the interface that a sentinel stands for.
macro::ServiceLoader& LoaderOf(const dsa::AnyKey& kind) { return macro::Ark().Load(SimpleName(kind), kind); }

// The first text that is not empty; the last when all are.
const std::string& FirstOf(std::initializer_list<const std::string*> texts) {
  // The list must hold at least one pointer, since the fallback reads its last element. The result
  // refers to one of the caller's strings and lives no longer than that string does.
  for (const std::string* t : texts) {
    if (!t->empty()) return *t;
  }
  return **(texts.end() - 1);
}

// The node environment from the bound network, or the error as a Cause.
cause::Result<std::shared_ptr<types::Environ>> Environment(const macro::ContextPtr& ctx) {
  // One snapshot of the bindings serves both the check and the call, so the network that was
  // tested is the one that is used.
  std::shared_ptr<const RuntimeBindings> aware = Aware();
  if (!aware->Network)
    return {nullptr, cause::Errorf("No %s provider named %s exist ", "Network", "mesh-sys")};
  auto [environ, err] = aware->Network->GetEnviron(ctx);
  if (err) return {nullptr, cause::ErrorOf(err)};
  // A network that answers with neither an error nor a record counts as an empty environment, so
  // callers may dereference the value once they have checked the error.
  if (!environ) environ = std::make_shared<types::Environ>();
  return {std::move(environ), {}};
}

}  // namespace

types::URNFlag getReferenceURNFlag(const types::Reference& reference) {
  types::URNFlag flag;
  flag.V = "00";
  // A Reference holds the names of its protocol and codec, while a URN flag holds their codes, so
  // both are translated here. A published service already holds codes and needs no such step.
  flag.Proto = std::string(MeshFlag.OfName(reference.Proto).Code());
  flag.Codec = std::string(MeshFlag.OfName(reference.Codec).Code());
  flag.Version = reference.Version;
  flag.Zone = reference.Zone;
  flag.Cluster = reference.Cluster;
  flag.Cell = reference.Cell;
  flag.Group = reference.Group;
  // "host:8080" gives Address "host" and Port "8080"; without a colon the port keeps its default.
  // The parts are views into reference.Address, so they are copied into the flag.
  std::vector<std::string_view> parts = cause::Split(reference.Address, ':');
  flag.Address = std::string(parts[0]);
  if (parts.size() > 1) flag.Port = std::string(parts[1]);
  return flag;
}

namespace {

// The URN text of name with the flag, the node of the environment and the mesh domain.
std::string getURN(std::string_view name, const types::URNFlag& flag, const types::Environ& environment) {
  types::URN urn;
  urn.Domain = types::MeshDomain();
  // The node id is lowered so that two spellings differing only in case give the same URN.
  urn.NodeId = cause::Lower(environment.NodeId);
  urn.Name = std::string(name);
  urn.Flag = flag;
  return urn.String();
}

// The flag of a published service: its protocol and codec codes, version, zone, cluster, cell and
// group; no address.
types::URNFlag getServiceURNFlag(const types::Service& service) {
  types::URNFlag flag;
  flag.V = "00";
  // makeSchema wrote codes into these two fields, so they are copied without a lookup by name.
  flag.Proto = service.Proto;
  flag.Codec = service.Codec;
  flag.Version = service.Version;
  flag.Zone = service.Zone;
  flag.Cluster = service.Cluster;
  flag.Cell = service.Cell;
  flag.Group = service.Group;
  return flag;
}

// The Reference of an operation called through a client proxy: handler is the Rtt of the calling
// handler's annotation (null for none); the operation's own Rtt comes second.
std::shared_ptr<types::Reference> refMethod(const types::Environ& environment, const macro::Rtt* handler,
                                            const macro::Method& method) {
  // An empty annotation stands in for a missing one, so that the field reads below need no null
  // checks.
  static const macro::Rtt kNone;
  const macro::Rtt& h = handler ? *handler : kNone;
  // This pointer must stay in scope as long as own is used, because own refers into the object it
  // holds.
  std::shared_ptr<macro::Rtt> own_rtt = method.MPI ? method.MPI->Rtt() : nullptr;
  const macro::Rtt& own = own_rtt ? *own_rtt : kNone;
  static const std::string kGRPC(MeshFlag.GRPC.Name());
  static const std::string kJSON(MeshFlag.JSON.Name());

  auto reference = std::make_shared<types::Reference>();
  reference->Namespace = method.TName;
  reference->Name = method.Name;
  // The handler's annotation wins, then the operation's own, then a default where one is listed.
  // With an empty handler Version and an operation Version of "1.0.0" the reference gets "1.0.0";
  // when both are empty it stays empty.
  reference->Version = FirstOf({&h.Version, &own.Version});
  reference->Proto = FirstOf({&h.Proto, &own.Proto, &kGRPC});
  reference->Codec = FirstOf({&h.Codec, &own.Codec, &kJSON});
  // From here down the handler alone decides: the operation's own annotation is not consulted for
  // flags, timeout, retries or routing. These fields must be filled before the URN is made,
  // because its flag is read from this record.
  reference->Flags = h.Flags;
  reference->Timeout = h.Timeout;
  reference->Retries = h.Retries;
  reference->Node = h.Node;
  reference->Inst = h.Inst;
  reference->Zone = h.Zone;
  reference->Cluster = h.Cluster;
  reference->Cell = h.Cell;
  reference->Group = h.Group;
  reference->Address = h.Address;
  // Named by the operation's own service name as written: the reference handler rewrites
  // "${mesh.name}" per call.
  reference->URN = getURN(own.Name, getReferenceURNFlag(*reference), environment);
  return reference;
}

}  // namespace

// Providers, services and references are keyed by text. Consumers and reference tables are keyed
// by kind first, each kind holding an inner map: by annotation address for consumers, by
// annotation text for tables.
MeshEden::MeshEden()
    : providers_(dsa::NewStringMap<std::shared_ptr<ProviderEntry>>()),
      consumers_(dsa::NewAnyMap<std::shared_ptr<ConsumerMap>>()),
      indies_(dsa::NewAnyMap<std::shared_ptr<TableMap>>()),
      services_(dsa::NewStringMap<std::shared_ptr<Instance>>()),
      references_(dsa::NewStringMap<std::shared_ptr<Instance>>()) {}

MeshEden::~MeshEden() = default;

std::shared_ptr<macro::Att> MeshEden::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = std::string(kProvider);
  return att;
}

// ---- References ---------------------------------------------------------------------------

std::shared_ptr<const MeshEden::ConsumerEntry> MeshEden::makeConsumer(
    const std::shared_ptr<const macro::MPI>& mpi, const dsa::AnyKey& kind) const {
  // The outer map gives the one inner map of the kind, made at the first question, so tasks asking
  // for the same kind at once work on the same inner map.
  std::shared_ptr<ConsumerMap> of_kind = consumers_->PutIfy(
      kind, [](const dsa::AnyKey&) { return std::make_shared<ConsumerMap>(&dsa::AnySharding); });
  // The entry keeps the annotation alive, so its address stays its identity.
  return of_kind->PutIfy(dsa::AnyKey::Of<macro::MPI>(mpi.get()), [&](const dsa::AnyKey&) {
    // Runs when this annotation is first seen for the kind; later calls get the same entry and
    // thus the same proxy. Being in the map is also what lets ReferTypes and Listen find the
    // consumer.
    auto consumer = std::make_shared<ConsumerEntry>();
    consumer->mpi = mpi;
    consumer->reference = kind;
    consumer->proxy = LoaderOf(kind).Get(std::string(kProxy));
    return std::shared_ptr<const ConsumerEntry>(std::move(consumer));
  });
}

std::shared_ptr<const MeshEden::Table> MeshEden::makeReference(const std::shared_ptr<const macro::MPI>& mpi,
                                                               const dsa::AnyKey& kind,
                                                               const std::shared_ptr<macro::SPI>& proxy,
                                                               const types::Environ& environment) const {
  std::shared_ptr<TableMap> of_kind = indies_->PutIfy(
      kind, [](const dsa::AnyKey&) { return std::make_shared<TableMap>(&dsa::StringSharding); });
  // Tables are shared by annotation text, not by address: two handlers whose annotations read the
  // same have two consumer entries but one table, built with the proxy of whichever came first.
  std::shared_ptr<macro::Rtt> handler = mpi ? mpi->Rtt() : nullptr;
  std::string key = handler ? handler->String() : ".";
  // Built once, under the write lock of the shard that keeps it; it writes the references map
  // and reads the provider registry, never this map.
  return of_kind->PutIfy(key, [&](const std::string&) {
    // The environment goes into the URNs while the table is built and is not looked at again for
    // this key.
    auto table = std::make_shared<Table>();
    std::optional<macro::KindMethods> methods = LoaderOf(kind).Methods(std::string(kProxy));
    // A kind without methods still gets a table, an empty one, in which Refer finds nothing.
    if (methods) {
      for (const auto& [name, method] : methods->methods) {
        if (!method) continue;
        std::shared_ptr<types::Reference> reference = refMethod(environment, handler.get(), *method);
        // The method serves twice: as the inspector that describes the operation and as what the
        // handler invokes.
        auto instance = std::make_shared<Instance>(reference->URN, kind, proxy,
                                                   std::make_shared<const ReferenceSchema>(reference), method,
                                                   std::make_shared<const ServiceHandler>(method));
        // The execution is kept in two places: under its URN here, where newRegistration collects
        // the references to publish, and under the method's text in the table, where Refer finds
        // it.
        references_->Put(reference->URN, instance);
        (*table)[method->String()] = instance;
      }
    }
    return std::shared_ptr<const Table>(std::move(table));
  });
}

cause::Result<std::shared_ptr<Execution>> MeshEden::Refer(const macro::ContextPtr& ctx,
                                                          const std::shared_ptr<const macro::MPI>& mpi,
                                                          const dsa::AnyKey& kind,
                                                          const macro::Inspector& method) const {
  // The environment comes first because the URNs in the table need its node id; when it cannot be
  // fetched, neither a consumer nor a table is made.
  auto [environment, err] = Environment(ctx);
  if (err) return {nullptr, err};
  std::shared_ptr<const ConsumerEntry> consumer = makeConsumer(mpi, kind);
  std::shared_ptr<const Table> executions = makeReference(mpi, kind, consumer->proxy, *environment);
  // The lookup works only if the caller's inspector and the loader's method give the same text
  // from String().
  auto it = executions->find(method.String());
  // An unknown operation is not an error here: the caller gets a null execution with an empty
  // error and must check for both.
  if (it == executions->end()) return {nullptr, {}};
  return {it->second, {}};
}

// Records the consumer without building its table, which would need the environment. Refer builds
// the table at the first call, or Listen at its next run.
cause::Error MeshEden::Define(const macro::ContextPtr&, const std::shared_ptr<const macro::MPI>& mpi,
                              const dsa::AnyKey& kind) const {
  (void)makeConsumer(mpi, kind);
  return {};
}

cause::Result<std::vector<std::shared_ptr<macro::MPI>>> MeshEden::ReferTypes(const macro::ContextPtr&) const {
  std::vector<std::shared_ptr<macro::MPI>> types;
  for (const std::shared_ptr<ConsumerMap>& of_kind : consumers_->Values()) {
    for (const std::shared_ptr<const ConsumerEntry>& consumer : of_kind->Values()) {
      std::shared_ptr<macro::Rtt> rtt = consumer->mpi ? consumer->mpi->Rtt() : nullptr;
      // Hands out a copy of the annotation, so that a caller who changes it does not change the
      // stored one; a missing annotation becomes an empty one.
      types.push_back(std::make_shared<macro::MPIAnnotation>(rtt ? std::make_shared<macro::Rtt>(*rtt)
                                                                 : std::make_shared<macro::Rtt>()));
    }
  }
  return {std::move(types), {}};
}

// ---- Services -----------------------------------------------------------------------------

cause::Error MeshEden::Store(const macro::ContextPtr&, const dsa::AnyKey& kind,
                             const std::shared_ptr<macro::SPI>& service) const {
  // Null is accepted and ignored. The two casts below are independent, so one object may be stored
  // as a binding, as a published service, as both, or as neither.
  if (!service) return {};
  if (auto binding = std::dynamic_pointer_cast<macro::Binding>(service)) {
    if (std::shared_ptr<macro::Btt> btt = binding->Btt()) {
      // Topic "a", Code "b" and Version "1" give the key "a.b.1". The first binding under a key
      // stays, which makes it harmless for Start to store the same providers again.
      std::string key = cause::Sprintf("%s.%s.%s", btt->Topic, btt->Code, btt->Version);
      (void)providers_->PutIfy(key, [&](const std::string&) {
        auto entry = std::make_shared<ProviderEntry>();
        entry->bindings = {binding};
        entry->kind = kind;
        entry->service = service;
        return entry;
      });
    }
  }
  if (auto mps = std::dynamic_pointer_cast<macro::MPS>(service)) {
    std::shared_ptr<macro::Stt> stt = mps->Stt();
    // A service without a version is filed under "*", so the kind "*didor.KV" gives "KV.*"; with
    // version "2" it gives "KV.2".
    std::string version = stt && !stt->Version.empty() ? stt->Version : "*";
    std::string key = cause::Sprintf("%s.%s", SimpleName(kind), version);
    (void)providers_->PutIfy(key, [&](const std::string&) {
      auto entry = std::make_shared<ProviderEntry>();
      entry->mps = mps;
      entry->kind = kind;
      entry->service = service;
      return entry;
    });
  }
  return {};
}

cause::Result<std::vector<std::shared_ptr<macro::MPS>>> MeshEden::InferTypes(const macro::ContextPtr&) const {
  std::vector<std::shared_ptr<macro::MPS>> types;
  for (const std::shared_ptr<ProviderEntry>& entry : providers_->Values()) {
    // Entries made for event bindings have no mps and are left out.
    if (entry->mps) types.push_back(entry->mps);
  }
  return {std::move(types), {}};
}

namespace {

// A new service record of a provider entry: the fields that every published service shares.
std::shared_ptr<types::Service> makeSchema(bool mps) {
  auto service = std::make_shared<types::Service>();
  // Codes, not names: getServiceURNFlag copies these two fields straight into the URN.
  service->Proto = std::string(MeshFlag.GRPC.Code());
  service->Codec = std::string(MeshFlag.JSON.Code());
  service->Flags = 0;
  service->Timeout = 3000;
  service->Retries = 3;
  service->Sets = tool::Name();
  tool::Addr runtime = tool::Runtime();
  service->Address = cause::Sprintf("%s:%d", runtime.Host, runtime.Port);
  // newRegistration reads this text again to decide under which name the record is registered.
  service->Kind = mps ? "MPS" : "Binding";
  service->Lang = std::string(Lang);
  service->Attrs = std::map<std::string, std::string>();
  return service;
}

}  // namespace

void MeshEden::makeServices(const macro::ContextPtr& ctx, const types::Environ& environment) const {
  // Made outside every lock of the providers map; a task that finds an entry being made waits
  // for it, so that the services are there when makeServices returns.
  for (const std::shared_ptr<ProviderEntry>& entry : providers_->Values()) {
    // Entries already made cost only the check of their flag, so this may run at each refresh and
    // at each unknown name; it picks up what Store has added since. The environment matters only
    // at the first making of an entry.
    std::call_once(entry->making, [&] { makeProviderServices(ctx, *entry, environment); });
  }
}

void MeshEden::makeProviderServices(const macro::ContextPtr& ctx, const ProviderEntry& entry,
                                    const types::Environ& environment) const {
  macro::ServiceLoader& loader = LoaderOf(entry.kind);
  // Null when the kind has no provider of that name or when that provider is not a service
  // inspector; the code below treats both alike.
  auto inspector = std::dynamic_pointer_cast<macro::ServiceInspector>(loader.Get(std::string(kProvider)));
  std::optional<macro::KindMethods> methods = loader.Methods(std::string(kProxy));
  if (!methods) return;
  std::shared_ptr<macro::Stt> stt = entry.mps ? entry.mps->Stt() : nullptr;
  const std::string name = tool::Name();
  for (const auto& [operation, method] : methods->methods) {
    if (!method) continue;
    std::vector<std::shared_ptr<macro::MPI>> mpis;
    if (inspector) {
      // An inspector's annotations take the place of the method's own. A binding entry without an
      // inspector gets no annotations at all and is published through its bindings alone.
      mpis = inspector->Inspect();
    } else if (entry.mps) {
      mpis = {method->MPI};
    }
    std::vector<std::shared_ptr<types::Service>> schemas;
    for (const std::shared_ptr<macro::Binding>& binding : entry.bindings) {
      std::shared_ptr<macro::Btt> btt = binding->Btt();
      if (!btt) continue;
      std::shared_ptr<types::Service> schema = makeSchema(entry.mps != nullptr);
      schema->Namespace = btt->Topic;
      schema->Name = btt->Code;
      schema->Version = btt->Version;
      schema->Flags = btt->Flags;
      // Must follow the version above, which the flag copies into the URN. The name itself is only
      // topic and code: "a" and "b" give "a.b".
      schema->URN = getURN(btt->Topic + "." + btt->Code, getServiceURNFlag(*schema), environment);
      schemas.push_back(std::move(schema));
    }
    for (const std::shared_ptr<macro::MPI>& mpi : mpis) {
      std::shared_ptr<macro::Rtt> rtt = mpi ? mpi->Rtt() : nullptr;
      if (!rtt) continue;
      std::shared_ptr<types::Service> schema = makeSchema(entry.mps != nullptr);
      schema->Namespace = method->TName;
      schema->Name = method->Name;
      // An entry without a published-service annotation (an event binding whose kind has a
      // service inspector) takes the version and flags of the inspected reference alone.
      schema->Version = stt ? stt->Version : rtt->Version;
      // Flags are united, not replaced: 1 on the service and 4 on the reference give 5.
      schema->Flags = (stt ? stt->Flags : 0) | rtt->Flags;
      // The placeholder is filled in here, since the provider publishes under its real name: with
      // the mesh name "shop", "${mesh.name}.kv.get" becomes "shop.kv.get". refMethod leaves it as
      // written.
      schema->URN =
          getURN(cause::ReplaceAll(rtt->Name, "${mesh.name}", name), getServiceURNFlag(*schema), environment);
      schemas.push_back(std::move(schema));
    }
    makeService(ctx, schemas, *method, entry);
  }
}

void MeshEden::makeService(const macro::ContextPtr& ctx,
                           const std::vector<std::shared_ptr<types::Service>>& schemas,
                           const macro::Method& method, const ProviderEntry& entry) const {
  for (const std::shared_ptr<types::Service>& schema : schemas) {
    // A copy of the loader's method that also names this provider. The method belongs to the kind
    // and serves all of its providers, so the mps and bindings of one entry must not be written
    // into it.
    auto record = std::make_shared<macro::Method>();
    record->DeclaredKind = method.DeclaredKind;
    record->TName = method.TName;
    record->Name = method.Name;
    record->MPI = method.MPI;
    record->SPI = method.SPI;
    record->Intype = method.Intype;
    record->Retype = method.Retype;
    record->Inbound = method.Inbound;
    record->Outbound = method.Outbound;
    record->MPS = entry.mps;
    record->Bindings = entry.bindings;
    // The key is read back out of the URN with the same parser that inferOf's callers use, so both
    // sides agree on the form of the name.
    std::string name = types::FromURN(ctx, schema->URN).Name;
    // The chain is built once per service, under the write lock of the name's shard. Every call
    // that reaches it is of that name, which its handler may be found by.
    (void)services_->PutIfy(name, [&](const std::string&) {
      // The key is the name alone, without version or zone. When two records share a name, the
      // first execution stands and no chain is built for the second.
      return std::make_shared<Instance>(schema->URN, method.DeclaredKind, entry.service,
                                        std::make_shared<const ServiceSchema>(schema), record,
                                        ProviderChain(record, name));
    });
  }
}

cause::Result<std::shared_ptr<Execution>> MeshEden::Infer(const macro::ContextPtr& ctx,
                                                          const std::string& urn) const {
  // Fetched before the lookup because a miss makes services, and their URNs need the node id. A
  // failure is therefore returned even for a service that is already made.
  auto [environment, err] = Environment(ctx);
  if (err) return {nullptr, err};
  return inferOf(ctx, *environment, types::FromURN(ctx, urn));
}

cause::Result<std::shared_ptr<Execution>> MeshEden::InferURN(const macro::ContextPtr& ctx,
                                                             const types::URN& urn,
                                                             const std::string& text) const {
  auto [environment, err] = Environment(ctx);
  if (err) return {nullptr, err};
  // A text that wrote a line when it was read (it gave no flag) writes it again here, as every
  // reading of it does.
  if (urn.Flag == types::URNFlag{}) return inferOf(ctx, *environment, types::FromURN(ctx, text));
  return inferOf(ctx, *environment, urn);
}

cause::Result<std::shared_ptr<Execution>> MeshEden::inferOf(const macro::ContextPtr& ctx,
                                                            const types::Environ& environment,
                                                            const types::URN& parsed) const {
  // The usual path: a service made earlier is found without walking the providers.
  if (auto [found, ok] = services_->Get(parsed.Name); ok) return {found, {}};
  // A miss may mean that the provider was stored after the last making, so whatever is outstanding
  // is made and the name is looked up once more.
  makeServices(ctx, environment);
  if (auto [found, ok] = services_->Get(parsed.Name); ok) return {found, {}};
  // An unknown name still yields an execution, so without an error the result is not null, unlike
  // that of Refer.
  return {std::make_shared<InspectExecution>(parsed), {}};
}

std::shared_ptr<Execution> MeshEden::Made(const std::string& urn) const {
  // Only looks: it neither makes services nor asks the network for the environment, as Infer does.
  // A service whose provider is stored but not yet made therefore gives null.
  auto [found, ok] = services_->Get(types::NameOfURN(urn));
  return ok ? found : nullptr;
}

bool NeverBlocks(const Eden& eden, const std::string& urn) {
  const std::shared_ptr<Execution> made = eden.Made(urn);
  // A service not yet made counts as one that may block, because reaching it goes through Infer,
  // which asks for the environment and may have to build chains.
  return made && made->NeverBlocks();
}

// ---- Metadata registration ----------------------------------------------------------------

cause::Error MeshEden::Start(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>&) const {
  // Walks the client proxies to learn which operations exist. For each one it records the consumer
  // and stores the providers of its kind, so that Listen below finds both maps filled.
  for (const std::shared_ptr<macro::ServiceLoader>& loader : macro::Ark().Loaders()) {
    for (const std::shared_ptr<macro::SPI>& provider : loader->List()) {
      auto proxy = std::dynamic_pointer_cast<macro::Interface>(provider);
      if (!proxy) continue;
      for (const auto& [name, method] : proxy->GetMethods()) {
        if (!method) continue;
        (void)makeConsumer(method->MPI, method->DeclaredKind);
        for (const std::shared_ptr<macro::SPI>& head : LoaderOf(method->DeclaredKind).List()) {
          // A provider that cannot be stored is logged and passed over; the others are still
          // stored.
          if (cause::Error err = Store(ctx, method->DeclaredKind, head)) log::Error(ctx, "%s", err.Text());
        }
      }
    }
  }
  // Subscribers are taken from their own loader and stored under the Subscriber kind, whether or
  // not a proxy's methods name that kind.
  for (const std::shared_ptr<macro::SPI>& subscriber : macro::Load<didor::Subscriber>().List()) {
    if (cause::Error err = Store(ctx, macro::Sentinel<didor::Subscriber>(), subscriber)) {
      log::Error(ctx, "%s", err.Text());
    }
  }
  // Registers at once instead of waiting out the first period. It must follow the two loops, since
  // it publishes what they stored. A failure is only logged, because the periodic event tries
  // again.
  if (cause::Error err = Listen(ctx, std::make_shared<types::Event>())) log::Error(ctx, "%s", err.Text());

  std::shared_ptr<const RuntimeBindings> aware = Aware();
  if (!aware->Scheduler) return cause::Errorf("No %s provider named %s exist ", "Scheduler", "mesh-sys");
  auto topic = std::make_shared<types::Topic>();
  // The same event that Btt() declares, so what the scheduler raises comes back to Listen.
  topic->With(didor::MetadataRegisterEvent());
  cause::Result<std::string> job = aware->Scheduler->Period(ctx, kPeriod, topic);
  return cause::ErrorOf(job.err);
}

cause::Error MeshEden::Stop(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>&) const {
  std::shared_ptr<const RuntimeBindings> aware = Aware();
  // The scheduler is shut down before anything is unregistered; in the other order a periodic run
  // could register the process again.
  if (aware->Scheduler) {
    if (cause::Error err = aware->Scheduler->Shutdown(ctx, kShutdown)) log::Error(ctx, "%s", err.Text());
  }
  // Asks for the short form: names, instance ids and addresses are built as for registering, but
  // the service and reference lists stay empty.
  for (const std::shared_ptr<types::Registration>& registration : newRegistration(ctx, true)) {
    if (!aware->Registry) break;
    if (cause::Error err = aware->Registry->Unregister(ctx, registration)) log::Error(ctx, "%s", err.Text());
  }
  // Stopping reports success whatever happened; failures are only logged.
  return {};
}

cause::Error MeshEden::Refresh(const macro::ContextPtr& ctx,
                               const std::shared_ptr<didor::Runtime>& runtime) const {
  // Start can run again on filled maps: known providers and consumers keep their entries and made
  // services, and new ones are added.
  if (cause::Error err = Start(ctx, runtime)) log::Error(ctx, "%s", err.Text());
  return {};
}

didor::Btts MeshEden::Btt() const { return {std::make_shared<macro::Btt>(didor::MetadataRegisterEvent())}; }

// The event's content is not read; its arrival alone sets off a run. Start passes an empty one for
// the first run.
cause::Error MeshEden::Listen(const macro::ContextPtr& ctx, const std::shared_ptr<types::Event>&) const {
  auto [environment, err] = Environment(ctx);
  if (err) return err;
  // Services and references must both be made before newRegistration, which reads only the
  // finished executions and makes none itself.
  makeServices(ctx, *environment);
  // Builds the tables of consumers that were defined but not yet called, so that their references
  // are published too.
  for (const std::shared_ptr<ConsumerMap>& of_kind : consumers_->Values()) {
    for (const std::shared_ptr<const ConsumerEntry>& consumer : of_kind->Values()) {
      (void)makeReference(consumer->mpi, consumer->reference, consumer->proxy, *environment);
    }
  }
  std::shared_ptr<const RuntimeBindings> aware = Aware();
  if (!aware->Registry) return cause::Errorf("No %s provider named %s exist ", "Registry", "mesh-sys");
  std::vector<std::shared_ptr<types::Registration>> registrations = newRegistration(ctx, false);
  return cause::ErrorOf(aware->Registry->Registers(ctx, std::move(registrations)));
}

std::string MeshEden::legacyFormat(const macro::ContextPtr& ctx, const std::string& urn) const {
  types::URN parsed = types::FromURN(ctx, urn);
  std::vector<std::string_view> parts = cause::Split(parsed.Name, '.');
  // The first part of the name decides: "orders.create" gives "orders", "vesk.pay.run" gives
  // "pay", and "xmorvine.a" gives "morvine" because a match anywhere in the part is enough. The
  // parts are views into parsed.Name, so the results are returned as copies.
  std::string_view first = parts[0];
  if (first == "vesk") {
    // A bare "vesk" names no group of its own: it stays with this node's own services.
    return parts.size() > 1 ? std::string(parts[1]) : tool::Name();
  }
  if (first.find("morvine") != std::string_view::npos) return "morvine";
  return std::string(first);
}

std::vector<std::shared_ptr<types::Registration>> MeshEden::newRegistration(const macro::ContextPtr& ctx,
                                                                            bool less) const {
  std::shared_ptr<const RuntimeBindings> aware = Aware();
  const std::string name = tool::Name();
  const std::string group = tool::MGroup();

  std::map<std::string, std::string> attachments;
  attachments["mesh-subset"] = tool::Subset();
  attachments["mesh-group"] = group;
  if (aware->Builtin) {
    auto [versions, err] = aware->Builtin->Version(ctx);
    if (err) {
      // Version details are an extra: without them the registration goes out with the subset and
      // group alone.
      log::Warn(ctx, "Inspect version, %s", err.Text());
    } else if (versions && versions->Infos) {
      // Written after the two entries above, so a version entry with the same key replaces them.
      for (const auto& [key, value] : *versions->Infos) attachments[key] = value;
    }
  }

  std::vector<std::shared_ptr<types::Reference>> references;
  for (const std::shared_ptr<Instance>& instance : references_->Values()) {
    auto schema = std::dynamic_pointer_cast<const ReferenceSchema>(instance->Schema());
    // References are handed on as the stored records, not as copies, and are not changed below.
    if (schema) references.push_back(schema->Record());
  }

  // The stored records are shared with the executions and with runs on other tasks: each run
  // sends copies that carry its Group and Attrs.
  std::map<std::string, std::vector<std::shared_ptr<types::Service>>> groups;
  for (const std::shared_ptr<Instance>& instance : services_->Values()) {
    auto schema = std::dynamic_pointer_cast<const ServiceSchema>(instance->Schema());
    if (!schema) continue;
    auto service = std::make_shared<types::Service>(*schema->Record());
    std::string of;
    if (service->Kind == "Binding") {
      of = name;
    } else {
      of = legacyFormat(ctx, service->URN);
      // A name that still holds a placeholder cannot serve as a group, so the service goes with
      // those of this process.
      if (of.find('$') != std::string::npos) of = name;
    }
    std::map<std::string, std::string> attrs = service->Attrs.value_or(std::map<std::string, std::string>());
    attrs["mesh-group"] = group;
    service->Attrs = std::move(attrs);
    service->Group = group;
    // One registration is made per group, in the order of the group names. With no services there
    // are no groups, and the result is empty even when references exist.
    groups[of].push_back(std::move(service));
  }

  std::vector<std::shared_ptr<types::Registration>> registrations;
  for (auto& [of, services] : groups) {
    std::string address = tool::CRuntime();
    auto registration = std::make_shared<types::Registration>();
    // The groups of one process share its address, so the group name keeps their ids apart: group
    // "orders" at "host:80" becomes "orders@host:80". The process's own group, compared without
    // regard to case, uses the bare address.
    registration->InstanceId = cause::EqualFold(of, name) ? address : of + "@" + address;
    registration->Name = of;
    registration->Kind = "metadata";
    registration->Address = address;
    auto metadata = std::make_shared<types::Metadata>();
    metadata->References = std::vector<std::shared_ptr<types::Reference>>();
    metadata->Services = std::vector<std::shared_ptr<types::Service>>();
    if (!less) {
      // Each registration carries the full list of references; only the services are divided among
      // the groups.
      metadata->References = references;
      // Moving is allowed because the groups are local to this run and each is visited once.
      metadata->Services = std::move(services);
    }
    registration->Content = macro::Any::Of(std::move(metadata));
    registration->Timestamp = types::Time::Now().UnixMilliseconds();
    registration->Attachments = attachments;
    registrations.push_back(std::move(registration));
  }
  return registrations;
}

void RegisterEden() {
  // One object is provided under all three interfaces, because the hook fills the maps, the
  // listener publishes them and Eden answers calls from them. Separate objects would each have
  // maps of their own.
  auto eden = std::make_shared<MeshEden>();
  macro::Provide<Eden>(eden);
  macro::Provide<didor::RuntimeHook>(eden);
  macro::Provide<didor::Listener>(eden);
}

}  // namespace mesh::mpc
