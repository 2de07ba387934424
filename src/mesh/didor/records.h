// Records of the mesh interfaces themselves: the node's root key pair and the records of the
// interconnection service.
//
// The interconnection records carry JSON keys only and no field numbers, so XML and YAML use
// their default names and the "protobuf" codec numbers their fields by position.
//
// Thread-safe: plain values owned by their holder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "mesh/macro/annotation.h"
#include "mesh/macro/type.h"

namespace mesh::didor {

using macro::Field;
using macro::kJsonOnly;

// Event bindings, as a listener gives them.
using Btts = std::vector<std::shared_ptr<macro::Btt>>;

// The node's root key pair, given by Singularity.
struct RootKey {
  // Written out by hand, so renaming the struct leaves this name unchanged.
  static constexpr std::string_view kTypeName = "didor.RootKey";
  std::string PublicKey;
  std::string PrivateKey;

  // The members must be declared above this table, since its initializer takes their addresses
  // inside the class. These entries carry no kJsonOnly flag, unlike those of the records below.
  static constexpr auto kFields = std::make_tuple(Field<&RootKey::PublicKey>("PublicKey", "public_key"),
                                                  Field<&RootKey::PrivateKey>("PrivateKey", "private_key"));
};

// A contract's id and status with its credential and expiry, a subset of what IncNode holds under
// the same JSON keys.
struct IncAck {
  static constexpr std::string_view kTypeName = "didor.IncAck";
  std::string ContractID;
  std::string Status;
  std::string AuthType;
  std::string AuthCredential;
  // Starts at zero, so an expiry that was never set cannot be told from one set to zero.
  int64_t ExpiredTime = 0;

  // Order matters to the "protobuf" codec: inserting or moving an entry renumbers those after it,
  // so a new field belongs at the end. A member left out here still compiles but is absent from
  // the table.
  static constexpr auto kFields =
      std::make_tuple(Field<&IncAck::ContractID>("ContractID", "contract_id").Flags(kJsonOnly),
                      Field<&IncAck::Status>("Status", "status").Flags(kJsonOnly),
                      Field<&IncAck::AuthType>("AuthType", "auth_type").Flags(kJsonOnly),
                      Field<&IncAck::AuthCredential>("AuthCredential", "auth_credential").Flags(kJsonOnly),
                      Field<&IncAck::ExpiredTime>("ExpiredTime", "expired_time").Flags(kJsonOnly));
};

// The full description of a node: its identity, institution, system and address, then its
// credential and contract state.
struct IncNode {
  static constexpr std::string_view kTypeName = "didor.IncNode";
  std::string NodeId;
  std::string Name;
  std::string Institution;
  std::string InstId;
  std::string System;
  std::string SystemVersion;
  std::string Address;
  std::string Description;
  std::string AuthType;
  std::string AuthCredential;
  int64_t ExpiredTime = 0;
  std::string Status;
  std::string ContractID;

  // The shared fields sit at other positions than in IncAck: ContractID is first there and
  // thirteenth here, Status second there and twelfth here. The two records therefore agree by JSON
  // key but not by "protobuf" number.
  static constexpr auto kFields =
      std::make_tuple(Field<&IncNode::NodeId>("NodeId", "node_id").Flags(kJsonOnly),
                      Field<&IncNode::Name>("Name", "name").Flags(kJsonOnly),
                      Field<&IncNode::Institution>("Institution", "institution").Flags(kJsonOnly),
                      Field<&IncNode::InstId>("InstId", "inst_id").Flags(kJsonOnly),
                      Field<&IncNode::System>("System", "system").Flags(kJsonOnly),
                      Field<&IncNode::SystemVersion>("SystemVersion", "system_version").Flags(kJsonOnly),
                      Field<&IncNode::Address>("Address", "address").Flags(kJsonOnly),
                      Field<&IncNode::Description>("Description", "description").Flags(kJsonOnly),
                      Field<&IncNode::AuthType>("AuthType", "auth_type").Flags(kJsonOnly),
                      Field<&IncNode::AuthCredential>("AuthCredential", "auth_credential").Flags(kJsonOnly),
                      Field<&IncNode::ExpiredTime>("ExpiredTime", "expired_time").Flags(kJsonOnly),
                      Field<&IncNode::Status>("Status", "status").Flags(kJsonOnly),
                      Field<&IncNode::ContractID>("ContractID", "contract_id").Flags(kJsonOnly));
};

// A node id alone, under the same key "node_id" that IncNode uses, and first in both tables.
struct IncNodeID {
  static constexpr std::string_view kTypeName = "didor.IncNodeID";
  std::string NodeId;

  static constexpr auto kFields =
      std::make_tuple(Field<&IncNodeID::NodeId>("NodeId", "node_id").Flags(kJsonOnly));
};

// A contract id alone; its place matches IncAck, where ContractID is also first, but not IncNode,
// where it is last.
struct IncContractID {
  static constexpr std::string_view kTypeName = "didor.IncContractID";
  std::string ContractID;

  static constexpr auto kFields =
      std::make_tuple(Field<&IncContractID::ContractID>("ContractID", "contract_id").Flags(kJsonOnly));
};

// A status alone, held as free text: the record itself restricts no values, and an unset status is
// the empty string.
struct IncState {
  static constexpr std::string_view kTypeName = "didor.IncState";
  std::string Status;

  static constexpr auto kFields =
      std::make_tuple(Field<&IncState::Status>("Status", "status").Flags(kJsonOnly));
};

// A record without fields, which still has its own type name.
struct IncOption {
  static constexpr std::string_view kTypeName = "didor.IncOption";
  // The empty tuple gives this type the same kFields member as the other records, so code that
  // walks the table compiles and visits nothing.
  static constexpr auto kFields = std::make_tuple();
};

}  // namespace mesh::didor
