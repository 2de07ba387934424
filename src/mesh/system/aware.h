// The providers to which the local facades forward, bound once at start-up by the runtime-aware
// component "mesh.client.system.runtime".
//
// For each forwarded interface Init takes the provider that a hosting program registered as
// "mesh-spi", else the client proxy "mesh-mpi"; for JSON the codec "json". The transport table
// of this system, which the registry also lists as a "mesh-spi" Transport, is passed over, so
// that no facade forwards to itself.
//
// Thread-safe: Init runs on the start-up task before any facade is called; the bindings are
// published whole, so a reader sees the old or the new ones, never a mix. A provider filed after
// Init is not seen.
#pragma once

#include <memory>
#include <tuple>

#include "mesh/cause/error.h"
#include "mesh/codec/codec.h"
#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"

namespace mesh::system {

// The binding record: one provider per interface, in the order Init binds them.
struct Bindings {
  std::shared_ptr<const didor::KMS> KMS;
  std::shared_ptr<const didor::Network> Network;
  std::shared_ptr<const didor::Cache> Cache;
  std::shared_ptr<const codec::Codec> JSON;
  std::shared_ptr<const didor::Registry> Registry;
  std::shared_ptr<const didor::Sequence> Sequence;
  std::shared_ptr<const didor::Publisher> Publisher;
  std::shared_ptr<const didor::KV> KV;
  std::shared_ptr<const didor::Evaluator> Evaluator;
  std::shared_ptr<const didor::Cluster> Cluster;
  std::shared_ptr<const didor::Session> Session;
  std::shared_ptr<const didor::Transport> Transport;
  std::shared_ptr<const didor::Devops> Devops;
  std::shared_ptr<const didor::Savepoint> Savepoint;

  // The fields in binding order; each interface appears once.
  static constexpr auto kFields = std::make_tuple(
      &Bindings::KMS, &Bindings::Network, &Bindings::Cache, &Bindings::JSON, &Bindings::Registry,
      &Bindings::Sequence, &Bindings::Publisher, &Bindings::KV, &Bindings::Evaluator, &Bindings::Cluster,
      &Bindings::Session, &Bindings::Transport, &Bindings::Devops, &Bindings::Savepoint);
};

// The field of interface I.
template <class I>
const std::shared_ptr<const I>& Bound(const Bindings& bindings) {
  return bindings.*std::get<std::shared_ptr<const I> Bindings::*>(Bindings::kFields);
}

// The bindings, never null: every field empty until Init has run. A later Init (a test's
// rebinding) publishes new bindings; a caller keeps the ones it took.
std::shared_ptr<const Bindings> Aware();

// The runtime-aware component "mesh.client.system.runtime".
class RuntimeAware final : public didor::RuntimeAware, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  // Binds every field in order and publishes the bindings. An interface with neither a
  // "mesh-spi" nor a "mesh-mpi" provider (or no codec "json") fails naming it, and nothing is
  // published: no facade is left to forward to nothing.
  cause::Error Init() const override;
};

}  // namespace mesh::system
