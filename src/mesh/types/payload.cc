// Records that carry values between the mesh interfaces and their callers.
#include "mesh/types/payload.h"

#include "mesh/macro/map_any.h"

namespace mesh::types {

namespace {

// Matches topics against bindings and edits page requests in place, with both Match overloads
// deferring to Binds for each binding and stopping at the first hit.
bool Binds(const types::Topic& topic, const macro::Btt* binding) {
  return binding != nullptr && binding->Topic == topic.Topic &&
         (binding->Code == topic.Code || binding->Code == "*");
}

}  // namespace

bool Topic::Match(std::initializer_list<const macro::Btt*> bindings) const {
  for (const macro::Btt* binding : bindings) {
    if (Binds(*this, binding)) return true;
  }
  return false;
}

bool Topic::Match(const std::vector<std::shared_ptr<macro::Btt>>& bindings) const {
  for (const auto& binding : bindings) {
    if (Binds(*this, binding.get())) return true;
  }
  return false;
}

types::Topic& Topic::With(const macro::Btt& binding) {
  Topic = binding.Topic;
  Code = binding.Code;
  return *this;
}

// sid is taken by value, so passing this object's own SID works.
Paging& Paging::Reset(std::string sid, int64_t index, int64_t limit) {
  SID = std::move(sid);
  Index = index;
  Limit = limit;
  return *this;
}

std::string Paging::GetFactor(const std::string& name) const {
  if (!Factor) return "";
  auto it = Factor->find(name);
  // A name stored with an absent value looks the same to the caller as a missing name.
  if (it == Factor->end() || !it->second.HasValue()) return "";
  if (const std::string* text = it->second.As<std::string>()) return *text;
  std::string out;
  macro::FormatValue(out, it->second);
  return out;
}

void Paging::SetFactor(const std::string& name, macro::Any value) {
  // Assigning through an absent Factor would be undefined. An existing value under the name is
  // replaced.
  if (!Factor) Factor.emplace();
  (*Factor)[name] = std::move(value);
}

}  // namespace mesh::types
