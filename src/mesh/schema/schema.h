// The schema runtime: the service that describes source types as data (manifests of Kind
// records) and turns a schema name back into an empty value of its type.
//
// This system keeps no schemas. `Runtime()` is the one implementation, `MeshableSchema`, whose
// manifests are empty from start to end: Refine gives no value and no error for every name,
// Define gives empty text, Import stores nothing, Export gives the (empty) manifests themselves,
// and Scan always fails: with the lookup error when the root names no source directory, else with
// the error of reading that directory as one source file. It is not registered in the provider
// registry.
//
// The schema records carry JSON keys only: their decimal field positions ("0", "1", ...).
//
// Thread-safe: nothing is written after start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/macro/any.h"
#include "mesh/macro/context.h"
#include "mesh/macro/type.h"

namespace mesh::schema {

using Macros = std::map<std::string, std::map<std::string, std::string>>;

struct Variable;
struct Method;
struct Parameter;
struct Return;
struct Throwable;

// A source type.
struct Kind {
  static constexpr std::string_view kTypeName = "schema.Kind";
  std::string Pkg;
  std::string Name;
  std::vector<std::string> Imports;
  schema::Macros Macros;
  std::vector<std::string> Comments;
  int64_t Modifier = 0;
  std::vector<std::shared_ptr<Variable>> Variables;
  std::vector<std::shared_ptr<Method>> Methods;
  std::vector<std::shared_ptr<Kind>> Supers;
  std::vector<std::shared_ptr<Kind>> Traits;
  std::string Signature;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Kind::Pkg>("Pkg", "0").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Name>("Name", "1").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Imports>("Imports", "2").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Macros>("Macros", "3").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Comments>("Comments", "4").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Modifier>("Modifier", "5").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Variables>("Variables", "6").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Methods>("Methods", "7").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Supers>("Supers", "8").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Traits>("Traits", "9").Flags(macro::kJsonOnly),
                      macro::Field<&Kind::Signature>("Signature", "10").Flags(macro::kJsonOnly));
};

struct Variable {
  static constexpr std::string_view kTypeName = "schema.Variable";
  std::string Name;
  schema::Macros Macros;
  std::vector<std::string> Comments;
  int64_t Modifier = 0;
  std::shared_ptr<schema::Kind> Kind;
  std::string Value;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Variable::Name>("Name", "0").Flags(macro::kJsonOnly),
                      macro::Field<&Variable::Macros>("Macros", "1").Flags(macro::kJsonOnly),
                      macro::Field<&Variable::Comments>("Comments", "2").Flags(macro::kJsonOnly),
                      macro::Field<&Variable::Modifier>("Modifier", "3").Flags(macro::kJsonOnly),
                      macro::Field<&Variable::Kind>("Kind", "4").Flags(macro::kJsonOnly),
                      macro::Field<&Variable::Value>("Value", "5").Flags(macro::kJsonOnly));
};

struct Parameter {
  static constexpr std::string_view kTypeName = "schema.Parameter";
  std::string Name;
  schema::Macros Macros;
  std::vector<std::string> Comments;
  std::shared_ptr<schema::Kind> Kind;
  std::string Value;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Parameter::Name>("Name", "0").Flags(macro::kJsonOnly),
                      macro::Field<&Parameter::Macros>("Macros", "1").Flags(macro::kJsonOnly),
                      macro::Field<&Parameter::Comments>("Comments", "2").Flags(macro::kJsonOnly),
                      macro::Field<&Parameter::Kind>("Kind", "3").Flags(macro::kJsonOnly),
                      macro::Field<&Parameter::Value>("Value", "4").Flags(macro::kJsonOnly));
};

struct Return {
  static constexpr std::string_view kTypeName = "schema.Return";
  std::string Name;
  std::vector<std::string> Comments;
  std::shared_ptr<schema::Kind> Kind;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Return::Name>("Name", "0").Flags(macro::kJsonOnly),
                      macro::Field<&Return::Comments>("Comments", "1").Flags(macro::kJsonOnly),
                      macro::Field<&Return::Kind>("Kind", "2").Flags(macro::kJsonOnly));
};

struct Throwable {
  static constexpr std::string_view kTypeName = "schema.Throwable";
  std::string Name;
  std::vector<std::string> Comments;
  std::shared_ptr<schema::Kind> Kind;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Throwable::Name>("Name", "0").Flags(macro::kJsonOnly),
                      macro::Field<&Throwable::Comments>("Comments", "1").Flags(macro::kJsonOnly),
                      macro::Field<&Throwable::Kind>("Kind", "2").Flags(macro::kJsonOnly));
};

// A method of a source type (unrelated to macro::Method).
struct Method {
  static constexpr std::string_view kTypeName = "schema.Method";
  std::string Name;
  schema::Macros Macros;
  std::vector<std::string> Comments;
  int64_t Modifier = 0;
  std::vector<std::shared_ptr<Parameter>> Parameters;
  std::vector<std::shared_ptr<Return>> Returns;
  std::vector<std::shared_ptr<Throwable>> Causes;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Method::Name>("Name", "0").Flags(macro::kJsonOnly),
                      macro::Field<&Method::Macros>("Macros", "1").Flags(macro::kJsonOnly),
                      macro::Field<&Method::Comments>("Comments", "2").Flags(macro::kJsonOnly),
                      macro::Field<&Method::Modifier>("Modifier", "3").Flags(macro::kJsonOnly),
                      macro::Field<&Method::Parameters>("Parameters", "4").Flags(macro::kJsonOnly),
                      macro::Field<&Method::Returns>("Returns", "5").Flags(macro::kJsonOnly),
                      macro::Field<&Method::Causes>("Causes", "6").Flags(macro::kJsonOnly));
};

// Type name to the Kind records of that name.
using Kinds = std::map<std::string, std::vector<std::shared_ptr<Kind>>>;
// Package name to its kinds.
using Manifests = std::map<std::string, Kinds>;

class Schema {
 public:
  virtual ~Schema() = default;
  // The schema name of a value.
  virtual cause::Result<std::string> Define(const macro::ContextPtr& ctx, const macro::Any& value) const = 0;
  virtual cause::Result<std::shared_ptr<const Manifests>> Export(const macro::ContextPtr& ctx) const = 0;
  virtual cause::Error Import(const macro::ContextPtr& ctx, const Manifests& manifests) const = 0;
  // An empty value of the type a schema name names.
  virtual cause::Result<macro::Any> Refine(std::string_view name) const = 0;
  // The kinds declared under a source root.
  virtual cause::Result<Kinds> Scan(const macro::ContextPtr& ctx, std::string_view root) const = 0;
};

class MeshableSchema final : public Schema {
 public:
  MeshableSchema() : manifests_(std::make_shared<const Manifests>()) {}
  cause::Result<std::string> Define(const macro::ContextPtr& ctx, const macro::Any& value) const override;
  cause::Result<std::shared_ptr<const Manifests>> Export(const macro::ContextPtr& ctx) const override;
  cause::Error Import(const macro::ContextPtr& ctx, const Manifests& manifests) const override;
  cause::Result<macro::Any> Refine(std::string_view name) const override;
  cause::Result<Kinds> Scan(const macro::ContextPtr& ctx, std::string_view root) const override;

 private:
  const std::shared_ptr<const Manifests> manifests_;  // empty, never written
};

// The process-wide schema runtime; made on first use, never destroyed.
const Schema& Runtime();

}  // namespace mesh::schema
