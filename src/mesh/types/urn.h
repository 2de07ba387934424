// The address of a service: the URN, its fixed-width flag, and the node and institution identifiers.
//
// A URN text is the dotted service name written segment by segment, last segment first (each
// placeholder such as "${mesh.name}" kept whole as one segment), then the 37-character flag, the
// node or institution identifier in lower case and the mesh domain, joined by ".":
//
//   put.registry.mesh.0001050106000000000012700000000107304.qv12345a0000421.mesh.internal
//
// Parsing never fails: a text that is not a URN becomes the name of an otherwise empty URN. The
// context arguments only feed the log lines.
//
// Thread-safe: every function works on its arguments alone and reads only the mesh domain
// setting. URN values are plain values owned by their holder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/macro/context.h"

namespace mesh::types {

// The mesh domain that ends every URN text, in lower case: two labels joined by ".". One value
// for the whole mesh (the deployment setting tool::MeshDomain).
std::string MeshDomain();

// The flag of a URN: ten fields, each written at a fixed place of a 37-character text.
//
//   field    positions  width  written by            read back by
//   V        0-1        2      Padding 2             as taken
//   Proto    2-3        2      Padding 2             as taken
//   Codec    4-5        2      Padding 2             as taken
//   Version  6-11       6      PaddingChain 2 x 3    Reduce 2
//   Zone     12-13      2      Padding 2             as taken
//   Cluster  14-15      2      Padding 2             as taken
//   Cell     16-17      2      Padding 2             as taken
//   Group    18-19      2      Padding 2             as taken
//   Address  20-31      12     PaddingChain 3 x 4    Reduce 3
//   Port     32-36      5      Padding 5             Reduce 5
struct URNFlag {
  std::string V;
  std::string Proto;    // protocol code, "01" for gRPC
  std::string Codec;    // codec code, "00" for JSON
  std::string Version;  // dotted, three parts ("1.6.0")
  std::string Zone;
  std::string Cluster;
  std::string Cell;
  std::string Group;
  std::string Address;  // dotted IPv4, four parts ("127.0.0.1")
  std::string Port;     // decimal ("7304")

  // The 37-character flag text.
  std::string String() const;
  // Appends the flag text to out.
  void AppendTo(std::string& out) const;

  // value without its "." characters, brought to exactly width characters: filled with "0" on
  // the left when shorter, cut to its first width characters when longer.
  static std::string Padding(std::string_view value, size_t width);
  // The first parts pieces of value (split at "."; missing pieces are empty), each brought to
  // width with Padding, concatenated.
  static std::string PaddingChain(std::string_view value, size_t width, size_t parts);

  bool operator==(const URNFlag&) const = default;
};

// The address of one service.
struct URN {
  std::string Domain;  // empty stands for the mesh domain
  std::string NodeId;  // a node (15 characters) or an institution (18 characters) identifier
  URNFlag Flag;
  std::string Name;  // the dotted service name; may hold "${mesh.name}" and "${mesh.uname}"

  // The URN text. Name and flag keep their case; NodeId and Domain are written in lower case.
  std::string String() const;
  // The node sequence of NodeId (see NodeSEQ).
  std::string ID(const macro::ContextPtr& ctx) const;
  // Whether this URN names the node (or, for an institution identifier here, the institution that
  // the node owns).
  bool MatchNode(const macro::ContextPtr& ctx, std::string_view node_id) const;
  // Whether this URN belongs to the institution: its node sequence is that of the institution's
  // owning node.
  bool MatchInst(const macro::ContextPtr& ctx, std::string_view inst_id) const;
  // MatchInst or MatchNode with the other URN's identifier, by its kind.
  bool MatchPDC(const macro::ContextPtr& ctx, const URN& other) const;
  // MatchPDC and equal names.
  bool Match(const macro::ContextPtr& ctx, const URN& other) const;

  // Whether the identifier is an institution identifier: it begins with "jg" in any case.
  static bool IsInstitutional(std::string_view id);

  bool operator==(const URN&) const = default;
};

// Parses a URN text. Fewer than five segments: logs "Unresolved urn %s" at warn level and gives a
// URN whose Name is the whole text and whose other fields (flag included) are empty.
URN FromURN(const macro::ContextPtr& ctx, std::string_view text);
// The Name that FromURN gives the text, without a word to the log.
std::string NameOfURN(std::string_view text);
// The URN that FromURN gives the text, without a word to the log: false (out untouched) when
// FromURN would write a line (the text gives no flag).
bool ReadURN(std::string_view text, URN* out);

// A URN with the mesh domain, the node identifier, the flag of "0001" and 33 "0", and the name.
URN AnyURN(const macro::ContextPtr& ctx, std::string_view node_id, std::string_view name);

// Parses a flag text by the positions of the flag's fields; short texts give short or empty
// fields. An empty text logs "Unresolved Flag %s" at error level and gives an empty flag.
URNFlag FromURNFlag(const macro::ContextPtr& ctx, std::string_view text);

// Cuts text into chunks of width characters, drops the leading "0" of each (a chunk of zeros
// becomes "0") and joins them with "."; an empty text gives width "0" characters.
std::string Reduce(std::string_view text, size_t width);

// The segments of a dotted service name; a placeholder that begins with "${" is held together up
// to the piece that ends with its "}". A placeholder that no piece closes ends the list as one
// segment (without the "." that would join it to a next piece).
std::vector<std::string> AsArray(std::string_view name);

// A node identifier of 15 characters: QV (0-1), Supplementary (2-6), Kind (7), SEQ (8-13) and
// Version (14).
struct NodeID {
  std::string QV;
  std::string Supplementary;
  std::string Kind;
  std::string SEQ;
  std::string Version;

  // The five fields concatenated.
  std::string String() const;
  bool operator==(const NodeID&) const = default;
};

// An institution identifier of 18 characters beginning "JG": JG (0-1), Kind (2-3), NodeSEQ (4-9,
// the sequence of the owning node), SEQ (10-15), Supplementary (16) and Version (17).
struct InstitutionID {
  std::string JG;
  std::string Kind;
  std::string NodeSEQ;
  std::string SEQ;
  std::string Supplementary;
  std::string Version;

  bool operator==(const InstitutionID&) const = default;
};

// A text shorter than 15 characters fails with "NodeID %s is illegal." (E0000000500); characters
// after the fifteenth are ignored.
cause::Result<NodeID> FromNodeID(std::string_view text);
// A text shorter than 18 characters fails with "InstID %s is illegal." (E0000000500).
cause::Result<InstitutionID> FromInstID(std::string_view text);
// The six-character node sequence of a 15- or 18-character identifier; any other id unchanged.
std::string NodeSEQ(std::string_view id);

}  // namespace mesh::types
