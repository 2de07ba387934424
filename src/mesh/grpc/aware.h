// The collaborators that the gRPC transport binds once at start-up: the JSON codec, which answers
// the calls that fail before their codec is known, and the registry of executions ("mesh-spi"),
// which gives the execution of every incoming URN.
//
// Thread-safe: Init runs on the start-up task before any call is served; the bindings are
// published whole, so a reader sees the old or the new ones, never a mix.
#pragma once

#include <memory>

#include "mesh/codec/codec.h"
#include "mesh/didor/runtime.h"
#include "mesh/macro/annotation.h"
#include "mesh/mpc/eden.h"

namespace mesh::grpc {

struct Bindings {
  std::shared_ptr<const codec::Codec> JSON;
  std::shared_ptr<const mpc::Eden> EDEN;
};

// The bindings, never null: empty until Init of "mesh.client.grpc.runtime" has run.
std::shared_ptr<const Bindings> Aware();

// The runtime-aware component "mesh.client.grpc.runtime": Init binds "json" and the Eden
// "mesh-spi", and fails naming the one that is missing.
class RuntimeAware final : public didor::RuntimeAware, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Init() const override;
};

}  // namespace mesh::grpc
