// The provider registry: one loader of named providers per extension interface.
//
// Each interface has a ServiceLoader found by the interface's simple name (the part of
// I::kTypeName after its last "."). Providers sit in groups named by their Att Name and aliases;
// inside a group the lowest Priority comes first and ties keep registration order. Groups are
// listed in the order of their shard (the FNV-1 hash of the name, modulo 32), never in
// registration order. Nothing registers from a static initialiser: RegisterAll (see
// mesh/sidecar/register.h) calls every component's registration function in a fixed order.
//
// A provider's annotation is read once, when it is filed: its names, priority, prototype flag and
// constructor are kept beside it, so that no lookup or ordering makes a fresh Att.
//
// Thread-safe for lookups. Providers are filed during start-up, before other tasks read the same
// loader; Put and PutInGroup must not run while other tasks read that loader. A test replacement
// (ReplaceForTest) swaps a whole group at once, so a lookup racing with it sees the group before or
// after, never half of it.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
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

// P can be filed under interface I: it implements I and is a provider.
template <class P, class I>
concept ProviderOf = std::derived_from<P, I> && std::derived_from<P, SPI>;

class ServiceLoader;

// A test's replacement of one group's provider; ending it (Restore, destruction) puts the group
// back as it was. Movable, not copyable. End replacements of one group in reverse order.
class [[nodiscard]] Replacement {
 public:
  Replacement() = default;
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&& other) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();
  void Restore();

 private:
  friend class ServiceLoader;
  struct State;
  explicit Replacement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ServiceLoader {
 public:
  // A provider as filed, with what its Att said at that moment.
  struct Filed {
    std::shared_ptr<SPI> provider;
    int64_t priority = 0;
    bool prototype = false;
    std::function<std::shared_ptr<SPI>()> constructor;
  };
  using Group = dsa::List<Filed>;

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
  // The head of the first group, in group order, whose name is a prefix of s. Each thread keeps
  // its last answer, without holding the provider, until Generation moves.
  std::shared_ptr<SPI> StartWith(std::string_view s) const;
  // {kind: the provider's method table} when the named provider is a client proxy; empty otherwise.
  std::optional<KindMethods> Methods(const std::string& name) const;
  // A count that moves on after every filing and every start and end of a test replacement: while
  // it reads the same, List gives the same providers in the same order, so a caller may keep what
  // List gave until the count moves.
  uint64_t Generation() const { return generation_->load(std::memory_order_acquire); }

  // Typed lookups.
  template <class I>
  std::shared_ptr<I> GetAs(const std::string& name) const {
    return std::dynamic_pointer_cast<I>(Get(name));
  }

  const std::optional<dsa::AnyKey>& KindKey() const { return kind_; }

  // For tests: makes provider the head of group name (made when missing) until the handle ends,
  // whatever the priorities; other groups, aliases included, stay as they are. Providers filed
  // under name meanwhile go when the handle ends. REQUIRES: provider is not null.
  Replacement ReplaceForTest(const std::string& name, std::shared_ptr<SPI> provider);

 private:
  friend class Registry;
  // Files under the Att's name, then its aliases: att is the provider's own, read once.
  void Put(const std::shared_ptr<SPI>& provider, const macro::Att& att);
  void File(const std::string& name, const Filed& filed);

  const std::optional<dsa::AnyKey> kind_;
  const std::string name_;
  std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<Group>>> providers_;
  // Moved on after each change of providers_, so that a reader that sees the new count sees the
  // change.
  std::shared_ptr<std::atomic<uint64_t>> generation_;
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

  // Typed forms: the key is Inspect<I>(), and only a provider of I can be filed.
  template <class I, class P>
  requires ProviderOf<P, I>
  void Provide(const std::shared_ptr<P>& provider) { Provide(Inspect<I>(), std::shared_ptr<SPI>(provider)); }
  template <class I>
  ServiceLoader& Load() {
    return Load(Inspect<I>(), Sentinel<I>());
  }

 private:
  std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<ServiceLoader>>> ark_;
};

// The process-wide registry: made on first use, never destroyed.
Registry& Ark();

// Files provider under interface I in the process registry. A provider that does not implement
// I does not compile.
template <class I, class P>
requires ProviderOf<P, I>
void Provide(const std::shared_ptr<P>& provider) { Ark().Provide<I>(provider); }
// A loader never leaves the process registry, so each interface looks its own up once.
template <class I>
ServiceLoader& Load() {
  static ServiceLoader& loader = Ark().Load<I>();
  return loader;
}

// For tests: provider stands in for the group name of interface I in the process registry until
// the handle ends (see ServiceLoader::ReplaceForTest); a missing loader is made as Load makes it.
template <class I, class P>
requires ProviderOf<P, I> Replacement ReplaceForTest(const std::string& name,
                                                     const std::shared_ptr<P>& provider) {
  return Load<I>().ReplaceForTest(name, provider);
}
// The same under the provider's own Att Name.
template <class I, class P>
requires ProviderOf<P, I> Replacement ReplaceForTest(const std::shared_ptr<P>& provider) {
  return Load<I>().ReplaceForTest(provider->Att()->Name, provider);
}

}  // namespace mesh::macro
