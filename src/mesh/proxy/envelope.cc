// The generic operations of the parameters envelopes.
#include "mesh/proxy/envelope.h"

namespace mesh::proxy::internal {

std::vector<Any> Arguments(const macro::Type& envelope, const void* record) {
  std::vector<Any> out;
  out.reserve(envelope.fields.size() - 1);
  for (size_t i = 1; i < envelope.fields.size(); ++i) {
    const macro::FieldInfo& f = envelope.fields[i];
    const macro::Type* type = f.type();
    if (type->kind == macro::Kind::kAny) {
      // A field of any value gives the value held, unchanged: an untyped null when none is.
      out.push_back(*static_cast<const Any*>(f.Get(record)));
      continue;
    }
    Any element = Any::Zero(type);
    type->copy(element.MutablePtr(), f.Get(record));
    out.push_back(std::move(element));
  }
  return out;
}

void SetArguments(const macro::Type& envelope, void* record, const std::vector<Any>& args) {
  for (size_t i = 1; i < envelope.fields.size() && i - 1 < args.size(); ++i) {
    const macro::FieldInfo& f = envelope.fields[i];
    const Any& element = args[i - 1];
    if (!element.HasValue()) continue;
    if (f.type()->kind == macro::Kind::kAny) {
      // A field of any value takes the element whatever its type.
      *static_cast<Any*>(f.Get(record)) = element;
    } else if (element.type() == f.type()) {
      f.type()->copy(f.Get(record), element.Ptr());
    }
  }
}

}  // namespace mesh::proxy::internal
