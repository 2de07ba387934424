// The call context on the gRPC wire.
#include "mesh/grpc/metadata.h"

#include "mesh/cause/log_text.h"
#include "mesh/mpc/context.h"

namespace mesh::grpc {
namespace {

bool Printable(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

cause::Error CheckMetadata(std::string_view name, std::string_view value) {
  if (name.empty()) return cause::ValidateErrorf("Metadata name cant be empty.");
  for (unsigned char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.'))
      return cause::ValidateErrorf("Metadata name %s cant be sent over grpc.", cause::LogText(name));
  }
  if (name.starts_with("grpc-") || name == "content-type" || name == "te" || name == "host")
    return cause::ValidateErrorf("Metadata name %s is reserved by grpc.", cause::LogText(name));
  if (!name.ends_with("-bin") && !Printable(value))
    return cause::ValidateErrorf("Metadata %s value %s cant be sent over grpc.", cause::LogText(name),
                                 cause::LogText(value));
  return {};
}

cause::Error CheckAuthority(std::string_view authority) {
  if (!Printable(authority))
    return cause::ValidateErrorf("Authority %s cant be sent over grpc.", cause::LogText(authority));
  return {};
}

cause::Result<Pairs> ClientMetadata(const macro::ContextPtr& ctx) {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  didor::Headers headers;
  didor::SetMetadata(call, &headers);
  Pairs pairs;
  macro::Any extra = call->GetAttribute(mpc::HeaderKey);
  if (const auto* map = extra.As<std::map<std::string, std::string>>()) {
    for (const auto& [name, value] : *map) pairs.emplace_back(Lower(name), value);
  }
  for (const auto& [name, values] : headers) {
    if (!values.empty()) pairs.emplace_back(Lower(name), values.front());
  }
  for (const auto& [name, value] : pairs) {
    if (cause::Error err = CheckMetadata(name, value)) return {{}, err};
  }
  return {std::move(pairs), {}};
}

std::shared_ptr<didor::Context> ServerContext(const macro::ContextPtr& ctx, const didor::Headers* headers) {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  if (!call->GetUrn().empty() || !headers) return call;
  mpc::MeshContext record(nullptr);
  for (const auto& [name, values] : *headers) {
    if (values.empty()) continue;
    std::string value = values.front();
    for (const std::string& v : values) {
      if (!v.empty()) {
        value = v;
        break;
      }
    }
    record.Attachments[Lower(name)] = std::move(value);
  }
  record.URN = didor::MeshUrn.GetHeader(headers);
  if (record.URN.empty()) {
    if (auto it = headers->find(":authority"); it != headers->end()) {
      for (const std::string& v : it->second) {
        if (!v.empty()) {
          record.URN = v;
          break;
        }
      }
    }
  }
  record.TraceId = didor::MeshTraceId.GetHeader(headers);
  record.SpanId = didor::MeshSpanId.GetHeader(headers);
  call->RewriteContext(record);
  return call;
}

}  // namespace mesh::grpc
