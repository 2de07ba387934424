// The codes of a URN flag's protocol and codec fields: two decimal digits each, with the name of
// the transport or codec they stand for.
//
// Protocol and codec codes overlap ("00" is both http and json): a code means something only
// together with the flag field it stands in. No lookup fails: an unknown protocol code reads as
// grpc, an unknown codec code as json, an unknown name as http. Comparisons are exact.
//
// Thread-safe: constant data.
#pragma once

#include <string_view>

namespace mesh::mpc {

// One code and its name.
class Codename {
 public:
  constexpr Codename(std::string_view code, std::string_view name) : code_(code), name_(name) {}
  constexpr std::string_view Code() const { return code_; }
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view code_;
  std::string_view name_;
};

struct MeshFlags {
  // Protocols.
  Codename HTTP{"00", "http"};
  Codename GRPC{"01", "grpc"};
  Codename MQTT{"02", "mqtt"};
  Codename TCP{"03", "tcp"};
  // Codecs (their names are the registry names of the codecs; no codec is registered as thrift).
  Codename JSON{"00", "json"};
  Codename PROTOBUF{"01", "protobuf"};
  Codename XML{"02", "xml"};
  Codename THRIFT{"03", "thrift"};
  Codename YAML{"04", "yaml"};
  Codename PROTOBUF4{"05", "protobuf4"};

  // The protocol of a code; GRPC when none has it.
  const Codename& OfProto(std::string_view code) const;
  // The codec of a code; JSON when none has it.
  const Codename& OfCodec(std::string_view code) const;
  // The entry of a name, protocols first; HTTP when none has it.
  const Codename& OfName(std::string_view name) const;
};

inline constexpr MeshFlags MeshFlag{};

}  // namespace mesh::mpc
