// The provider registry: one loader of named providers per extension interface.
//
// Each interface has a ServiceLoader found by the interface's simple name (the part of
// I::kTypeName after its last "."). Providers sit in groups named by their Att Name and aliases;
// inside a group the lowest Priority comes first and ties keep registration order. Groups are
// listed in the order of their shard (the FNV-1 hash of the name, modulo 32), never in
// registration order. Nothing registers from a static initialiser: RegisterAll (see
// mesh/sidecar/register.h) calls every component's registration function in a fixed order.
//
// Thread-safe for lookups. Providers are filed during start-up, before other tasks read the same
// loader; Put and PutInGroup must not run while other tasks read that loader.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/dsa/hash.h"
#include "mesh/dsa/list.h"
#include "mesh/dsa/map.h"
#include "mesh/macro/annotation.h"

namespace mesh::macro {

class Method;
using MethodTable = std::map<std::string, std::shared_ptr<Method>>;

// A client proxy's method table under the sentinel of its interface.
struct KindMethods {
  std::optional<dsa::AnyKey> kind;
  MethodTable methods;
};

// The registry key of an interface: its simple name.
template <class I>
constexpr std::string_view Inspect() {
  constexpr std::string_view full = I::kTypeName;
  constexpr size_t dot = full.rfind('.');
  return dot == std::string_view::npos ? full : full.substr(dot + 1);
}

// The sentinel of an interface: the typed null reference that stands for it.
template <class I>
dsa::AnyKey Sentinel() {
  return dsa::AnyKey::Of<I>(nullptr);
}

class ServiceLoader {
 public:
  using Group = dsa::List<std::shared_ptr<SPI>>;

  ServiceLoader(std::optional<dsa::AnyKey> kind, std::string name);

  // Files the provider under its Att Name, then under each alias in order.
  void Put(const std::shared_ptr<SPI>& provider);
  void PutInGroup(const std::string& name, const std::shared_ptr<SPI>& provider);
  // The group head, or a fresh instance when its Att has Prototype set; null when none.
  std::shared_ptr<SPI> Get(const std::string& name) const;
  std::shared_ptr<SPI> GetAny(std::initializer_list<std::string_view> names) const;
  std::shared_ptr<SPI> Default() const { return Get(name_); }
  const std::string& Name() const { return name_; }
  std::shared_ptr<SPI> OrElse(std::shared_ptr<SPI> d) const;
  // The head of every non-empty group, in group order.
  std::vector<std::shared_ptr<SPI>> List() const;
  // The head of the first group, in group order, whose name is a prefix of s.
  std::shared_ptr<SPI> StartWith(std::string_view s) const;
  // {kind: the provider's method table} when the named provider is a client proxy; empty otherwise.
  std::optional<KindMethods> Methods(const std::string& name) const;

  // Typed lookups.
  template <class I>
  std::shared_ptr<I> GetAs(const std::string& name) const {
    return std::dynamic_pointer_cast<I>(Get(name));
  }

  const std::optional<dsa::AnyKey>& KindKey() const { return kind_; }

 private:
  const std::optional<dsa::AnyKey> kind_;
  const std::string name_;
  std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<Group>>> providers_;
};

// A registry of loaders. The process has one (Ark); tests may build their own.
class Registry {
 public:
  Registry();
  // The loader of key, made with the first provider's name when missing.
  void Provide(std::string_view key, const std::shared_ptr<SPI>& provider);
  // The loader of key, made empty (with kind as its sentinel) when missing.
  ServiceLoader& Load(std::string_view key, const dsa::AnyKey& kind);
  // Every loader.
  std::vector<std::shared_ptr<ServiceLoader>> Loaders() const { return ark_->Values(); }

 private:
  std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<ServiceLoader>>> ark_;
};

// The process-wide registry: made on first use, never destroyed.
Registry& Ark();

template <class I>
void Provide(const std::shared_ptr<SPI>& provider) {
  Ark().Provide(Inspect<I>(), provider);
}
template <class I>
ServiceLoader& Load() {
  return Ark().Load(Inspect<I>(), Sentinel<I>());
}

}  // namespace mesh::macro
