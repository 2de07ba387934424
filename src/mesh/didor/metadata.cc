// Call headers: tolerant lookups, canonical writes and the writing of a call context.
#include "mesh/didor/metadata.h"

#include <array>

#include "mesh/cause/format.h"
#include "mesh/cause/strings.h"
#include "mesh/log/log.h"
#include "mesh/tool/settings.h"
#include "mesh/types/time.h"
#include "mesh/types/urn.h"

namespace mesh::didor {

namespace {

// The bytes that a header name may hold, one flag a byte.
constexpr std::array<bool, 256> kHeaderBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}();

bool HeaderByte(unsigned char c) { return kHeaderBytes[c]; }

// Whether a key found by walking the map stands for name: the key in lower case, or with "_" as
// "-" and in lower case, equals the name as given.
// Compared byte by byte, both forms at once, so that a lookup makes no text.
bool WalkMatch(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  bool lower = true;
  bool dashed = true;
  for (size_t i = 0; i < key.size() && (lower || dashed); ++i) {
    const char c = cause::LowerChar(key[i]);
    lower = lower && c == name[i];
    dashed = dashed && (c == '_' ? '-' : c) == name[i];
  }
  return lower || dashed;
}

// Whether key may stand for name in any way a lookup takes: equal but for the case of letters and
// for "-" and "_" in place of each other (what every form and every walk match differ by at most).
bool Related(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char k = cause::LowerChar(key[i]);
    const char n = cause::LowerChar(name[i]);
    if (k != n && !((k == '-' || k == '_') && (n == '-' || n == '_'))) return false;
  }
  return true;
}

// Which of the exact key forms of a lookup a key is, by the order in which they are tried: 0 the
// name, 1 its canonical form, 2 and 3 the name with one of "-" and "_" written as the other
// (first_to and its opposite); 4 for none. Every form has the name's length.
int FormRank(std::string_view key, std::string_view name, char first_from, char first_to) {
  if (key.size() != name.size()) return 4;
  bool same = true, first = true, second = true;
  bool canonical = true;  // also false once the name holds a byte that no header name may
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!same && !first && !second && !canonical) return 4;
    const char n = name[i];
    const char k = key[i];
    same = same && k == n;
    first = first && k == (n == first_from ? first_to : n);
    second = second && k == (n == first_to ? first_from : n);
    if (canonical) {
      char c = n;
      if (!HeaderByte(static_cast<unsigned char>(n))) {
        canonical = false;  // left as it is: the same text as the name
      } else if (upper && c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (!upper && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      canonical = canonical && k == c;
      upper = c == '-';
    }
  }
  return same ? 0 : canonical ? 1 : first ? 2 : second ? 3 : 4;
}

// The value of the lookups of name in one walk of the map: the entry under the first exact form
// (FormRank) whose value is usable, else the first entry (in map order) that WalkMatch takes and
// whose value walkable allows; null when none.
template <class Map, class Usable, class Walkable>
const typename Map::mapped_type* Lookup(const Map& m, std::string_view name, char first_from, char first_to,
                                        Usable usable, Walkable walkable) {
  // The name itself, then its canonical form, are found without a walk: the name is the one key
  // of rank 0, and with no usable key of rank 0 the canonical form is the one key of rank 1, which
  // no other key outranks.
  std::string form(name);
  if (auto it = m.find(form); it != m.end() && usable(it->second)) return &it->second;
  form = CanonicalHeaderKey(name);
  if (form != name) {
    if (auto it = m.find(form); it != m.end() && usable(it->second)) return &it->second;
  }
  const typename Map::mapped_type* best = nullptr;
  int best_rank = 4;
  const typename Map::mapped_type* walked = nullptr;
  for (const auto& [key, value] : m) {
    if (!Related(key, name)) continue;
    if (usable(value)) {
      const int rank = FormRank(key, name, first_from, first_to);
      if (rank == 0) return &value;
      if (rank < best_rank) {
        best_rank = rank;
        best = &value;
      }
    }
    if (walked == nullptr && walkable(value) && WalkMatch(key, name)) walked = &value;
  }
  return best ? best : walked;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!HeaderByte(static_cast<unsigned char>(c))) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string Metadata::Get(const Attachments* attachments) const {
  if (attachments == nullptr) return "";
  const auto non_empty = [](const std::string& v) { return !v.empty(); };
  const std::string* v =
      Lookup(*attachments, name_, '-', '_', non_empty, [](const std::string&) { return true; });
  return v ? *v : std::string();
}

void Metadata::Set(Attachments* attachments, std::string_view value) const {
  if (attachments == nullptr || value.empty()) return;
  std::string canonical = CanonicalHeaderKey(name_);
  auto it = attachments->find(canonical);
  if (it != attachments->end()) {
    it->second = value;
  } else {
    (*attachments)[std::string(name_)] = value;
  }
}

std::string Metadata::GetHeader(const Headers* headers) const {
  if (headers == nullptr) return "";
  const auto non_empty = [](const std::vector<std::string>& values) { return !values.empty(); };
  const std::vector<std::string>* found = Lookup(*headers, name_, '_', '-', non_empty, non_empty);
  if (found == nullptr) return "";
  for (const std::string& v : *found) {
    if (!v.empty()) return v;
  }
  return "";
}

void Metadata::DelHeader(Headers* headers) const {
  if (headers == nullptr) return;
  headers->erase(CanonicalHeaderKey(name_));
  headers->erase(std::string(name_));
}

void Metadata::SetHeader(Headers* headers, std::string_view value) const {
  if (headers == nullptr || value.empty()) return;
  DelHeader(headers);
  (*headers)[CanonicalHeaderKey(name_)] = {std::string(value)};
}

void SetMetadata(const macro::ContextPtr& context, Headers* headers) {
  std::shared_ptr<Context> ctx = CallContext(context);
  if (!ctx) return;
  const Attachments* attachments = &ctx->GetAttachments();
  auto attachment = [&](const Metadata& m) { return m.Get(attachments); };
  std::shared_ptr<types::Location> consumer = ctx->GetConsumer(context);
  std::string target_node = types::FromURN(context, ctx->GetUrn()).NodeId;
  if (target_node.empty()) target_node = attachment(MeshTargetNodeId);

  MeshTraceId.SetHeader(headers, ctx->GetTraceId());
  MeshSpanId.SetHeader(headers, ctx->GetSpanId());
  MeshSourceInstId.SetHeader(headers, consumer ? consumer->Principal.InstId : "");
  MeshSourceNodeId.SetHeader(headers, consumer ? consumer->Principal.NodeId : "");
  MeshIncomingHost.SetHeader(headers, cause::Sprintf("%s@%s", tool::Name(), tool::Runtime().String()));
  MeshOutgoingHost.SetHeader(headers, attachment(MeshIncomingHost));
  MeshIncomingProxy.SetHeader(headers, attachment(MeshIncomingProxy));
  MeshOutgoingProxy.SetHeader(headers, attachment(MeshOutgoingProxy));
  MeshUrn.SetHeader(headers, ctx->GetUrn());
  MeshSubset.SetHeader(headers, attachment(MeshSubset));
  MeshGroup.SetHeader(headers, attachment(MeshGroup));
  MeshPath.SetHeader(headers, attachment(MeshPath));
  MeshVersion.SetHeader(headers, attachment(MeshVersion));
  MeshTimestamp.SetHeader(headers, cause::Sprintf("%d", ctx->GetTimestamp()));
  MeshRunMode.SetHeader(headers, cause::Sprintf("%d", ctx->GetRunMode()));
  MeshProto.SetHeader(headers, attachment(MeshProto));
  MeshTechProviderCode.SetHeader(headers, attachment(MeshTechProviderCode));
  MeshToken.SetHeader(headers, attachment(MeshToken));
  MeshTargetNodeId.SetHeader(headers, target_node);
  MeshTargetInstId.SetHeader(headers, attachment(MeshTargetInstId));
  MeshSessionId.SetHeader(headers, attachment(MeshSessionId));
  MeshTopic.SetHeader(headers, attachment(MeshTopic));
  MeshTimeout.SetHeader(headers, attachment(MeshTimeout));
  MeshUri.SetHeader(headers, attachment(MeshUri));
}

int64_t FromString(std::string_view text) {
  auto n = types::ParseInt(text);
  if (n.err) {
    log::Error0("%s", n.err.Text());
    return Routine;
  }
  return n.value;
}

}  // namespace mesh::didor
