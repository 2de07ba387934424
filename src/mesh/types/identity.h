// Records that name the parties of the mesh: principals, locations, a node's environment, routes to
// peer nodes with their certificates, institutions and service domains.
//
// Every field has one serial key for JSON, XML and YAML and an `index` (the "protobuf" field
// number); JSON writes every field, also when empty. The Principal inside a Location is embedded:
// its fields stand inline in JSON and XML.
//
// Thread-safe: plain values owned by their holder; the operations lock nothing.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "mesh/macro/context.h"
#include "mesh/macro/type.h"
#include "mesh/types/url.h"
#include "mesh/types/urn.h"

namespace mesh::codec {
class Codec;
}

namespace mesh::types {

using macro::Field;

// One party of the mesh: a node and the institution it acts for.
struct Principal {
  static constexpr std::string_view kTypeName = "types.Principal";
  std::string NodeId;
  std::string InstId;

  static constexpr auto kFields =
      std::make_tuple(Field<&Principal::NodeId>("NodeId", "node_id", 0).Comment("node identifier"),
                      Field<&Principal::InstId>("InstId", "inst_id", 5).Comment("institution identifier"));

  // {"node_id":"%s","inst_id":"%s"} with the fields put in as they are.
  std::string String() const;
  bool operator==(const Principal&) const = default;
};

// A principal and the network place of a process: the consumer of a call, or this node itself.
struct Location {
  static constexpr std::string_view kTypeName = "types.Location";
  types::Principal Principal;
  std::string IP;
  std::string Port;
  std::string Host;
  std::string Name;

  static constexpr auto kFields =
      std::make_tuple(Field<&Location::Principal>("Principal")
                          .Flags(macro::kEmbedded)
                          .Comment("the consumer's or node's principal"),
                      Field<&Location::IP>("IP", "ip", 10).Comment("IP address"),
                      Field<&Location::Port>("Port", "port", 15).Comment("port, as decimal text"),
                      Field<&Location::Host>("Host", "host", 20).Comment("host name"),
                      Field<&Location::Name>("Name", "name", 25).Comment("mesh name of the process"));

  // {"node_id":"%s","inst_id":"%s","ip":"%s","host":"%s","port":"%s","name":"%s"}, host before port.
  std::string String() const;
  bool operator==(const Location&) const = default;
};

// This node's identity and certificates.
struct Environ {
  static constexpr std::string_view kTypeName = "types.Environ";
  std::string Version;
  std::string NodeId;
  std::string InstId;
  std::string InstName;
  std::string RootCrt;
  std::string RootKey;
  std::string NodeCrt;

  static constexpr auto kFields = std::make_tuple(
      Field<&Environ::Version>("Version", "version", 0).Comment("version of the node certificate"),
      Field<&Environ::NodeId>("NodeId", "node_id", 5)
          .Comment("node identifier, assigned once per node and unique in the whole network"),
      Field<&Environ::InstId>("InstId", "inst_id", 10)
          .Comment("identifier of the institution that owns the node (every node has an initial one)"),
      Field<&Environ::InstName>("InstName", "inst_name", 15).Comment("name of the top-level institution"),
      Field<&Environ::RootCrt>("RootCrt", "root_crt", 20)
          .Comment("node root certificate: the network-entry certificate whose private key is the credential "
                   "with which the node's services join the network"),
      Field<&Environ::RootKey>("RootKey", "root_key", 25).Comment("private key of the node root certificate"),
      Field<&Environ::NodeCrt>("NodeCrt", "node_crt", 30).Comment("node certificate"));

  // The parsed NodeId; a malformed one is logged at error level and gives an empty NodeID.
  NodeID ID(const macro::ContextPtr& ctx) const;
  bool operator==(const Environ&) const = default;
};

struct Route;

// The six certificate fields of a route.
struct RouteCertificate {
  static constexpr std::string_view kTypeName = "types.RouteCertificate";
  std::string HostRoot;
  std::string HostKey;
  std::string HostCrt;
  std::string GuestRoot;
  std::string GuestKey;
  std::string GuestCrt;

  static constexpr auto kFields = std::make_tuple(
      Field<&RouteCertificate::HostRoot>("HostRoot", "host_root", 0).Comment("host root certificates"),
      Field<&RouteCertificate::HostKey>("HostKey", "host_key", 5).Comment("host private key"),
      Field<&RouteCertificate::HostCrt>("HostCrt", "host_crt", 10).Comment("host certificate"),
      Field<&RouteCertificate::GuestRoot>("GuestRoot", "guest_root", 15).Comment("guest root certificates"),
      Field<&RouteCertificate::GuestKey>("GuestKey", "guest_key", 20).Comment("guest private key"),
      Field<&RouteCertificate::GuestCrt>("GuestCrt", "guest_crt", 25).Comment("guest certificate"));

  // A new record that takes from other each root that is set, and each key and certificate pair
  // whose two parts are both set; the rest from this record. Neither side changes.
  RouteCertificate Override(const RouteCertificate* other) const;
  // Override with the certificate fields of a route.
  RouteCertificate Override0(const Route* route) const;
  // The record as text in the codec; a failure is logged ("Encode certification with unexpected
  // cause, %s") and gives empty text.
  std::string Encode(const macro::ContextPtr& ctx, const codec::Codec& codec) const;
  // Fills the record from text in the codec; empty text does nothing. A failure is logged without
  // the text, which holds private keys ("Decode certification %s with unexpected cause, %s" with a
  // fixed marker for the text); the record keeps what the codec had set.
  void Decode(const macro::ContextPtr& ctx, std::string_view text, const codec::Codec& codec);

  bool operator==(const RouteCertificate&) const = default;
};

// The marker that stands for certificate text in log lines.
inline constexpr std::string_view kRedacted = "<redacted>";

// One peer node as the network service reports it.
struct Route {
  static constexpr std::string_view kTypeName = "types.Route";
  std::string NodeId;
  std::string InstId;
  std::string Name;
  std::string InstName;
  std::string Address;
  std::string Describe;
  std::string HostRoot;
  std::string HostKey;
  std::string HostCrt;
  std::string GuestRoot;
  std::string GuestKey;
  std::string GuestCrt;
  int32_t Status = 0;
  int32_t Version = 0;
  std::string AuthCode;
  int64_t ExpireAt = 0;
  std::string Extra;
  std::string CreateAt;
  std::string UpdateAt;
  std::string CreateBy;
  std::string UpdateBy;
  std::string Group;
  int64_t Upstream = 0;
  int64_t Downstream = 0;
  std::string StaticIP;
  std::string Proxy;
  int64_t Concurrency = 0;
  std::string Category;
  std::string TlsAlgo;
  std::string Measurement;
  std::string Security;
  std::string NodeKind;

  static constexpr auto kFields = std::make_tuple(
      Field<&Route::NodeId>("NodeId", "node_id", 0).Comment("node identifier of the peer"),
      Field<&Route::InstId>("InstId", "inst_id", 5).Comment("institution identifier of the peer"),
      Field<&Route::Name>("Name", "name", 10).Comment("node name"),
      Field<&Route::InstName>("InstName", "inst_name", 15).Comment("institution name"),
      Field<&Route::Address>("Address", "address", 20).Comment("node address, an address list"),
      Field<&Route::Describe>("Describe", "describe", 25).Comment("node description"),
      Field<&Route::HostRoot>("HostRoot", "host_root", 30).Comment("host root certificates"),
      Field<&Route::HostKey>("HostKey", "host_key", 35).Comment("host private key"),
      Field<&Route::HostCrt>("HostCrt", "host_crt", 40).Comment("host certificate"),
      Field<&Route::GuestRoot>("GuestRoot", "guest_root", 45).Comment("guest root certificates"),
      Field<&Route::GuestKey>("GuestKey", "guest_key", 50).Comment("guest private key"),
      Field<&Route::GuestCrt>("GuestCrt", "guest_crt", 55).Comment("guest certificate"),
      Field<&Route::Status>("Status", "status", 60)
          .Comment("state bits: 1 connected, 2 networked, 4 networked by hand, 8 discovered automatically, "
                   "16 applying to join"),
      Field<&Route::Version>("Version", "version", 65).Comment("version"),
      Field<&Route::AuthCode>("AuthCode", "auth_code", 70).Comment("authorisation code"),
      Field<&Route::ExpireAt>("ExpireAt", "expire_at", 75).Comment("end of validity"),
      Field<&Route::Extra>("Extra", "extra", 80).Comment("supplementary information"),
      Field<&Route::CreateAt>("CreateAt", "create_at", 85).Comment("time of creation"),
      Field<&Route::UpdateAt>("UpdateAt", "update_at", 90).Comment("time of the last update"),
      Field<&Route::CreateBy>("CreateBy", "create_by", 95).Comment("creator"),
      Field<&Route::UpdateBy>("UpdateBy", "update_by", 100).Comment("last updater"),
      Field<&Route::Group>("Group", "group", 105).Comment("information on the federation of nodes"),
      Field<&Route::Upstream>("Upstream", "upstream", 110).Comment("upstream traffic"),
      Field<&Route::Downstream>("Downstream", "downstream", 115).Comment("downstream traffic"),
      Field<&Route::StaticIP>("StaticIP", "static_ip", 120).Comment("static egress IP address"),
      Field<&Route::Proxy>("Proxy", "proxy", 125).Comment("proxy endpoint used by the transport"),
      Field<&Route::Concurrency>("Concurrency", "concurrency", 130).Comment("MPC concurrency"),
      Field<&Route::Category>("Category", "category", 135).Comment("node category, such as mpc or tee"),
      Field<&Route::TlsAlgo>("TlsAlgo", "tls_algo", 140)
          .Comment("TLS algorithm family: gm, standard or auto"),
      Field<&Route::Measurement>("Measurement", "measurement", 145).Comment("measurement"),
      Field<&Route::Security>("Security", "security", 150).Comment("security level: middle or high"),
      Field<&Route::NodeKind>("NodeKind", "node_kind", 155).Comment("node kind"));

  // The parsed NodeId; a malformed one is logged at error level and gives an empty NodeID.
  NodeID ID(const macro::ContextPtr& ctx) const;
  // A new route with every field copied.
  std::shared_ptr<Route> Copy() const { return std::make_shared<Route>(*this); }
  // A new record of the route's six certificate fields.
  RouteCertificate GetCertificate(const macro::ContextPtr& ctx) const;
  // The route's Address as an address list.
  types::URC URC() const { return types::URC(Address); }

  bool operator==(const Route&) const = default;
};

// An institution of the mesh and the node that represents it.
struct Institution {
  static constexpr std::string_view kTypeName = "types.Institution";
  std::string NodeId;
  std::string InstId;
  std::string InstName;
  int32_t Status = 0;

  static constexpr auto kFields =
      std::make_tuple(Field<&Institution::NodeId>("NodeId", "node_id", 0).Comment("node identifier"),
                      Field<&Institution::InstId>("InstId", "inst_id", 5).Comment("institution identifier"),
                      Field<&Institution::InstName>("InstName", "inst_name", 10).Comment("institution name"),
                      Field<&Institution::Status>("Status", "status", 15).Comment("status"));

  bool operator==(const Institution&) const = default;
};

// One service domain entry of the network service.
struct Domain {
  static constexpr std::string_view kTypeName = "types.Domain";
  std::string InstanceID;
  std::string NodeID;
  std::string InstID;
  std::string Zone;
  std::string Cluster;
  std::string Unit;
  std::string Group;
  std::string Address;
  std::string URN;
  std::string Namespace;
  std::string Name;
  std::string Version;
  std::string Alias;
  std::string Kind;
  std::string Proto;
  std::string Codec;
  std::string Timeout;
  bool Asyncable = false;
  bool Args = false;
  std::string CreateAt;
  std::string UpdateAt;
  std::string CreateBy;
  std::string UpdateBy;

  static constexpr auto kFields = std::make_tuple(
      Field<&Domain::InstanceID>("InstanceID", "instance_id", 0).Comment("instance identifier"),
      Field<&Domain::NodeID>("NodeID", "node_id", 5).Comment("node identifier"),
      Field<&Domain::InstID>("InstID", "inst_id", 10).Comment("institution identifier"),
      Field<&Domain::Zone>("Zone", "zone", 15).Comment("zone (reserved)"),
      Field<&Domain::Cluster>("Cluster", "cluster", 20).Comment("cluster (reserved)"),
      Field<&Domain::Unit>("Unit", "unit", 25).Comment("unit (reserved)"),
      Field<&Domain::Group>("Group", "group", 30).Comment("group (reserved)"),
      Field<&Domain::Address>("Address", "address", 35).Comment("service address"),
      Field<&Domain::URN>("URN", "urn", 40).Comment("URN text of the resource"),
      Field<&Domain::Namespace>("Namespace", "namespace", 45).Comment("namespace of the resource"),
      Field<&Domain::Name>("Name", "name", 50).Comment("name of the resource"),
      Field<&Domain::Version>("Version", "version", 55).Comment("version"),
      Field<&Domain::Alias>("Alias", "alias", 60).Comment("alias"),
      Field<&Domain::Kind>("Kind", "kind", 65).Comment("kind"),
      Field<&Domain::Proto>("Proto", "proto", 70).Comment("network protocol"),
      Field<&Domain::Codec>("Codec", "codec", 75).Comment("serialisation codec"),
      Field<&Domain::Timeout>("Timeout", "timeout", 80).Comment("default time-out, as text"),
      Field<&Domain::Asyncable>("Asyncable", "asyncable", 85)
          .Comment("whether asynchronous calls are supported"),
      Field<&Domain::Args>("Args", "args", 90).Comment("extension parameters (business routing)"),
      Field<&Domain::CreateAt>("CreateAt", "create_at", 95).Comment("time of creation"),
      Field<&Domain::UpdateAt>("UpdateAt", "update_at", 100).Comment("time of the last update"),
      Field<&Domain::CreateBy>("CreateBy", "create_by", 105).Comment("creator"),
      Field<&Domain::UpdateBy>("UpdateBy", "update_by", 110).Comment("last updater"));

  bool operator==(const Domain&) const = default;
};

}  // namespace mesh::types
