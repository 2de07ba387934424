// A test interface whose table (echo.def) is kept outside the interface folder, under a type name
// of its own.
#pragma once

#include <string>
#include <string_view>

#include "mesh/didor/declare.h"

namespace mesh::proxy::testing {

class Echo {
 public:
  static constexpr std::string_view kTypeName = "Echo";
  virtual ~Echo() = default;
  virtual didor::Outcome<void> Hush(const macro::ContextPtr& ctx) const = 0;
  virtual didor::Outcome<std::string> Say(const macro::ContextPtr& ctx, const std::string& text) const = 0;
};

}  // namespace mesh::proxy::testing
