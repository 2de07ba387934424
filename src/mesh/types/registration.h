// Records of what a node tells the mesh about itself: its registration in the mesh registry, the
// remote operations it calls and the services it publishes, and its version report.
//
// Thread-safe: plain values owned by their holder; the operations lock nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "mesh/macro/any.h"
#include "mesh/macro/type.h"
#include "mesh/types/values.h"

namespace mesh::types {

using macro::Field;

// What a node registers in the mesh registry. Content carries any value; the call core puts a
// Metadata in it.
struct Registration {
  // A view of a string literal, which lives as long as the program, so the name can be handed
  // around without a copy.
  static constexpr std::string_view kTypeName = "types.Registration";
  std::string InstanceId;
  std::string Name;
  std::string Kind;
  std::string Address;
  macro::Any Content;
  // Starts at zero explicitly, because a plain integer member, unlike the strings around it, would
  // otherwise hold an indeterminate value in a default-initialised record.
  int64_t Timestamp = 0;
  StringMap Attachments;

  // Each entry takes the member pointer as a template argument, so renaming a member without its
  // entry does not compile, while a new member left out of the table compiles and is simply absent
  // from it. The table has to stay below the members, since the initializer of a static member
  // sees only names declared before it.
  static constexpr auto kFields = std::make_tuple(
      Field<&Registration::InstanceId>("InstanceId", "instance_id", 0)
          .Comment("identifier of the registering instance"),
      Field<&Registration::Name>("Name", "name", 5).Comment("name of the registration"),
      Field<&Registration::Kind>("Kind", "kind", 10).Comment("kind of the registration"),
      Field<&Registration::Address>("Address", "address", 15)
          .Comment("address at which the instance is reached"),
      Field<&Registration::Content>("Content", "content", 20).Comment("the registered content"),
      Field<&Registration::Timestamp>("Timestamp", "timestamp", 25)
          .Comment("time of the registration, Unix milliseconds"),
      Field<&Registration::Attachments>("Attachments", "attachments", 30).Comment("extra values by name"));
};

// One remote operation that a node calls, as registered.
struct Reference {
  static constexpr std::string_view kTypeName = "types.Reference";
  std::string URN;
  std::string Namespace;
  std::string Name;
  std::string Version;
  std::string Proto;
  std::string Codec;
  // A sum of the bits listed in the table: 5, for example, is 1 + 4, asynchronous and communal but
  // not encrypted. Test single bits with a mask rather than comparing the whole value.
  int64_t Flags = 0;
  // Neither this record nor GetTimeout converts the number, so writer and reader have to agree on
  // its unit.
  int64_t Timeout = 0;
  int64_t Retries = 0;
  std::string Node;
  std::string Inst;
  std::string Zone;
  std::string Cluster;
  std::string Cell;
  std::string Group;
  std::string Address;

  // The numbers climb by five in member order and do not repeat within the table. Up to Group at
  // 70 they match those of Service; after that they part, Address being 75 here and 80 there, so
  // an entry cannot be copied between the tables without checking its number.
  static constexpr auto kFields = std::make_tuple(
      Field<&Reference::URN>("URN", "urn", 0).Comment("text form of the operation's URN"),
      Field<&Reference::Namespace>("Namespace", "namespace", 5)
          .Comment("namespace (interface) of the operation"),
      Field<&Reference::Name>("Name", "name", 10).Comment("service name"),
      Field<&Reference::Version>("Version", "version", 15).Comment("version"),
      Field<&Reference::Proto>("Proto", "proto", 20).Comment("protocol name"),
      Field<&Reference::Codec>("Codec", "codec", 25).Comment("codec name"),
      Field<&Reference::Flags>("Flags", "flags", 30)
          .Comment("flag bits: 1 asynchronous, 2 encrypted, 4 communal"),
      Field<&Reference::Timeout>("Timeout", "timeout", 35).Comment("time-out, carried unchanged"),
      Field<&Reference::Retries>("Retries", "retries", 40).Comment("retry count"),
      Field<&Reference::Node>("Node", "node", 45).Comment("node identifier"),
      Field<&Reference::Inst>("Inst", "inst", 50).Comment("institution identifier"),
      Field<&Reference::Zone>("Zone", "zone", 55).Comment("zone"),
      Field<&Reference::Cluster>("Cluster", "cluster", 60).Comment("cluster"),
      Field<&Reference::Cell>("Cell", "cell", 65).Comment("cell"),
      Field<&Reference::Group>("Group", "group", 70).Comment("group"),
      Field<&Reference::Address>("Address", "address", 75).Comment("address"));

  // Returns a reference into the record, so it holds only while the record lives and the field is
  // not reassigned. Service has the same five getters with the same return types, which lets one
  // template read either record.
  const std::string& GetURN() const { return URN; }
  const std::string& GetProto() const { return Proto; }
  const std::string& GetCodec() const { return Codec; }
  int64_t GetTimeout() const { return Timeout; }
  int64_t GetRetries() const { return Retries; }
};

// One operation or event binding that a node publishes, as registered.
struct Service {
  static constexpr std::string_view kTypeName = "types.Service";
  std::string URN;
  std::string Namespace;
  std::string Name;
  std::string Version;
  std::string Proto;
  std::string Codec;
  int64_t Flags = 0;
  int64_t Timeout = 0;
  int64_t Retries = 0;
  std::string Node;
  std::string Inst;
  std::string Zone;
  std::string Cluster;
  std::string Cell;
  std::string Group;
  std::string Sets;
  std::string Address;
  std::string Kind;
  std::string Lang;
  StringMap Attrs;

  // Holds four entries that Reference lacks: Sets, Kind, Lang and Attrs. Sets takes number 75,
  // which is what moves Address to 80.
  static constexpr auto kFields = std::make_tuple(
      Field<&Service::URN>("URN", "urn", 0).Comment("text form of the service's URN"),
      Field<&Service::Namespace>("Namespace", "namespace", 5)
          .Comment("namespace (interface) of the operation"),
      Field<&Service::Name>("Name", "name", 10).Comment("service name"),
      Field<&Service::Version>("Version", "version", 15).Comment("version"),
      Field<&Service::Proto>("Proto", "proto", 20).Comment("protocol name"),
      Field<&Service::Codec>("Codec", "codec", 25).Comment("codec name"),
      Field<&Service::Flags>("Flags", "flags", 30)
          .Comment("flag bits: 1 asynchronous, 2 encrypted, 4 communal"),
      Field<&Service::Timeout>("Timeout", "timeout", 35).Comment("time-out, carried unchanged"),
      Field<&Service::Retries>("Retries", "retries", 40).Comment("retry count"),
      Field<&Service::Node>("Node", "node", 45).Comment("node identifier"),
      Field<&Service::Inst>("Inst", "inst", 50).Comment("institution identifier"),
      Field<&Service::Zone>("Zone", "zone", 55).Comment("zone"),
      Field<&Service::Cluster>("Cluster", "cluster", 60).Comment("cluster"),
      Field<&Service::Cell>("Cell", "cell", 65).Comment("cell"),
      Field<&Service::Group>("Group", "group", 70).Comment("group"),
      Field<&Service::Sets>("Sets", "sets", 75).Comment("sets"),
      Field<&Service::Address>("Address", "address", 80).Comment("address"),
      Field<&Service::Kind>("Kind", "kind", 85).Comment("kind of the entry"),
      Field<&Service::Lang>("Lang", "lang", 90).Comment("implementation-language tag"),
      Field<&Service::Attrs>("Attrs", "attrs", 95).Comment("extra attributes by name"));

  const std::string& GetURN() const { return URN; }
  const std::string& GetProto() const { return Proto; }
  const std::string& GetCodec() const { return Codec; }
  int64_t GetTimeout() const { return Timeout; }
  int64_t GetRetries() const { return Retries; }
};

// The content of a node's registration.
struct Metadata {
  static constexpr std::string_view kTypeName = "types.Metadata";
  Refs<Reference> References;
  Refs<Service> Services;

  // Both entries hold records that have kFields tables of their own, so a node's content is
  // described by three tables: this one, Reference's and Service's.
  static constexpr auto kFields =
      std::make_tuple(Field<&Metadata::References>("References", "references", 0)
                          .Comment("every remote operation that the node calls"),
                      Field<&Metadata::Services>("Services", "services", 5)
                          .Comment("every operation and event binding that the node publishes"));
};

// The version report of a node. JSON leaves both fields out when they are empty.
struct Versions {
  static constexpr std::string_view kTypeName = "types.Versions";
  std::string Version;
  StringMap Infos;

  // Unlike the entries of the other tables in this header, both carry kOmitEmpty, so taking the
  // flag off changes the JSON of a node that reports nothing.
  static constexpr auto kFields = std::make_tuple(
      Field<&Versions::Version>("Version", "version", 0)
          .Flags(macro::kOmitEmpty)
          .Comment(
              "platform version in four dotted parts (main, sub, feature and fix level), such as 1.5.0.0"),
      Field<&Versions::Infos>("Infos", "infos", 5)
          .Flags(macro::kOmitEmpty)
          .Comment("versions of the network modules by module name"));

  // Compares Version with v part by part (a "*" part of v matches any part; parts compare as
  // bytes): -1, 0 or 1. An empty Version gives -1, an empty v 1; differing lengths alone give 0.
  int Compare(std::string_view v) const;
};

}  // namespace mesh::types
