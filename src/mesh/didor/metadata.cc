// Call headers: tolerant lookups, canonical writes and the writing of a call context.
#include "mesh/didor/metadata.h"

#include <algorithm>

#include "mesh/cause/format.h"
#include "mesh/cause/strings.h"
#include "mesh/log/log.h"
#include "mesh/tool/settings.h"
#include "mesh/types/time.h"
#include "mesh/types/urn.h"

namespace mesh::didor {

namespace {

bool HeaderByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string Replace(std::string_view s, char from, char to) {
  std::string out(s);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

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

const std::string* NonEmptyValue(const Attachments& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && !it->second.empty() ? &it->second : nullptr;
}

const std::vector<std::string>* NonEmptyList(const Headers& h, const std::string& key) {
  auto it = h.find(key);
  return it != h.end() && !it->second.empty() ? &it->second : nullptr;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!HeaderByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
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
  const std::string keys[] = {std::string(name_), CanonicalHeaderKey(name_), Replace(name_, '-', '_'),
                              Replace(name_, '_', '-')};
  for (const std::string& key : keys) {
    if (const std::string* v = NonEmptyValue(*attachments, key)) return *v;
  }
  for (const auto& [key, value] : *attachments) {
    if (WalkMatch(key, name_)) return value;
  }
  return "";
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
  const std::string keys[] = {std::string(name_), CanonicalHeaderKey(name_), Replace(name_, '_', '-'),
                              Replace(name_, '-', '_')};
  const std::vector<std::string>* found = nullptr;
  for (const std::string& key : keys) {
    if ((found = NonEmptyList(*headers, key))) break;
  }
  if (found == nullptr) {
    for (const auto& [key, values] : *headers) {
      if (!values.empty() && WalkMatch(key, name_)) {
        found = &values;
        break;
      }
    }
  }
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
