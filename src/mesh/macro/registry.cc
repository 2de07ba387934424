// The provider registry.
#include "mesh/macro/registry.h"

#include "mesh/macro/method.h"

namespace mesh::macro {

ServiceLoader::ServiceLoader(std::optional<dsa::AnyKey> kind, std::string name)
    : kind_(std::move(kind)),
      name_(std::move(name)),
      providers_(dsa::NewStringMap<std::shared_ptr<Group>>()) {}

void ServiceLoader::Put(const std::shared_ptr<SPI>& provider) {
  std::shared_ptr<macro::Att> att = provider->Att();
  PutInGroup(att->Name, provider);
  for (const std::string& alias : att->Alias) PutInGroup(alias, provider);
}

void ServiceLoader::PutInGroup(const std::string& name, const std::shared_ptr<SPI>& provider) {
  std::shared_ptr<Group> group = providers_->PutIfy(name, [](const std::string&) {
    return Group::NewSortList([](const std::shared_ptr<SPI>& a, const std::shared_ptr<SPI>& b) {
      return a->Att()->Priority < b->Att()->Priority;
    });
  });
  group->Ad(provider);
}

std::shared_ptr<SPI> ServiceLoader::Get(const std::string& name) const {
  auto [group, found] = providers_->Get(name);
  if (!found || group->Len() == 0) return nullptr;
  const std::shared_ptr<SPI>& head = group->Gt(0);
  if (head->Att()->Prototype) return head->Att()->Constructor();
  return head;
}

std::shared_ptr<SPI> ServiceLoader::GetAny(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    if (auto p = Get(std::string(name))) return p;
  }
  return nullptr;
}

std::shared_ptr<SPI> ServiceLoader::OrElse(std::shared_ptr<SPI> d) const {
  auto p = Default();
  return p ? p : d;
}

std::vector<std::shared_ptr<SPI>> ServiceLoader::List() const {
  std::vector<std::shared_ptr<SPI>> heads;
  providers_->ForEach([&](const std::string&, const std::shared_ptr<Group>& group) {
    if (group->Len() > 0) heads.push_back(group->Peek());
  });
  return heads;
}

std::shared_ptr<SPI> ServiceLoader::StartWith(std::string_view s) const {
  std::shared_ptr<Group> group = providers_->FindAny(
      [&](const std::string& name, const std::shared_ptr<Group>&) { return s.starts_with(name); });
  return group ? group->Peek() : nullptr;
}

std::optional<KindMethods> ServiceLoader::Methods(const std::string& name) const {
  auto iface = std::dynamic_pointer_cast<Interface>(Get(name));
  if (!iface) return std::nullopt;
  return KindMethods{kind_, iface->GetMethods()};
}

Registry::Registry() : ark_(dsa::NewStringMap<std::shared_ptr<ServiceLoader>>()) {}

void Registry::Provide(std::string_view key, const std::shared_ptr<SPI>& provider) {
  std::shared_ptr<ServiceLoader> loader = ark_->PutIfy(std::string(key), [&](const std::string&) {
    return std::make_shared<ServiceLoader>(std::nullopt, provider->Att()->Name);
  });
  loader->Put(provider);
}

ServiceLoader& Registry::Load(std::string_view key, const dsa::AnyKey& kind) {
  return *ark_->PutIfy(std::string(key),
                       [&](const std::string&) { return std::make_shared<ServiceLoader>(kind, ""); });
}

Registry& Ark() {
  static Registry* ark = new Registry();
  return *ark;
}

}  // namespace mesh::macro
