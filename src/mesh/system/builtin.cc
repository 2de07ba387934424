// The built-in diagnostics.
#include "mesh/system/builtin.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "mesh/cause/format.h"
#include "mesh/didor/build.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/tool/settings.h"
#include "mesh/types/time.h"

namespace mesh::system {
namespace {

// Every Hodor provider in registry order, with its Att name.
struct Plugin {
  std::shared_ptr<const didor::Hodor> hodor;
  std::string name;
};
std::vector<Plugin> Plugins() {
  std::vector<Plugin> plugins;
  // The list is built anew on each call, so it follows what the registry holds at that moment.
  for (const std::shared_ptr<macro::SPI>& provider : macro::Load<didor::Hodor>().List()) {
    auto hodor = std::dynamic_pointer_cast<const didor::Hodor>(provider);
    if (!hodor) continue;
    // A provider without an Att is kept under an empty name: Debug and Stats still reach it, while
    // Dump picks providers by name.
    std::shared_ptr<macro::Att> att = provider->Att();
    plugins.push_back({std::move(hodor), att ? att->Name : std::string()});
  }
  return plugins;
}

// The feature's number when it is present and not empty; false when it is absent or empty.
bool FeatureNumber(const std::map<std::string, std::string>& features, const std::string& key,
                   cause::Result<int64_t>* number) {
  auto it = features.find(key);
  // An empty value counts as absent, so the caller leaves the setting as it is and reports no
  // error.
  if (it == features.end() || it->second.empty()) return false;
  *number = types::ParseInt(it->second);
  // True says that there was text, not that it was a number: a failed parse is left in
  // number->err, which the caller must test before it uses the value.
  return true;
}

}  // namespace

std::shared_ptr<macro::Att> MeshBuiltin::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-sys";
  return att;
}

didor::Outcome<std::string> MeshBuiltin::Doc(const macro::ContextPtr&, const std::string&,
                                             const std::string&) const {
  return {std::string(), {}};
}

didor::Outcome<std::shared_ptr<types::Versions>> MeshBuiltin::Version(const macro::ContextPtr&) const {
  // The name is read once so that the version lookup and the key prefixes agree: a name of "mesh"
  // gives "mesh.commit_id", "mesh.os" and so on.
  const std::string name = tool::Name();
  auto versions = std::make_shared<types::Versions>();
  versions->Version = tool::NodeVersion(name, didor::Version);
  versions->Infos = std::map<std::string, std::string>{
      {cause::Sprintf("%s.commit_id", name), std::string(didor::CommitID())},
      {cause::Sprintf("%s.os", name), std::string(didor::OS())},
      {cause::Sprintf("%s.arch", name), std::string(didor::Arch())},
      {cause::Sprintf("%s.version", name), versions->Version},
  };
  return {std::move(versions), {}};
}

didor::Outcome<void> MeshBuiltin::Debug(const macro::ContextPtr& ctx,
                                        const types::StringMap& features) const {
  // Without features the two settings are left alone, but the providers below are still called and
  // get the null features.
  if (features) {
    cause::Result<int64_t> number;
    if (FeatureNumber(*features, "log.level", &number)) {
      // A malformed number returns before any provider is called. The settings are applied one by
      // one, so a bad "mesh.mode" leaves a new log level in force.
      if (number.err) return cause::ErrorOf(number.err);
      log::SetLevel(static_cast<log::Level>(number.value));
    }
    if (FeatureNumber(*features, "mesh.mode", &number)) {
      if (number.err) return cause::ErrorOf(number.err);
      macro::SetMode(macro::Modes(number.value));
    }
  }
  for (const Plugin& plugin : Plugins()) {
    // The first failure ends the round: providers before it have already taken the features, and
    // those after it are not called.
    if (cause::Error err = plugin.hodor->Debug(ctx, features)) return cause::ErrorOf(err);
  }
  return {};
}

didor::Outcome<types::StringMap> MeshBuiltin::Stats(const macro::ContextPtr& ctx,
                                                    const types::Strings& features) const {
  std::map<std::string, std::string> stats;
  for (const Plugin& plugin : Plugins()) {
    auto [map, err] = plugin.hodor->Stats(ctx, features);
    // One failing provider fails the whole call, and what the earlier ones gave is dropped.
    if (err) return {std::nullopt, cause::ErrorOf(err)};
    if (!map) continue;
    // The providers share one flat map, so of two that report the same key the later in registry
    // order wins.
    for (auto& [key, value] : *map) stats.insert_or_assign(key, std::move(value));
  }
  return {std::move(stats), {}};
}

didor::Outcome<void> MeshBuiltin::Fallback(const macro::ContextPtr& ctx) const {
  // The URN is kept in a string of its own because the view below only points into it.
  const std::string urn = mpc::ContextWithMode(ctx, 1)->GetUrn();
  const std::string_view text = urn;
  // The dot belongs to the prefix, so "404.x" matches and "4040.x" does not. Each path returns an
  // error; a URN with none of these prefixes gives Unknown.
  if (text.starts_with("404.")) return cause::Errorable(cause::NoProvider);
  if (text.starts_with("503.")) return cause::Errorable(cause::ServiceUnavailable);
  if (text.starts_with("618.")) return cause::Errorable(cause::NetNotWeave);
  return cause::Errorable(cause::Unknown);
}

didor::Outcome<types::StringMap> MeshBuiltin::Dump(const macro::ContextPtr& ctx,
                                                   const types::Strings& names) const {
  // Asking for no names gives no map at all, whereas names that match no provider give an empty
  // one.
  if (!names || names->empty()) return {std::nullopt, {}};
  std::map<std::string, std::string> dumps;
  for (const Plugin& plugin : Plugins()) {
    // The loop runs over the providers and not the names, so a name given twice is dumped once and
    // an unknown one is passed over silently.
    if (std::find(names->begin(), names->end(), plugin.name) == names->end()) continue;
    auto [text, err] = plugin.hodor->Dump(ctx);
    if (err) return {std::nullopt, cause::ErrorOf(err)};
    // Providers that share a name are each dumped, and the last one's text stays.
    dumps.insert_or_assign(plugin.name, std::move(text));
  }
  return {std::move(dumps), {}};
}

}  // namespace mesh::system
