// Records that name the parties of the mesh: principals, locations, a node's environment, routes to
// peer nodes with their certificates, institutions and service domains.
#include "mesh/types/identity.h"

#include "mesh/cause/format.h"
#include "mesh/log/log.h"

namespace mesh::types {

std::string Principal::String() const {
  return cause::Sprintf("{\"node_id\":\"%s\",\"inst_id\":\"%s\"}", NodeId, InstId);
}

std::string Location::String() const {
  return cause::Sprintf(
      "{\"node_id\":\"%s\",\"inst_id\":\"%s\",\"ip\":\"%s\",\"host\":\"%s\",\"port\":\"%s\",\"name\":\"%s\"}",
      Principal.NodeId, Principal.InstId, IP, Host, Port, Name);
}

namespace {

// Shared by Environ::ID and Route::ID. The failure goes only to the log, so a caller sees just an
// empty NodeID and cannot tell why.
NodeID ParseID(const macro::ContextPtr& ctx, const std::string& node_id) {
  auto id = FromNodeID(node_id);
  if (id.err) {
    log::Error(ctx, "%s", id.err.Text());
    return NodeID{};
  }
  return id.value;
}

}  // namespace

NodeID Environ::ID(const macro::ContextPtr& ctx) const { return ParseID(ctx, NodeId); }

NodeID Route::ID(const macro::ContextPtr& ctx) const { return ParseID(ctx, NodeId); }

RouteCertificate Route::GetCertificate(const macro::ContextPtr&) const {
  // Filled by position, so the order must match the field declarations of RouteCertificate; all
  // six are strings, and a swapped pair would still compile.
  return RouteCertificate{HostRoot, HostKey, HostCrt, GuestRoot, GuestKey, GuestCrt};
}

RouteCertificate RouteCertificate::Override(const RouteCertificate* other) const {
  // Starts as a full copy, so whatever other leaves unset keeps this record's value.
  RouteCertificate merged = *this;
  if (other == nullptr) return merged;
  if (!other->HostRoot.empty()) merged.HostRoot = other->HostRoot;
  if (!other->GuestRoot.empty()) merged.GuestRoot = other->GuestRoot;
  // A private key fits only its own certificate, so the two are replaced together or not at all.
  // If other sets HostKey but not HostCrt, both host values stay as they were, while a HostRoot it
  // sets is still taken.
  if (!other->HostKey.empty() && !other->HostCrt.empty()) {
    merged.HostKey = other->HostKey;
    merged.HostCrt = other->HostCrt;
  }
  if (!other->GuestKey.empty() && !other->GuestCrt.empty()) {
    merged.GuestKey = other->GuestKey;
    merged.GuestCrt = other->GuestCrt;
  }
  return merged;
}

RouteCertificate RouteCertificate::Override0(const Route* route) const {
  if (route == nullptr) return Override(nullptr);
  // The null context is fine here because GetCertificate ignores its parameter. The temporary
  // record needs to last only for the call below, as Override copies the strings it takes.
  RouteCertificate other = route->GetCertificate(nullptr);
  return Override(&other);
}

}  // namespace mesh::types
