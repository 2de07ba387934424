// What every server side and stub shares: their annotations and the refusal of a foreign
// parameters envelope.
#include "mesh/proxy/stub.h"

#include <string_view>

#include "mesh/mpc/context.h"
#include "mesh/tool/settings.h"

namespace mesh::proxy {
namespace {

// Server sides carry fixed annotation names, while a stub's Att and Stt both go through
// ServiceName, which fills in the mesh name afresh on each call.
constexpr std::string_view kMeshName = "${mesh.name}";

}  // namespace

std::shared_ptr<macro::Att> ServerSide::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-spi";
  return att;
}

std::shared_ptr<macro::Stt> ServerSide::Stt() const {
  auto stt = std::make_shared<macro::Stt>();
  stt->Name = "mesh-mps";
  return stt;
}

std::shared_ptr<macro::Att> Stub::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = ServiceName();
  return att;
}

std::shared_ptr<macro::Stt> Stub::Stt() const {
  auto stt = std::make_shared<macro::Stt>();
  stt->Name = ServiceName();
  return stt;
}

std::string Stub::ServiceName() const {
  size_t at = service_.find(kMeshName);
  // A name without the placeholder returns here, before the mesh name is read.
  if (at == std::string::npos) return service_;
  const std::string name = tool::Name();
  std::string named;
  size_t from = 0;
  // With mesh name "m1", "a.${mesh.name}.b" matches at 2: "a." and "m1" are appended, from becomes
  // 14, and the tail ".b" follows after the loop. The search runs over service_, not the result,
  // so a placeholder inside the mesh name itself is not expanded.
  for (; at != std::string::npos; at = service_.find(kMeshName, from)) {
    named.append(service_, from, at - from).append(name);
    from = at + kMeshName.size();
  }
  return named.append(service_, from);
}

namespace internal {

cause::Error Incompatible(const macro::ContextPtr& ctx) {
  return cause::CompatibleError("Service %s parameters can't compatible. ",
                                mpc::ContextWithMode(ctx, 1)->GetUrn());
}

}  // namespace internal
}  // namespace mesh::proxy
