// Records that only the other mesh interfaces carry.
#include "mesh/types/records.h"

namespace mesh::types {

WorkChart& WorkChart::Vertex(std::shared_ptr<WorkVertex> vertex) {
  if (!Vertices) Vertices.emplace();
  Vertices->push_back(std::move(vertex));
  return *this;
}

WorkChart& WorkChart::Link(std::shared_ptr<WorkSide> side) {
  if (!Sides) Sides.emplace();
  Sides->push_back(std::move(side));
  return *this;
}

}  // namespace mesh::types
