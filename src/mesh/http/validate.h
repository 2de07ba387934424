// Validation of bound values: the engine checks records against their fields' "binding" rules;
// lists are checked element by element and their failures collected in a SliceValidationError.
//
// Rules are written in a field's tag under "binding", comma-separated, in the order they are
// checked (`binding:"required,min=3,max=64"`):
//
//   required    the value is given: not absent, not zero ("", 0, false), a list or map not empty
//   omitempty   an absent or zero value passes every later rule
//   min=N       a number at least N; a text of at least N characters (UTF-8), a list, map or
//   max=N       bytes of at least N elements; max and len likewise (a span of time takes a
//   len=N       span such as "1h30m" as N)
//   oneof=a b   a text or integer equal to one of the blank-separated items ('a b' quotes one
//               holding a blank)
//   email       a text that is a mail address (local part "@" a domain of dotted labels)
//   url         a text that is an absolute URL with a scheme and a host (or an opaque part)
//   dive        the rules after it apply to each element of the list or map, the rules before
//               it to the list or map itself
//   -           the field is not checked
//
// A rule other than these, or a parameter that does not fit the field, fails the value with a
// text that names both. Records nested in fields (directly or through references) are checked
// by their own rules; records in lists only under dive. Each failure reads
// "Key: 'Sample.Detail.Note' Error:Field validation for 'Note' failed on the 'required' tag"
// (the record's type name without its package, the field path, the field, the rule); all
// failures of one value are reported, one per line, in field order.
//
// Thread-safe: the engine is made once, on first use, and keeps one plan per record type,
// made on the first check of that type (under a mutex; checks run without it).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

// The rules engine: checks one record against the "binding" rules of its fields.
class ValidationEngine {
 public:
  struct Plan;
  // The failures of the record v of type t, one line each; no error when it passes.
  // REQUIRES: t is a record type.
  cause::Error Struct(const macro::Type* t, const void* v) const;
  // The plan of record type t, made on its first use. REQUIRES: t is a record type.
  const Plan& PlanOf(const macro::Type* t) const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_; plans are never removed, so a reference stays valid.
  mutable std::unordered_map<const macro::Type*, std::unique_ptr<const Plan>> plans_;
};

class StructValidator {
 public:
  virtual ~StructValidator() = default;
  // Validates the object v of type t: nothing to check is no error; a reference is checked
  // through; a record by its rules; a list element by element.
  virtual cause::Error ValidateStruct(const macro::Type* t, const void* v) const = 0;
  // The underlying validation engine.
  virtual const ValidationEngine& Engine() const = 0;
};

// The validator of every binding: its engine is made on first use.
class defaultValidator final : public StructValidator {
 public:
  cause::Error ValidateStruct(const macro::Type* t, const void* v) const override;
  const ValidationEngine& Engine() const override;

 private:
  mutable std::once_flag once_;
  mutable std::unique_ptr<ValidationEngine> engine_;
};

// The validator in use, a defaultValidator.
const StructValidator& Validator();

// ValidateStruct of Validator().
cause::Error ValidateStruct(const macro::Type* t, const void* v);
cause::Error ValidateStruct(const macro::Any& value);

}  // namespace mesh::http
