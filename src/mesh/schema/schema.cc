// The schema runtime.
#include "mesh/schema/schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mesh/cause/strings.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"

namespace mesh::schema {
namespace {

// The root as a short, quoted text.
std::string Shown(std::string_view root) { return cause::Quote(root.substr(0, 64)); }

}  // namespace

cause::Result<std::string> MeshableSchema::Define(const macro::ContextPtr&, const macro::Any&) const {
  return {"", {}};
}

cause::Result<std::shared_ptr<const Manifests>> MeshableSchema::Export(const macro::ContextPtr&) const {
  return {manifests_, {}};
}

cause::Error MeshableSchema::Import(const macro::ContextPtr&, const Manifests&) const { return {}; }

cause::Result<macro::Any> MeshableSchema::Refine(std::string_view) const { return {macro::Any(), {}}; }

cause::Result<Kinds> MeshableSchema::Scan(const macro::ContextPtr&, std::string_view root) const {
  auto mine = manifests_->find("__my__");
  if (mine != manifests_->end() && !mine->second.empty()) return {mine->second, {}};
  // The root names a source directory, relative to the working directory or absolute.
  std::string dir(root);
  if (dir.empty() || dir.find('\0') != std::string::npos || !sys::Stat(dir).value.directory) {
    return {{}, cause::ErrorOf(cause::Error::Plain("cannot find package " + Shown(root)))};
  }
  // The directory is read as one source file, which fails.
  const sys::Sys<int> fd = sys::Open(dir, O_RDONLY);
  int err = fd.err;
  if (!fd.err) {
    char byte;
    const sys::Sys<size_t> n = sys::Read(fd.value, &byte, 1);
    err = n.err ? n.err : EISDIR;
    (void)sys::Close(fd.value);
  }
  return {{}, cause::ErrorOf(cause::Error::Plain("read " + Shown(root) + ": " + cause::ErrnoText(err)))};
}

const Schema& Runtime() {
  static const MeshableSchema* runtime = new MeshableSchema();
  return *runtime;
}

}  // namespace mesh::schema
