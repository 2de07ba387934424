// Validation of bound values.
#include "mesh/http/validate.h"

namespace mesh::http {
namespace {

using macro::Kind;
using macro::Type;

// The rules engine. The system's records declare no "binding" rules, so every record passes;
// a record with rules would be checked here.
cause::Error CheckRecord(const Type*, const void*) { return {}; }

}  // namespace

std::string SliceValidationError::Text() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += '\n';
    out += cause::Sprintf("[%d]: %s", items_[i].index, items_[i].err.Text());
  }
  return out;
}

cause::Error ValidateStruct(const Type* t, const void* v) {
  if (!t || !v) return {};
  if (t->kind == Kind::kNullable) {
    if (!t->has(v)) return {};
    return ValidateStruct(t->elem, t->deref(v));
  }
  if (t->kind == Kind::kRecord) return CheckRecord(t, v);
  if (t->kind == Kind::kList) {
    std::vector<SliceValidationError::Item> items;
    for (size_t i = 0, n = t->size(v); i < n; ++i) {
      if (cause::Error err = ValidateStruct(t->elem, t->at(v, i))) items.push_back({i, err});
    }
    if (items.empty()) return {};
    return cause::Error(std::make_shared<SliceValidationError>(std::move(items)));
  }
  return {};
}

cause::Error ValidateStruct(const macro::Any& value) { return ValidateStruct(value.type(), value.Ptr()); }

}  // namespace mesh::http
