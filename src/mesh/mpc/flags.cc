/*
 * Turns the codes and names of a URN flag into their entries by a linear scan over two arrays of
 * pointers into the constant MeshFlag. Each lookup falls back to a default entry when nothing
 * matches, so callers get a reference in every case, and it stays valid because MeshFlag has
 * static storage.
 */
#include "mesh/mpc/flags.h"

#include <array>

namespace mesh::mpc {
namespace {

// The search orders: yaml comes before thrift.
constexpr std::array<const Codename*, 4> kProtoFlags = {&MeshFlag.HTTP, &MeshFlag.GRPC, &MeshFlag.MQTT,
                                                        &MeshFlag.TCP};
constexpr std::array<const Codename*, 6> kCodecFlags = {
    &MeshFlag.JSON, &MeshFlag.PROTOBUF, &MeshFlag.XML, &MeshFlag.YAML, &MeshFlag.THRIFT, &MeshFlag.PROTOBUF4};

template <size_t N, class Key>
const Codename* Find(const std::array<const Codename*, N>& list, Key key) {
  for (const Codename* entry : list) {
    if (key(*entry)) return entry;
  }
  return nullptr;
}

}  // namespace

const Codename& MeshFlags::OfProto(std::string_view code) const {
  const Codename* found = Find(kProtoFlags, [code](const Codename& e) { return e.Code() == code; });
  return found ? *found : MeshFlag.GRPC;
}

const Codename& MeshFlags::OfCodec(std::string_view code) const {
  const Codename* found = Find(kCodecFlags, [code](const Codename& e) { return e.Code() == code; });
  return found ? *found : MeshFlag.JSON;
}

// Protocols go first: "tcp" ends in the first scan, "json" misses all four protocols and is found
// among the codecs.
const Codename& MeshFlags::OfName(std::string_view name) const {
  auto same = [name](const Codename& e) { return e.Name() == name; };
  if (const Codename* found = Find(kProtoFlags, same)) return *found;
  if (const Codename* found = Find(kCodecFlags, same)) return *found;
  return MeshFlag.HTTP;
}

}  // namespace mesh::mpc
