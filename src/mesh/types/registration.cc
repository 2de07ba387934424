// Records of what a node tells the mesh about itself.
#include "mesh/types/registration.h"

#include <algorithm>

#include "mesh/cause/strings.h"

namespace mesh::types {

int Versions::Compare(std::string_view v) const {
  if (Version.empty()) return -1;
  if (v.empty()) return 1;
  std::vector<std::string_view> mine = cause::Split(Version, '.');
  std::vector<std::string_view> theirs = cause::Split(v, '.');
  const size_t n = std::min(mine.size(), theirs.size());
  for (size_t i = 0; i < n; ++i) {
    if (theirs[i] == "*" || mine[i] == theirs[i]) continue;
    return mine[i] < theirs[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace mesh::types
