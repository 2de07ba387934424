// Validation of bound values: the engine checks records against their fields' "binding" rules;
// lists are checked element by element and their failures collected in a SliceValidationError.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/macro/any.h"

namespace mesh::http {

// The failures of the elements of a list, each with its position.
class SliceValidationError final : public cause::ErrorValue {
 public:
  struct Item {
    size_t index;
    cause::Error err;
  };
  explicit SliceValidationError(std::vector<Item> items) : items_(std::move(items)) {}
  // One line "[%d]: %s" per failure, joined by line feeds; empty without failures.
  std::string Text() const override;
  const std::vector<Item>& Items() const { return items_; }

 private:
  const std::vector<Item> items_;
};

// Validates the object v of type t: nothing to check is no error; a reference is checked through;
// a record by its rules; a list element by element.
cause::Error ValidateStruct(const macro::Type* t, const void* v);
cause::Error ValidateStruct(const macro::Any& value);

}  // namespace mesh::http
