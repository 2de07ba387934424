// The dispatcher ("mesh-spi" Dispatcher): mesh calls to any service given its URN text and its
// arguments, through one generic handler of the call core shared by every call.
//
// Invoke hands the argument map to the handler; Invoke0 first turns any value into such a map
// through the codec "json" (a record becomes a map by its JSON keys); the LR forms give the
// first content value of the reply, or nothing when there is none. A value whose JSON form is not
// an object fails before any call is made.
//
// Thread-safe: the dispatcher keeps no state of its own; the handler is made once and shared.
#pragma once

#include <memory>

#include "mesh/didor/extension.h"
#include "mesh/macro/annotation.h"
#include "mesh/mpc/service.h"

namespace mesh::system {

class MeshDispatcher final : public didor::Dispatcher, public macro::SPI {
 public:
  // REQUIRES: invoker is not null.
  explicit MeshDispatcher(
      std::shared_ptr<const mpc::GenericHandler> invoker = std::make_shared<mpc::GenericHandler>())
      : invoker_(std::move(invoker)) {}

  // Name "mesh-spi".
  std::shared_ptr<macro::Att> Att() const override;
  didor::Outcome<types::AnyList> Invoke(const macro::ContextPtr& ctx, const std::string& urn,
                                        const types::AnyMap& param) const override;
  // No codec "json": "No Codec named %s exist " (E0000000500). Encoding and decoding failures
  // come back as mesh errors.
  didor::Outcome<types::AnyList> Invoke0(const macro::ContextPtr& ctx, const std::string& urn,
                                         const macro::Any& param) const override;
  didor::Outcome<macro::Any> InvokeLR(const macro::ContextPtr& ctx, const std::string& urn,
                                      const types::AnyMap& param) const override;
  didor::Outcome<macro::Any> InvokeLRG(const macro::ContextPtr& ctx, const std::string& urn,
                                       const macro::Any& param) const override;

 private:
  // Constant after construction.
  const std::shared_ptr<const mpc::GenericHandler> invoker_;
};

}  // namespace mesh::system
