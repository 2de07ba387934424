// Records that only the other mesh interfaces carry: key exchange and key management, access
// tokens, captchas and files, documents and key/value entries, scripts, graphs, workflows,
// operating-system charts, TCP packets, network probes, re-encryption, distributed transactions
// and development operations.
//
// The system builds, encodes and decodes these for the hosting program and the remote services;
// what binds is their form, which peers share: fields in order, serial keys and `index` numbers.
// The exceptions are deliberate and part of that form: the key-exchange records carry JSON keys
// only, in lower camel case; the network-probe records JSON keys only; the chart record no serial
// keys at all; `Side` gives `Dst` and `Label` the same number and `Quad` skips number 4; the
// transaction and TCP-packet records number from 1; and `TCPPacket` embeds its `TCPPayload`.
//
// Thread-safe: plain values owned by their holder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "mesh/macro/map_any.h"
#include "mesh/macro/type.h"
#include "mesh/types/payload.h"
#include "mesh/types/time.h"
#include "mesh/types/values.h"

namespace mesh::types {

using macro::Field;
using macro::kEmbedded;
using macro::kJsonOnly;
using macro::kNoKeys;

// Key exchange.

struct KeyExInput {
  // The string is spelled out by hand, so renaming the struct leaves it unchanged. It is static
  // and adds nothing to the size of an object. The same goes for the type names of the records
  // below.
  static constexpr std::string_view kTypeName = "types.KeyExInput";
  std::string SessionId;
  std::string FromNode;
  std::string ToNode;

  // Each entry ties a member to its name and key. The member pointer is a template argument, so
  // removing or renaming the member stops the build here, while a new member left out of the tuple
  // still compiles and is just absent from the record's form. The tuple must stand below the
  // members, because the initialiser of a static member sees only what the class has declared so
  // far. No number is passed: FromNode has the key fromNode and no index.
  static constexpr auto kFields =
      std::make_tuple(Field<&KeyExInput::SessionId>("SessionId", "sessionId")
                          .Flags(kJsonOnly)
                          .Comment("exchange session identifier"),
                      Field<&KeyExInput::FromNode>("FromNode", "fromNode")
                          .Flags(kJsonOnly)
                          .Comment("node that starts the exchange"),
                      Field<&KeyExInput::ToNode>("ToNode", "toNode").Flags(kJsonOnly).Comment("peer node"));
};

// Has the three fields of KeyExInput with the same keys, plus ShareKey in second place. FromNode
// is therefore the third entry here but the second there, so code that goes by position cannot
// treat the two lists alike.
struct KeyExOutput {
  static constexpr std::string_view kTypeName = "types.KeyExOutput";
  std::string SessionId;
  std::string ShareKey;
  std::string FromNode;
  std::string ToNode;

  static constexpr auto kFields = std::make_tuple(
      Field<&KeyExOutput::SessionId>("SessionId", "sessionId")
          .Flags(kJsonOnly)
          .Comment("exchange session identifier"),
      Field<&KeyExOutput::ShareKey>("ShareKey", "shareKey").Flags(kJsonOnly).Comment("shared key"),
      Field<&KeyExOutput::FromNode>("FromNode", "fromNode")
          .Flags(kJsonOnly)
          .Comment("node that started the exchange"),
      Field<&KeyExOutput::ToNode>("ToNode", "toNode").Flags(kJsonOnly).Comment("peer node"));
};

// Key management. KeyKind is an integer kind code without named values.
using KeyKind = int64_t;

// Holds plain strings and integers, so copying the record copies the text in Key too, and no two
// copies share state.
struct Keys {
  static constexpr std::string_view kTypeName = "types.Keys";
  std::string CNO;
  std::string PNO;
  std::string KNO;
  // KeyKind is an alias of int64_t, so without the initialiser a plain "Keys k;" would leave an
  // indeterminate value here. The other integer and bool members in these records are set for the
  // same reason. As an alias it also accepts any integer; the compiler does not check the code.
  KeyKind Kind = 0;
  std::string Csr;
  std::string Key;
  int64_t Status = 0;
  int64_t Version = 0;

  // The third argument is the field's number. It rises by 5 from 0 to 35 over the eight fields,
  // which leaves gaps: a field placed between CNO and PNO could take 3 without renumbering its
  // neighbours. The numbers in use have to stay as they are, since peers share them.
  static constexpr auto kFields = std::make_tuple(
      Field<&Keys::CNO>("CNO", "cno", 0), Field<&Keys::PNO>("PNO", "pno", 5),
      Field<&Keys::KNO>("KNO", "kno", 10), Field<&Keys::Kind>("Kind", "kind", 15).Comment("kind code"),
      Field<&Keys::Csr>("Csr", "csr", 20).Comment("certificate signing request"),
      Field<&Keys::Key>("Key", "key", 25).Comment("key or certificate text"),
      Field<&Keys::Status>("Status", "status", 30), Field<&Keys::Version>("Version", "version", 35));
};

// Carries the details of the wanted certificate together with the issuing CA's certificate and
// key. CaKey is listed like the other members, so it belongs to the exchanged form and is not a
// local value.
struct KeyCsr {
  static constexpr std::string_view kTypeName = "types.KeyCsr";
  std::string CNO;
  std::string PNO;
  std::string Domain;
  std::string Subject;
  int64_t Length = 0;
  // A Time value, whereas AccessToken and AccessID keep their expiry as an integer of Unix
  // milliseconds. Moving an expiry between these records needs a conversion, not a plain
  // assignment.
  Time ExpireAt;
  std::string Mail;
  bool IsCA = false;
  std::string CaCert;
  std::string CaKey;
  Strings IPs;
  std::string SignType;

  // Twelve fields numbered in steps of 5, so the last one has 11 * 5 = 55. Keys put underscores
  // between words, as in IsCA with is_ca, but IPs becomes ips.
  static constexpr auto kFields = std::make_tuple(
      Field<&KeyCsr::CNO>("CNO", "cno", 0), Field<&KeyCsr::PNO>("PNO", "pno", 5),
      Field<&KeyCsr::Domain>("Domain", "domain", 10).Comment("domain of the certificate"),
      Field<&KeyCsr::Subject>("Subject", "subject", 15).Comment("subject"),
      Field<&KeyCsr::Length>("Length", "length", 20).Comment("key length"),
      Field<&KeyCsr::ExpireAt>("ExpireAt", "expire_at", 25).Comment("end of validity"),
      Field<&KeyCsr::Mail>("Mail", "mail", 30).Comment("e-mail of the subject"),
      Field<&KeyCsr::IsCA>("IsCA", "is_ca", 35).Comment("whether the certificate is a CA certificate"),
      Field<&KeyCsr::CaCert>("CaCert", "ca_cert", 40).Comment("certificate of the issuing CA"),
      Field<&KeyCsr::CaKey>("CaKey", "ca_key", 45).Comment("key of the issuing CA"),
      Field<&KeyCsr::IPs>("IPs", "ips", 50).Comment("IP addresses of the certificate"),
      Field<&KeyCsr::SignType>("SignType", "sign_type", 55).Comment("signature type"));
};

// Access tokens.

struct Credential {
  static constexpr std::string_view kTypeName = "types.Credential";
  std::string ClientId;
  std::string ClientKey;
  std::string Username;
  std::string Password;

  // Client pair and user pair sit side by side and none of the four is optional, so an empty
  // string is the one way this record can show that a part was not given.
  static constexpr auto kFields = std::make_tuple(
      Field<&Credential::ClientId>("ClientId", "client_id", 0).Comment("client identifier"),
      Field<&Credential::ClientKey>("ClientKey", "client_key", 5).Comment("client key"),
      Field<&Credential::Username>("Username", "username", 10).Comment("user name for authorisation"),
      Field<&Credential::Password>("Password", "password", 15).Comment("password for authorisation"));
};

struct AccessToken {
  static constexpr std::string_view kTypeName = "types.AccessToken";
  std::string Token;
  std::string Type;
  // Counts milliseconds, so a lifetime in seconds must be multiplied by 1000 before it is added:
  // one hour is 3600 * 1000 = 3600000. The default 0 is also the epoch itself, so the member
  // cannot tell "not set" from that instant.
  int64_t ExpiresAt = 0;
  std::string Scope;
  std::string RefreshToken;

  static constexpr auto kFields = std::make_tuple(
      Field<&AccessToken::Token>("Token", "token", 0).Comment("access token"),
      Field<&AccessToken::Type>("Type", "type", 5).Comment("token type"),
      Field<&AccessToken::ExpiresAt>("ExpiresAt", "expires_at", 10).Comment("expiry, Unix milliseconds"),
      Field<&AccessToken::Scope>("Scope", "scope", 15).Comment("scope"),
      Field<&AccessToken::RefreshToken>("RefreshToken", "refresh_token", 20).Comment("refresh token"));
};

// Its single field has the same key and number as the first field of AccessCode, which adds the
// redirect URI at 5.
struct AccessGrant {
  static constexpr std::string_view kTypeName = "types.AccessGrant";
  std::string Code;

  static constexpr auto kFields =
      std::make_tuple(Field<&AccessGrant::Code>("Code", "code", 0).Comment("grant code"));
};

struct AccessCode {
  static constexpr std::string_view kTypeName = "types.AccessCode";
  std::string Code;
  std::string RedirectURI;

  static constexpr auto kFields =
      std::make_tuple(Field<&AccessCode::Code>("Code", "code", 0).Comment("authorisation code"),
                      Field<&AccessCode::RedirectURI>("RedirectURI", "redirect_uri", 5)
                          .Comment("redirect URI of the authorisation"));
};

struct AccessID {
  static constexpr std::string_view kTypeName = "types.AccessID";
  std::string ClientId;
  std::string UserId;
  int64_t ExpiresAt = 0;

  // ExpiresAt has the key expires_at and the number 10, exactly as in AccessToken, but the lower
  // numbers differ: 0 is client_id here and token there. A number has meaning only together with
  // its record type.
  static constexpr auto kFields =
      std::make_tuple(Field<&AccessID::ClientId>("ClientId", "client_id", 0).Comment("client identifier"),
                      Field<&AccessID::UserId>("UserId", "user_id", 5).Comment("user identifier"),
                      Field<&AccessID::ExpiresAt>("ExpiresAt", "expires_at", 10)
                          .Comment("expiry of the access token, Unix milliseconds"));
};

// Captchas, file entries, documents, key/value entries and scripts.

struct Captcha {
  static constexpr std::string_view kTypeName = "types.Captcha";
  std::string MNO;
  std::string Kind;
  // Bytes rather than a string. Bytes has a null state, which Entity::TryReadObject tests with
  // IsNull on its own buffer.
  Bytes Mime;
  std::string Text;

  static constexpr auto kFields =
      std::make_tuple(Field<&Captcha::MNO>("MNO", "mno", 0), Field<&Captcha::Kind>("Kind", "kind", 5),
                      Field<&Captcha::Mime>("Mime", "mime", 10), Field<&Captcha::Text>("Text", "text", 15));
};

// Matches Captcha field by field in type, key and number, so the field list does not tell the two
// apart; the type name does. They are separate structs, and a change to one does not reach the
// other.
struct FileEntry {
  static constexpr std::string_view kTypeName = "types.FileEntry";
  std::string MNO;
  std::string Kind;
  Bytes Mime;
  std::string Text;

  static constexpr auto kFields = std::make_tuple(
      Field<&FileEntry::MNO>("MNO", "mno", 0), Field<&FileEntry::Kind>("Kind", "kind", 5),
      Field<&FileEntry::Mime>("Mime", "mime", 10), Field<&FileEntry::Text>("Text", "text", 15));
};

struct Document {
  static constexpr std::string_view kTypeName = "types.Document";
  StringMap Metadata;
  std::string Content;
  int64_t Timestamp = 0;

  static constexpr auto kFields =
      std::make_tuple(Field<&Document::Metadata>("Metadata", "metadata", 0).Comment("metadata by name"),
                      Field<&Document::Content>("Content", "content", 5).Comment("content"),
                      Field<&Document::Timestamp>("Timestamp", "timestamp", 10).Comment("time"));
};

struct Entry {
  static constexpr std::string_view kTypeName = "types.Entry";
  std::string Key;
  // Null until set, and copies of an Entry share one Entity, so a change made through one copy
  // shows in the others. Check the pointer before reading through it, as Event::GetObject does
  // with its own Entity. Entity::Wrap can fill the payload; it stores JSON and leaves Schema
  // empty.
  std::shared_ptr<Entity> Value;
  Time UpdateAt;

  static constexpr auto kFields = std::make_tuple(
      Field<&Entry::Key>("Key", "key", 0).Comment("key"),
      Field<&Entry::Value>("Value", "value", 5).Comment("value"),
      Field<&Entry::UpdateAt>("UpdateAt", "update_at", 10).Comment("time of the last update"));
};

struct Script {
  static constexpr std::string_view kTypeName = "types.Script";
  std::string Code;
  std::string Name;
  std::string Desc;
  std::string Kind;
  std::string Expr;
  StringMap Attachment;

  // Six fields in steps of 5, from 0 to 25. Code and Expr are separate entries with their own
  // keys, and nothing in the record ties the one to the other.
  static constexpr auto kFields = std::make_tuple(
      Field<&Script::Code>("Code", "code", 0).Comment("script code"),
      Field<&Script::Name>("Name", "name", 5).Comment("script name"),
      Field<&Script::Desc>("Desc", "desc", 10).Comment("description"),
      Field<&Script::Kind>("Kind", "kind", 15).Comment("script kind"),
      Field<&Script::Expr>("Expr", "expr", 20).Comment("expression"),
      Field<&Script::Attachment>("Attachment", "attachment", 25).Comment("extra values by name"));
};

// Graphs. Side numbers Label 1, the same as Dst; Quad has no field at 4.

struct Vertex {
  static constexpr std::string_view kTypeName = "types.Vertex";
  std::string ID;
  std::string Label;
  StringMap Attrs;
  Bytes Raw;

  // Numbers rise by 1 here, not by 5, so there is no free number between neighbours; a further
  // field can go in at 4 or above without moving the others.
  static constexpr auto kFields =
      std::make_tuple(Field<&Vertex::ID>("ID", "id", 0).Comment("vertex identity"),
                      Field<&Vertex::Label>("Label", "label", 1).Comment("label"),
                      Field<&Vertex::Attrs>("Attrs", "attrs", 2).Comment("attributes"),
                      Field<&Vertex::Raw>("Raw", "raw", 3).Comment("raw data"));
};

// Src and Dst hold vertex identities as text, not pointers, so a side can be built or decoded
// without its vertices, and nothing here checks that they exist.
struct Side {
  static constexpr std::string_view kTypeName = "types.Side";
  std::string Src;
  std::string Dst;
  std::string Label;
  StringMap Attrs;
  Bytes Raw;

  // Position and number part ways after Dst: Label is the third entry with number 1, Attrs the
  // fourth with 2, Raw the fifth with 3. Number 1 alone therefore does not pick out a single
  // field; the key or the position does. Moving Label to 2 would make it meet Attrs and break the
  // form peers share.
  static constexpr auto kFields = std::make_tuple(
      Field<&Side::Src>("Src", "src", 0).Comment("source vertex identity"),
      Field<&Side::Dst>("Dst", "dst", 1).Comment("destination vertex identity"),
      Field<&Side::Label>("Label", "label", 1).Comment("label"),  // the same number as Dst, as peers have it
      Field<&Side::Attrs>("Attrs", "attrs", 2).Comment("attributes"),
      Field<&Side::Raw>("Raw", "raw", 3).Comment("raw data"));
};

struct Triple {
  static constexpr std::string_view kTypeName = "types.Triple";
  std::string S;
  std::string P;
  std::string O;

  // Triple, Tuple and Quad agree on numbers 0 and 1. At 2, Triple and Quad have the string O,
  // while Tuple has the integer Depth, so the forms cannot be swapped for one another.
  static constexpr auto kFields = std::make_tuple(Field<&Triple::S>("S", "s", 0).Comment("subject"),
                                                  Field<&Triple::P>("P", "p", 1).Comment("predicate"),
                                                  Field<&Triple::O>("O", "o", 2).Comment("object"));
};

struct Tuple {
  static constexpr std::string_view kTypeName = "types.Tuple";
  std::string S;
  std::string P;
  int64_t Depth = 0;

  // The key of Depth is dep, not the lower-case member name as with the other two fields. Changing
  // it to depth would change the shared form.
  static constexpr auto kFields = std::make_tuple(
      Field<&Tuple::S>("S", "s", 0).Comment("subject"), Field<&Tuple::P>("P", "p", 1).Comment("predicate"),
      Field<&Tuple::Depth>("Depth", "dep", 2).Comment("depth of the path search"));
};

struct Quad {
  static constexpr std::string_view kTypeName = "types.Quad";
  std::string S;
  std::string P;
  std::string O;
  std::string L;
  StringMap Attrs;
  Bytes Raw;

  // The numbers run 0, 1, 2, 3, 5, 6, so from Attrs on the number is one more than the zero-based
  // position: Attrs is at position 4 with number 5. Code must take the number from the entry and
  // not count entries.
  static constexpr auto kFields = std::make_tuple(
      Field<&Quad::S>("S", "s", 0).Comment("subject"), Field<&Quad::P>("P", "p", 1).Comment("predicate"),
      Field<&Quad::O>("O", "o", 2).Comment("object"), Field<&Quad::L>("L", "l", 3).Comment("label"),
      Field<&Quad::Attrs>("Attrs", "attrs", 5).Comment("attributes"),  // no field at 4, as peers have it
      Field<&Quad::Raw>("Raw", "raw", 6).Comment("raw data"));
};

// Workflows, numbered 0, 1, 2, ...

struct Worker {
  static constexpr std::string_view kTypeName = "types.Worker";
  std::string NO;
  std::string Name;
  std::string Alias;

  static constexpr auto kFields =
      std::make_tuple(Field<&Worker::NO>("NO", "no", 0).Comment("worker identity"),
                      Field<&Worker::Name>("Name", "name", 1).Comment("name"),
                      Field<&Worker::Alias>("Alias", "alias", 2).Comment("alias"));
};

// A WorkSide refers to a vertex by Name, so Name has to be unique within a chart for a side to
// point at one vertex. Neither this record nor WorkChart enforces that.
struct WorkVertex {
  static constexpr std::string_view kTypeName = "types.WorkVertex";
  std::string Name;
  std::string Alias;
  StringMap Attrs;
  int64_t Kind = 0;
  std::string Group;

  static constexpr auto kFields =
      std::make_tuple(Field<&WorkVertex::Name>("Name", "name", 0).Comment("vertex name"),
                      Field<&WorkVertex::Alias>("Alias", "alias", 1).Comment("alias"),
                      Field<&WorkVertex::Attrs>("Attrs", "attrs", 2).Comment("attributes"),
                      Field<&WorkVertex::Kind>("Kind", "kind", 3).Comment("vertex kind"),
                      Field<&WorkVertex::Group>("Group", "group", 4).Comment("code of the review group"));
};

// Holds the two ends as names, so a side can be made before its vertices. Renaming a vertex does
// not update the sides that mention it; they must be changed along with it.
struct WorkSide {
  static constexpr std::string_view kTypeName = "types.WorkSide";
  std::string Src;
  std::string Dst;
  std::string Condition;

  static constexpr auto kFields =
      std::make_tuple(Field<&WorkSide::Src>("Src", "src", 0).Comment("name of the source vertex"),
                      Field<&WorkSide::Dst>("Dst", "dst", 1).Comment("name of the destination vertex"),
                      Field<&WorkSide::Condition>("Condition", "condition", 2).Comment("condition"));
};

// A workflow as two separate lists, vertices and the sides that join them by name. A chart can be
// filled with chained calls, as in chart.Vertex(a).Vertex(b).Link(ab), or by decoding.
struct WorkChart {
  static constexpr std::string_view kTypeName = "types.WorkChart";
  std::string CNO;
  std::string Name;
  // The list may be absent, which is not the same as present and empty, so test it before use. Its
  // elements are shared pointers: copying the chart copies the list, but both copies point at the
  // same vertices. Sides works the same way.
  Refs<WorkVertex> Vertices;
  Refs<WorkSide> Sides;
  int64_t Status = 0;
  // Null until set. The Worker is shared, not copied, so one object may serve as maintainer here,
  // as a member of a WorkGroup and as applicant of a WorkIntent, and a change to it shows in all
  // of them.
  std::shared_ptr<Worker> Maintainer;

  static constexpr auto kFields =
      std::make_tuple(Field<&WorkChart::CNO>("CNO", "cno", 0).Comment("chart code"),
                      Field<&WorkChart::Name>("Name", "name", 1).Comment("workflow name"),
                      Field<&WorkChart::Vertices>("Vertices", "vertices", 2).Comment("vertices"),
                      Field<&WorkChart::Sides>("Sides", "sides", 3).Comment("sides"),
                      Field<&WorkChart::Status>("Status", "status", 4).Comment("status"),
                      Field<&WorkChart::Maintainer>("Maintainer", "maintainer", 5).Comment("maintainer"));

  // Appends the vertex (or side) at the end of its list, making the list when absent; repeats are
  // kept.
  WorkChart& Vertex(std::shared_ptr<WorkVertex> vertex);
  // Returns the chart itself so that calls can be chained. The pointer is stored without a look at
  // it: a null stays in the list as an element, and the names in Src and Dst are not compared with
  // Vertices, so sides and vertices may be added in either order. Linking the same pointer twice
  // gives two elements that share one object.
  WorkChart& Link(std::shared_ptr<WorkSide> side);
};

struct WorkGroup {
  static constexpr std::string_view kTypeName = "types.WorkGroup";
  std::string NO;
  std::string Name;
  int64_t Status = 0;
  // Absent until made, like the lists in WorkChart, but there is no helper to append here: the
  // caller has to create the list before adding the first worker.
  Refs<Worker> Workers;

  static constexpr auto kFields =
      std::make_tuple(Field<&WorkGroup::NO>("NO", "no", 0).Comment("group identity"),
                      Field<&WorkGroup::Name>("Name", "name", 1).Comment("name"),
                      Field<&WorkGroup::Status>("Status", "status", 2).Comment("status"),
                      Field<&WorkGroup::Workers>("Workers", "workers", 3).Comment("members"));
};

// Points to its chart through the code in CNO and does not hold the WorkChart, so whoever handles
// the intent has to find the chart by that code.
struct WorkIntent {
  static constexpr std::string_view kTypeName = "types.WorkIntent";
  std::string BNO;
  std::string CNO;
  StringMap Context;
  std::shared_ptr<Worker> Applier;

  static constexpr auto kFields =
      std::make_tuple(Field<&WorkIntent::BNO>("BNO", "bno", 0).Comment("business code"),
                      Field<&WorkIntent::CNO>("CNO", "cno", 1).Comment("chart code"),
                      Field<&WorkIntent::Context>("Context", "context", 2).Comment("workflow context values"),
                      Field<&WorkIntent::Applier>("Applier", "applier", 3).Comment("applicant"));
};

// Operating-system charts: no serial keys, so the field names serve as keys.

struct OSCharts {
  static constexpr std::string_view kTypeName = "types.OSCharts";
  std::string ReleaseName;
  std::string RepoName;
  std::string ChartName;
  std::string K8sNamespace;
  StringMap ChartArgs;
  Bytes Cfs;
  std::string ChartType;
  std::string UniqueName;
  Bytes KubeConfig;

  // Each entry passes a name and neither key nor number. ReleaseName is thus written under
  // ReleaseName, not release_name, and here the name string itself is part of the shared form:
  // correcting its spelling or case would change the key.
  static constexpr auto kFields = std::make_tuple(
      Field<&OSCharts::ReleaseName>("ReleaseName").Flags(kNoKeys),
      Field<&OSCharts::RepoName>("RepoName").Flags(kNoKeys),
      Field<&OSCharts::ChartName>("ChartName").Flags(kNoKeys),
      Field<&OSCharts::K8sNamespace>("K8sNamespace").Flags(kNoKeys),
      Field<&OSCharts::ChartArgs>("ChartArgs").Flags(kNoKeys), Field<&OSCharts::Cfs>("Cfs").Flags(kNoKeys),
      Field<&OSCharts::ChartType>("ChartType").Flags(kNoKeys),
      Field<&OSCharts::UniqueName>("UniqueName").Flags(kNoKeys),
      Field<&OSCharts::KubeConfig>("KubeConfig").Flags(kNoKeys));
};

// TCP packets. TCPHeader is an integer packet flag without named values; codecs write it as its
// number.

struct TCPHeader {
  static constexpr std::string_view kTypeName = "types.TCPHeader";
  int64_t Value = 0;
  // Takes the place of kFields and names the member that stands for the whole object. With Value
  // at 3, the flag is written as 3 and not as a record with a field called Value.
  static constexpr auto kValue = &TCPHeader::Value;
  // Compares Value, the one non-static member. A member added later would join the comparison
  // without a change here.
  bool operator==(const TCPHeader&) const = default;
};

struct TCPPayload {
  static constexpr std::string_view kTypeName = "types.TCPPayload";
  int64_t Idx = 0;
  TCPHeader Flag;
  Bytes Body;

  // Numbers 1 to 3 are used up here and TCPPacket goes on at 4. A fourth payload field cannot
  // simply take 4, because it would meet Bucket in the packet.
  static constexpr auto kFields =
      std::make_tuple(Field<&TCPPayload::Idx>("Idx", "idx", 1).Comment("packet index"),
                      Field<&TCPPayload::Flag>("Flag", "flag", 2).Comment("packet flag"),
                      Field<&TCPPayload::Body>("Body", "body", 3).Comment("packet body"));
};

struct TCPPacket {
  static constexpr std::string_view kTypeName = "types.TCPPacket";
  // The type is written with its namespace because the member has the same name; unqualified, the
  // name would mean the type first and the member afterwards within one class. In C++ code the
  // inner fields are reached through the member, as in packet.TCPPayload.Idx.
  types::TCPPayload TCPPayload;
  std::string Bucket;
  std::string Src;
  std::string Ref;
  std::string Dst;
  std::string Sni;
  std::string Addr;

  // The embedded entry has no key or number of its own, since the payload's fields bring theirs.
  // The packet's own fields take 4 to 9, so the payload and the rest together fill 1 to 9 without
  // a clash.
  static constexpr auto kFields =
      std::make_tuple(Field<&TCPPacket::TCPPayload>("TCPPayload")
                          .Flags(kEmbedded)
                          .Comment("the packet's index, flag and body"),
                      Field<&TCPPacket::Bucket>("Bucket", "bucket", 4).Comment("bucket"),
                      Field<&TCPPacket::Src>("Src", "src", 5).Comment("source"),
                      Field<&TCPPacket::Ref>("Ref", "ref", 6).Comment("reference"),
                      Field<&TCPPacket::Dst>("Dst", "dst", 7).Comment("destination"),
                      Field<&TCPPacket::Sni>("Sni", "sni", 8).Comment("TLS server name"),
                      Field<&TCPPacket::Addr>("Addr", "addr", 9).Comment("network address"));
};

// Network probes: JSON keys only.

struct ProbeNode {
  static constexpr std::string_view kTypeName = "types.ProbeNode";
  std::string Name;
  // Values may be of differing types, unlike the string members around it, so a reader has to find
  // out what a value holds before using it.
  AnyMap Info;

  static constexpr auto kFields = std::make_tuple(
      Field<&ProbeNode::Name>("Name", "name").Flags(kJsonOnly).Comment("name"),
      Field<&ProbeNode::Info>("Info", "info").Flags(kJsonOnly).Comment("information by name"));
};

struct ProbeEdge {
  static constexpr std::string_view kTypeName = "types.ProbeEdge";
  std::string Src;
  std::string Dst;
  std::string Status;

  static constexpr auto kFields =
      std::make_tuple(Field<&ProbeEdge::Src>("Src", "src").Flags(kJsonOnly).Comment("source"),
                      Field<&ProbeEdge::Dst>("Dst", "dst").Flags(kJsonOnly).Comment("destination"),
                      Field<&ProbeEdge::Status>("Status", "status").Flags(kJsonOnly).Comment("status"));
};

struct ProbeResponse {
  static constexpr std::string_view kTypeName = "types.ProbeResponse";
  std::string Traceid;
  // Nodes and Edges are optional lists of shared pointers like those in WorkChart: check that the
  // list is present, then that the element is not null.
  Refs<ProbeNode> Nodes;
  Refs<ProbeEdge> Edges;

  // The key is traceid, all in lower case. The key-exchange records are JSON-only too but write
  // sessionId in camel case, so the spelling cannot be derived from the flag.
  static constexpr auto kFields = std::make_tuple(
      Field<&ProbeResponse::Traceid>("Traceid", "traceid").Flags(kJsonOnly).Comment("trace identifier"),
      Field<&ProbeResponse::Nodes>("Nodes", "nodes").Flags(kJsonOnly).Comment("nodes"),
      Field<&ProbeResponse::Edges>("Edges", "edges").Flags(kJsonOnly).Comment("edges"));
};

// Re-encryption: records without fields.

struct ReCryptKey {
  static constexpr std::string_view kTypeName = "types.ReCryptKey";
  // The empty tuple still has to be declared, so that the type offers the same two static members
  // as the other records. For a record with no fields, IsZeroValue in payload_codec.cc has nothing
  // to loop over and returns true.
  static constexpr auto kFields = std::make_tuple();
};

// Has the same empty field list as ReCryptKey, so the type name is all that separates the two.
struct ReCryptObject {
  static constexpr std::string_view kTypeName = "types.ReCryptObject";
  static constexpr auto kFields = std::make_tuple();
};

// Distributed transactions, numbered from 1.

struct DtxDefinition {
  static constexpr std::string_view kTypeName = "types.DtxDefinition";
  std::string XID;
  types::Duration Timeout;
  std::string Schema;
  int64_t Flags = 0;

  // Starts at 1, so 0 belongs to no field here; code that takes 0 for the first field, as it is in
  // the workflow records, would miss XID.
  static constexpr auto kFields =
      std::make_tuple(Field<&DtxDefinition::XID>("XID", "xid", 1).Comment("transaction identifier"),
                      Field<&DtxDefinition::Timeout>("Timeout", "timeout", 2).Comment("time-out"),
                      Field<&DtxDefinition::Schema>("Schema", "schema", 3).Comment("schema"),
                      Field<&DtxDefinition::Flags>("Flags", "flags", 4).Comment("flags"));
};

struct DtxBranch {
  static constexpr std::string_view kTypeName = "types.DtxBranch";
  std::string XID;
  std::string Schema;
  std::string Grammar;
  std::string Expr;
  // Three states: absent, present but empty, and filled. The first two differ: IsZeroValue counts
  // an absent optional as zero, but a present one as not zero even without elements. Test for
  // presence before reading.
  std::optional<macro::MapAny> Args;
  int64_t Flags = 0;

  // XID is 1 as in DtxDefinition, but the other shared names move: Schema is 2 here and 3 there,
  // Flags 6 here and 4 there. Do not carry numbers over from one record to the other.
  static constexpr auto kFields =
      std::make_tuple(Field<&DtxBranch::XID>("XID", "xid", 1).Comment("transaction identifier"),
                      Field<&DtxBranch::Schema>("Schema", "schema", 2).Comment("schema"),
                      Field<&DtxBranch::Grammar>("Grammar", "grammar", 3).Comment("grammar"),
                      Field<&DtxBranch::Expr>("Expr", "expr", 4).Comment("expression"),
                      Field<&DtxBranch::Args>("Args", "args", 5).Comment("arguments by name"),
                      Field<&DtxBranch::Flags>("Flags", "flags", 6).Comment("flags"));
};

// Development operations.

struct DistributeOption {
  static constexpr std::string_view kTypeName = "types.DistributeOption";
  std::string Set;
  std::string Lang;
  std::string Addr;

  // Lang has number 5 here and in TransformOption, but Set is 0 here and 10 there, so the two
  // option records are not interchangeable by number.
  static constexpr auto kFields = std::make_tuple(Field<&DistributeOption::Set>("Set", "set", 0),
                                                  Field<&DistributeOption::Lang>("Lang", "lang", 5),
                                                  Field<&DistributeOption::Addr>("Addr", "addr", 10));
};

struct TransformOption {
  static constexpr std::string_view kTypeName = "types.TransformOption";
  std::string Schema;
  std::string Lang;
  std::string Set;
  std::string Version;
  std::string Describe;
  std::string MeshVersion;

  // Version and MeshVersion are separate strings at 15 and 25, with the keys version and
  // mesh_version; setting one leaves the other empty.
  static constexpr auto kFields = std::make_tuple(
      Field<&TransformOption::Schema>("Schema", "schema", 0),
      Field<&TransformOption::Lang>("Lang", "lang", 5), Field<&TransformOption::Set>("Set", "set", 10),
      Field<&TransformOption::Version>("Version", "version", 15),
      Field<&TransformOption::Describe>("Describe", "describe", 20),
      Field<&TransformOption::MeshVersion>("MeshVersion", "mesh_version", 25).Comment("mesh version"));
};

}  // namespace mesh::types
