// The built-in diagnostics of every node ("mesh-sys" under Builtin): the node's version, the
// debug switches (log level, run mode), and the statistics and dumps of the Hodor plug-ins.
//
// Debug, Stats and Dump reach every Hodor provider in registry order (none is registered by this
// system): the first failure ends the walk and comes back as a mesh error (E0000000500 unless it
// carries a code). Doc answers empty text; Fallback never succeeds.
//
// Thread-safe: no state of its own. Debug writes the process-wide log level and run mode, which
// their readers see atomically.
#pragma once

#include <memory>
#include <string>

#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"

namespace mesh::system {

class MeshBuiltin final : public didor::Builtin, public macro::SPI {
 public:
  // Name "mesh-sys".
  std::shared_ptr<macro::Att> Att() const override;

  // Empty text, whatever the name and formatter.
  didor::Outcome<std::string> Doc(const macro::ContextPtr& ctx, const std::string& name,
                                  const std::string& formatter) const override;
  // The node version (the setting "<NAME>_version" of the mesh name, else the build's) and the
  // four infos "<name>.commit_id", "<name>.os", "<name>.arch", "<name>.version".
  didor::Outcome<std::shared_ptr<types::Versions>> Version(const macro::ContextPtr& ctx) const override;
  // "log.level" then "mesh.mode" (each when present and not empty: a decimal number, else
  // E0000000500; a level set stays set when the mode then fails; a mode of 0 lets the run-mode
  // setting decide again), then Debug of every Hodor.
  didor::Outcome<void> Debug(const macro::ContextPtr& ctx, const types::StringMap& features) const override;
  // The union of every Hodor's Stats, a later provider's entry winning; empty without providers.
  didor::Outcome<types::StringMap> Stats(const macro::ContextPtr& ctx,
                                         const types::Strings& features) const override;
  // The error of the called service's last segment: "404" E0000000602, "503" E0000000503, "618"
  // E0000000618, else E0000000520, each with its code's message.
  didor::Outcome<void> Fallback(const macro::ContextPtr& ctx) const override;
  // No names: no map. Otherwise the Dump of every Hodor whose Att name is among names, under that
  // name.
  didor::Outcome<types::StringMap> Dump(const macro::ContextPtr& ctx,
                                        const types::Strings& names) const override;
};

}  // namespace mesh::system
