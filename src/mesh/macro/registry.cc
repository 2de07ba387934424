// The provider registry.
#include "mesh/macro/registry.h"

#include <cstdint>

#include "mesh/dsa/kept.h"
#include "mesh/macro/method.h"

namespace mesh::macro {

// Files providers into named groups sorted by priority and answers lookups from the head of a
// group; a registry on top maps each interface key to its loader. Every filing path ends in File,
// which adds to the group and then moves the generation count, and StartWith relies on that count
// to know when its per-thread answer is stale. A test replacement shares the group map and the
// count with the loader: it swaps in a new group, and Restore puts the old one back, each followed
// by a move of the count.
ServiceLoader::ServiceLoader(std::optional<dsa::AnyKey> kind, std::string name)
    : kind_(std::move(kind)),
      name_(std::move(name)),
      providers_(dsa::NewStringMap<std::shared_ptr<Group>>()),
      generation_(std::make_shared<std::atomic<uint64_t>>(0)) {}

namespace {

ServiceLoader::Filed FiledOf(const std::shared_ptr<SPI>& provider, const Att& att) {
  return {provider, att.Priority, att.Prototype, att.Constructor};
}

std::shared_ptr<ServiceLoader::Group> NewGroup() {
  return ServiceLoader::Group::NewSortList(
      [](const ServiceLoader::Filed& a, const ServiceLoader::Filed& b) { return a.priority < b.priority; });
}

}  // namespace

void ServiceLoader::Put(const std::shared_ptr<SPI>& provider) { Put(provider, *provider->Att()); }

void ServiceLoader::Put(const std::shared_ptr<SPI>& provider, const macro::Att& att) {
  Filed filed = FiledOf(provider, att);
  File(att.Name, filed);
  // A provider with a name and two aliases is filed three times, so the count moves by three.
  for (const std::string& alias : att.Alias) File(alias, filed);
}

void ServiceLoader::PutInGroup(const std::string& name, const std::shared_ptr<SPI>& provider) {
  File(name, FiledOf(provider, *provider->Att()));
}

void ServiceLoader::File(const std::string& name, const Filed& filed) {
  providers_->PutIfy(name, [](const std::string&) { return NewGroup(); })->Ad(filed);
  // Moved only after the group has changed: the release pairs with the acquire in Generation, so
  // the order carries the change to the reader.
  generation_->fetch_add(1, std::memory_order_release);
}

std::shared_ptr<SPI> ServiceLoader::Get(const std::string& name) const {
  auto [group, found] = providers_->Get(name);
  if (!found || group->Len() == 0) return nullptr;
  const Filed& head = group->Gt(0);
  // A prototype head is constructed anew on each call, so two lookups give different objects.
  if (head.prototype) return head.constructor();
  return head.provider;
}

std::shared_ptr<SPI> ServiceLoader::GetAny(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    if (auto p = Get(std::string(name))) return p;
  }
  return nullptr;
}

std::shared_ptr<SPI> ServiceLoader::OrElse(std::shared_ptr<SPI> d) const {
  // Asked once and kept, since a prototype default would be built again by a second call.
  auto p = Default();
  return p ? p : d;
}

std::vector<std::shared_ptr<SPI>> ServiceLoader::List() const {
  std::vector<std::shared_ptr<SPI>> heads;
  providers_->ForEach([&](const std::string&, const std::shared_ptr<Group>& group) {
    // Gives the provider as filed, even for a prototype head, where Get would construct one.
    if (group->Len() > 0) heads.push_back(group->Gt(0).provider);
  });
  return heads;
}

std::shared_ptr<SPI> ServiceLoader::StartWith(std::string_view s) const {
  // The search takes the read lock of every shard; a call path asks the same name again and again.
  struct LastPrefixMatch {
    // Being weak, it doesn't keep the loader's count alive, yet it holds the control block, so a
    // later loader can't be mistaken for this one.
    std::weak_ptr<std::atomic<uint64_t>> loader;  // this loader's count: its identity
    uint64_t generation = 0;
    std::string name;
    bool found = false;
    std::weak_ptr<SPI> provider;
  };
  LastPrefixMatch* kept = dsa::ThreadKept<LastPrefixMatch>();
  // Read before the search: if a filing lands during it, the answer is kept under the older count
  // and the next call searches again.
  const uint64_t generation = Generation();
  if (kept) {
    // Neither owner ordered before the other means the same control block; this works even when
    // the kept loader is gone.
    const bool same_loader =
        !kept->loader.owner_before(generation_) && !generation_.owner_before(kept->loader);
    if (same_loader && kept->generation == generation && kept->name == s) {
      // A miss is remembered too; without this flag it would look like a provider that has since
      // expired, which needs a new search.
      if (!kept->found) return nullptr;
      if (std::shared_ptr<SPI> provider = kept->provider.lock()) return provider;
    }
  }
  std::shared_ptr<Group> group = providers_->FindAny(
      [&](const std::string& name, const std::shared_ptr<Group>&) { return s.starts_with(name); });
  std::shared_ptr<SPI> provider = group ? group->Peek().provider : nullptr;
  if (kept) *kept = {generation_, generation, std::string(s), provider != nullptr, provider};
  return provider;
}

std::optional<KindMethods> ServiceLoader::Methods(const std::string& name) const {
  // The cast of a null pointer is null, so an unknown name and a provider that is no client proxy
  // both give nullopt.
  auto iface = std::dynamic_pointer_cast<Interface>(Get(name));
  if (!iface) return std::nullopt;
  return KindMethods{kind_, iface->GetMethods()};
}

Registry::Registry() : ark_(dsa::NewStringMap<std::shared_ptr<ServiceLoader>>()) {}

// ---- Test replacements ----------------------------------------------------------------------

struct Replacement::State {
  // Shared ownership lets the handle restore the group even if it outlives the loader.
  std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<ServiceLoader::Group>>> groups;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  std::string name;
  std::shared_ptr<ServiceLoader::Group> previous;  // null when the group did not exist
};

Replacement::Replacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
Replacement::Replacement(Replacement&& other) noexcept = default;
Replacement::~Replacement() { Restore(); }
Replacement& Replacement::operator=(Replacement&& other) noexcept {
  if (this != &other) {
    Restore();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Replacement::Restore() {
  // Empty after a move or an earlier Restore, which makes a repeated call and the destructor
  // harmless.
  if (!state_) return;
  if (state_->previous) {
    state_->groups->Put(state_->name, state_->previous);
  } else {
    state_->groups->Remove(state_->name);
  }
  state_->generation->fetch_add(1, std::memory_order_release);
  state_.reset();
}

Replacement ServiceLoader::ReplaceForTest(const std::string& name, std::shared_ptr<SPI> provider) {
  auto [previous, found] = providers_->Get(name);
  std::shared_ptr<Group> group = NewGroup();
  Filed head = FiledOf(provider, *provider->Att());
  // Ties keep filing order, so this head is added before the others: a nested replacement then
  // precedes the earlier one, which also has INT64_MIN.
  head.priority = INT64_MIN;  // stays first whatever is filed after it
  group->Ad(head);
  if (found) {
    // Copied into the new group, leaving the previous one unchanged for Restore.
    for (const Filed& filed : previous->Clone()) group->Ad(filed);
  }
  providers_->Put(name, group);
  generation_->fetch_add(1, std::memory_order_release);
  return Replacement(std::make_unique<Replacement::State>(
      Replacement::State{providers_, generation_, name, found ? std::move(previous) : nullptr}));
}

// ---- Registry -------------------------------------------------------------------------------

void Registry::Provide(std::string_view key, const std::shared_ptr<SPI>& provider) {
  std::shared_ptr<macro::Att> att = provider->Att();
  std::shared_ptr<ServiceLoader> loader = ark_->PutIfy(std::string(key), [&](const std::string&) {
    return std::make_shared<ServiceLoader>(std::nullopt, att->Name);
  });
  loader->Put(provider, *att);
}

ServiceLoader& Registry::Load(std::string_view key, const dsa::AnyKey& kind) {
  // The kind counts only when the loader is made here; one already made by Provide keeps its
  // nullopt kind.
  return *ark_->PutIfy(std::string(key),
                       [&](const std::string&) { return std::make_shared<ServiceLoader>(kind, ""); });
}

Registry& Ark() {
  static Registry* ark = new Registry();
  return *ark;
}

}  // namespace mesh::macro
