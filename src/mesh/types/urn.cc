// The address of a service: the URN, its fixed-width flag, and the node and institution identifiers.
#include "mesh/types/urn.h"

#include <algorithm>
#include <optional>

#include "mesh/cause/log_text.h"
#include "mesh/cause/strings.h"
#include "mesh/dsa/kept.h"
#include "mesh/log/log.h"
#include "mesh/tool/settings.h"

namespace mesh::types {

std::string MeshDomain() { return cause::Lower(tool::MeshDomain()); }

namespace {

// Appends value without its "." characters, brought to exactly width characters as Padding does.
void AppendPadding(std::string& out, std::string_view value, size_t width) {
  const size_t kept = std::min<size_t>(value.size() - std::count(value.begin(), value.end(), '.'), width);
  out.append(width - kept, '0');
  size_t taken = 0;
  for (char c : value) {
    if (taken == kept) break;
    if (c == '.') continue;
    out.push_back(c);
    ++taken;
  }
}

// Appends the first parts pieces of value, each brought to width, as PaddingChain does.
void AppendPaddingChain(std::string& out, std::string_view value, size_t width, size_t parts) {
  std::optional<std::string_view> rest = value;  // empty once every piece is taken
  for (size_t i = 0; i < parts; ++i) {
    std::string_view piece;
    if (rest) {
      const size_t dot = rest->find('.');
      piece = rest->substr(0, dot);
      rest = dot == std::string_view::npos ? std::nullopt : std::optional(rest->substr(dot + 1));
    }
    AppendPadding(out, piece, width);
  }
}

// Appends text with ASCII letters in lower case.
void AppendLower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(cause::LowerChar(c));
}

// Whether the segments of a dotted text are its pieces between the "." characters: it holds no
// placeholder ("${"), which alone can join pieces into one segment.
bool PlainDotted(std::string_view text) { return text.find("${") == std::string_view::npos; }

// Appends the pieces of a plain dotted text (PlainDotted) last first, each followed by ".".
void AppendPiecesReversed(std::string& out, std::string_view text) {
  size_t end = text.size();
  for (;;) {
    const size_t dot = end == 0 ? std::string_view::npos : text.rfind('.', end - 1);
    const size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    out.append(text.substr(begin, end - begin));
    out += '.';
    if (dot == std::string_view::npos) return;
    end = dot;
  }
}

}  // namespace

std::string URNFlag::Padding(std::string_view value, size_t width) {
  std::string out;
  AppendPadding(out, value, width);
  return out;
}

std::string URNFlag::PaddingChain(std::string_view value, size_t width, size_t parts) {
  std::string out;
  out.reserve(width * parts);
  AppendPaddingChain(out, value, width, parts);
  return out;
}

std::string URNFlag::String() const {
  std::string out;
  out.reserve(37);
  AppendTo(out);
  return out;
}

void URNFlag::AppendTo(std::string& out) const {
  AppendPadding(out, V, 2);
  AppendPadding(out, Proto, 2);
  AppendPadding(out, Codec, 2);
  AppendPaddingChain(out, Version, 2, 3);
  AppendPadding(out, Zone, 2);
  AppendPadding(out, Cluster, 2);
  AppendPadding(out, Cell, 2);
  AppendPadding(out, Group, 2);
  AppendPaddingChain(out, Address, 3, 4);
  AppendPadding(out, Port, 5);
}

std::vector<std::string> AsArray(std::string_view name) {
  std::vector<std::string> segments;
  std::string pending;
  bool has_pending = false;
  for (std::string_view piece : cause::Split(name, '.')) {
    if (piece.starts_with("${")) {
      pending.append(piece);
      pending.push_back('.');
      has_pending = true;
      continue;
    }
    if (piece.empty() || piece.find('}') == piece.size() - 1) {
      pending.append(piece);
      segments.push_back(std::move(pending));
      pending.clear();
      has_pending = false;
      continue;
    }
    segments.emplace_back(piece);
  }
  if (has_pending) {
    pending.pop_back();  // the "." that waited for a next piece
    segments.push_back(std::move(pending));
  }
  return segments;
}

std::string URN::String() const {
  // A call writes the text of the URN it read more than once: each thread keeps its last URN with
  // its own domain and that text, which then depends on nothing else.
  struct Written {
    URN urn;
    std::string text;
  };
  Written* last = dsa::ThreadKept<Written>();
  if (last && !Domain.empty() && !last->text.empty() && last->urn == *this) return last->text;
  // The segments of the name, last first, then the flag, the node and the domain, joined by ".".
  const std::string mesh_domain = Domain.empty() ? MeshDomain() : std::string();  // lower case already
  std::string out;
  out.reserve(Name.size() + 40 + NodeId.size() + Domain.size() + mesh_domain.size());
  if (PlainDotted(Name)) {
    AppendPiecesReversed(out, Name);
  } else {
    const std::vector<std::string> segments = AsArray(Name);
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      out += *it;
      out += '.';
    }
  }
  Flag.AppendTo(out);
  out += '.';
  AppendLower(out, NodeId);
  out += '.';
  if (Domain.empty()) {
    out += mesh_domain;
  } else {
    AppendLower(out, Domain);
    if (last) {
      last->urn = *this;
      last->text = out;
    }
  }
  return out;
}

std::string Reduce(std::string_view text, size_t width) {
  if (text.empty()) return std::string(width, '0');
  std::string out;
  out.reserve(2 * text.size());
  for (size_t i = 0; i < text.size(); i += width) {
    if (i > 0) out += '.';
    std::string_view chunk = text.substr(i, width);
    size_t first = chunk.find_first_not_of('0');
    out += first == std::string_view::npos ? std::string_view("0") : chunk.substr(first);
  }
  return out;
}

namespace {

// The name of a URN text cut into its segments: the segments before the flag, last first; the
// whole text when there are fewer than five.
std::string NameOf(const std::vector<std::string>& names, std::string_view text) {
  const size_t n = names.size();
  if (n < 5) return std::string(text);
  std::vector<std::string> name(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n - 4));
  std::reverse(name.begin(), name.end());
  return cause::Join(name, ".");
}

// The places of the last four "." of a plain dotted text (PlainDotted), the last first; false when
// it has fewer, so fewer than five segments.
bool LastFourDots(std::string_view text, size_t (&dots)[4]) {
  size_t end = text.size();
  for (size_t& dot : dots) {
    dot = end == 0 ? std::string_view::npos : text.rfind('.', end - 1);
    if (dot == std::string_view::npos) return false;
    end = dot;
  }
  return true;
}

// The name of a plain dotted text whose last four "." are at dots: the pieces before the flag,
// last first.
std::string PlainNameOf(std::string_view text, const size_t (&dots)[4]) {
  std::string name;
  name.reserve(dots[3] + 1);
  AppendPiecesReversed(name, text.substr(0, dots[3]));
  name.pop_back();  // the "." after the last piece
  return name;
}

// The characters of text that begin at pos, at most width of them; empty past the end.
std::string_view Take(std::string_view text, size_t pos, size_t width) {
  return pos >= text.size() ? std::string_view() : text.substr(pos, width);
}

}  // namespace

URNFlag FromURNFlag(const macro::ContextPtr& ctx, std::string_view text) {
  URNFlag flag;
  if (text.empty()) {
    log::Error(ctx, "Unresolved Flag %s", cause::LogText(text));
    return flag;
  }
  flag.V = Take(text, 0, 2);
  flag.Proto = Take(text, 2, 2);
  flag.Codec = Take(text, 4, 2);
  flag.Version = Reduce(Take(text, 6, 6), 2);
  flag.Zone = Take(text, 12, 2);
  flag.Cluster = Take(text, 14, 2);
  flag.Cell = Take(text, 16, 2);
  flag.Group = Take(text, 18, 2);
  flag.Address = Reduce(Take(text, 20, 12), 3);
  flag.Port = Reduce(Take(text, 32, 5), 5);
  return flag;
}

namespace {

// FromURN without the kept readings.
URN ParseURN(const macro::ContextPtr& ctx, std::string_view text) {
  URN urn;
  if (text.empty()) {
    log::Warn(ctx, "Unresolved urn %s", cause::LogText(text));
    return urn;
  }
  if (PlainDotted(text)) {
    size_t dots[4];
    if (!LastFourDots(text, dots)) {
      urn.Name = text;
      log::Warn(ctx, "Unresolved urn %s", cause::LogText(text));
      return urn;
    }
    urn.Name = PlainNameOf(text, dots);
    urn.Domain = text.substr(dots[1] + 1);
    urn.NodeId = text.substr(dots[2] + 1, dots[1] - dots[2] - 1);
    urn.Flag = FromURNFlag(ctx, text.substr(dots[3] + 1, dots[2] - dots[3] - 1));
    return urn;
  }
  std::vector<std::string> names = AsArray(text);
  const size_t n = names.size();
  urn.Name = NameOf(names, text);
  if (n < 5) {
    log::Warn(ctx, "Unresolved urn %s", cause::LogText(text));
    return urn;
  }
  urn.Domain = names[n - 2] + "." + names[n - 1];
  urn.NodeId = names[n - 3];
  urn.Flag = FromURNFlag(ctx, names[n - 4]);
  return urn;
}

}  // namespace

URN FromURN(const macro::ContextPtr& ctx, std::string_view text) {
  // A call reads its URN text more than once: each thread keeps the last text that it read without
  // a line to the log, with what it read. A text that writes a line is read afresh each time, so
  // that each reading writes its line.
  struct Read {
    std::string text;
    URN urn;
  };
  Read* last = dsa::ThreadKept<Read>();
  if (last && !last->text.empty() && last->text == text) return last->urn;
  URN urn = ParseURN(ctx, text);
  if (last && urn.Flag != URNFlag{}) {  // a flag read from a text, so no line written
    last->text = text;
    last->urn = urn;
  }
  return urn;
}

std::string NameOfURN(std::string_view text) {
  if (PlainDotted(text)) {
    size_t dots[4];
    return LastFourDots(text, dots) ? PlainNameOf(text, dots) : std::string(text);
  }
  return NameOf(AsArray(text), text);
}

bool ReadURN(std::string_view text, URN* out) {
  if (text.empty()) return false;
  if (PlainDotted(text)) {
    size_t dots[4];
    if (!LastFourDots(text, dots) || dots[2] - dots[3] == 1) return false;
  } else {
    const std::vector<std::string> names = AsArray(text);
    if (names.size() < 5 || names[names.size() - 4].empty()) return false;
  }
  *out = FromURN(nullptr, text);
  return true;
}

URN AnyURN(const macro::ContextPtr& ctx, std::string_view node_id, std::string_view name) {
  URN urn;
  urn.Domain = MeshDomain();
  urn.NodeId = node_id;
  urn.Flag = FromURNFlag(ctx, "0001000000000000000000000000000000000");
  urn.Name = name;
  return urn;
}

std::string NodeID::String() const { return QV + Supplementary + Kind + SEQ + Version; }

cause::Result<NodeID> FromNodeID(std::string_view text) {
  if (text.size() < 15) return {{}, cause::Errorf("NodeID %s is illegal.", text)};
  auto part = [text](size_t at, size_t n) { return std::string(text.substr(at, n)); };
  return {NodeID{part(0, 2), part(2, 5), part(7, 1), part(8, 6), part(14, 1)}, {}};
}

cause::Result<InstitutionID> FromInstID(std::string_view text) {
  if (text.size() < 18) return {{}, cause::Errorf("InstID %s is illegal.", text)};
  auto part = [text](size_t at, size_t n) { return std::string(text.substr(at, n)); };
  return {InstitutionID{part(0, 2), part(2, 2), part(4, 6), part(10, 6), part(16, 1), part(17, 1)}, {}};
}

std::string NodeSEQ(std::string_view id) {
  if (id.size() == 15) return std::string(id.substr(8, 6));
  if (id.size() == 18) return std::string(id.substr(4, 6));
  return std::string(id);
}

bool URN::IsInstitutional(std::string_view id) { return cause::Lower(id.substr(0, 2)) == "jg"; }

std::string URN::ID(const macro::ContextPtr&) const { return NodeSEQ(NodeId); }

bool URN::MatchNode(const macro::ContextPtr& ctx, std::string_view node_id) const {
  if (!IsInstitutional(NodeId)) return cause::EqualFold(NodeId, node_id);
  auto inst = FromInstID(NodeId);
  if (inst.err) {
    log::Error(ctx, "%s is not standard identity", cause::LogText(String()));
    return false;
  }
  auto node = FromNodeID(node_id);
  if (node.err) return false;
  return node.value.SEQ == inst.value.NodeSEQ;
}

bool URN::MatchInst(const macro::ContextPtr& ctx, std::string_view inst_id) const {
  auto given = FromInstID(inst_id);
  if (given.err) {
    log::Error(ctx, "%s is not standard identity", cause::LogText(String()));
    return false;
  }
  if (IsInstitutional(NodeId)) {
    auto mine = FromInstID(NodeId);
    return !mine.err && mine.value.NodeSEQ == given.value.NodeSEQ;
  }
  auto node = FromNodeID(NodeId);
  return !node.err && node.value.SEQ == given.value.NodeSEQ;
}

bool URN::MatchPDC(const macro::ContextPtr& ctx, const URN& other) const {
  return IsInstitutional(other.NodeId) ? MatchInst(ctx, other.NodeId) : MatchNode(ctx, other.NodeId);
}

bool URN::Match(const macro::ContextPtr& ctx, const URN& other) const {
  return MatchPDC(ctx, other) && Name == other.Name;
}

}  // namespace mesh::types
