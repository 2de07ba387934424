// Placeholder definitions until the filters are built.
#include "mesh/mpc/filter.h"

namespace mesh::mpc {

std::shared_ptr<const Invoker> Composite(std::shared_ptr<const Invoker> end, std::string_view) { return end; }
Digest NewDigest(const macro::ContextPtr&) { return {}; }
void Print(const Digest&, const macro::ContextPtr&, std::string_view, std::string_view) {}
void RegisterFilters() {}

}  // namespace mesh::mpc
