// The serving of web file systems.
#include "mesh/http/static.h"

#include <cerrno>

#include "mesh/cause/strings.h"
#include "mesh/http/content.h"
#include "mesh/log/log.h"
#include "mesh/sys/file.h"

namespace mesh::http {
namespace {

// Releases a file with its close, whose failure is told.
void CloseFile(File* file) {
  // A shared_ptr deleter has no caller to hand an error to, so a failed close is only logged and
  // the object is freed either way.
  if (cause::Error err = file->Close()) log::Error(nullptr, "%s", err.Text());
  delete file;
}

// The path of a request target, as sent (escaped); empty for a target that is no path.
std::string_view RawPath(const Request& r) {
  // The view points into r.target, so it must not outlive the request. "/a%20b?x=1" gives
  // "/a%20b"; without a "?" find gives npos and substr keeps the whole target.
  std::string_view target = r.target;
  if (!target.starts_with("/")) return {};
  return target.substr(0, target.find('?'));
}

}  // namespace

std::string FileErrorValue::Text() const { return op_ + " " + name_ + ": " + cause::ErrnoText(errnum_); }

cause::Error FileError(std::string_view op, std::string_view name, int errnum) {
  return cause::Error(std::make_shared<FileErrorValue>(std::string(op), std::string(name), errnum));
}

// Looks at err itself first, then at what DeError gives for it. 0 means that neither carries a
// FileErrorValue, which toHTTPError answers with 500.
int FileErrno(const cause::Error& err) {
  if (const auto* value = err.As<FileErrorValue>()) return value->Errno();
  if (const auto* value = cause::DeError(err).As<FileErrorValue>()) return value->Errno();
  return 0;
}

HTTPError toHTTPError(const cause::Error& err) {
  switch (FileErrno(err)) {
    case ENOENT:
      return {"404 page not found", 404};
    case EACCES:
    case EPERM:
      return {"403 Forbidden", 403};
    default:
      return {"500 Internal Server Error", 500};
  }
}

void staticHttpProvider::ServeHTTP(ResponseWriter& w, const Request& r, std::string_view path) const {
  std::string name = path.starts_with("/") ? std::string(path) : "/" + std::string(path);
  name = CleanPath(name);
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  cause::Result<std::unique_ptr<File>> opened = fs_->Open(name);
  // An Open that gives neither an error nor a file counts as EIO, hence a 500, so that Stat below
  // is never called on a null file.
  if (!opened.err && !opened.value) opened.err = FileError("open", name, EIO);
  if (opened.err) {
    const HTTPError e = toHTTPError(opened.err);
    return PlainError(w, e.text, e.status);
  }
  // From here on CloseFile runs on every way out, the Stat failure included; on success the
  // reference moves on to ServeContent.
  std::shared_ptr<File> file(opened.value.release(), CloseFile);
  cause::Result<FileInfo> info = file->Stat();
  if (info.err) {
    const HTTPError e = toHTTPError(info.err);
    return PlainError(w, e.text, e.status);
  }
  ServeContent(w, r, info.value.name, info.value.mod_time, std::move(file));
}

cause::Error StaticFS(Router& router, std::string_view path, std::shared_ptr<const FileSystem> fs) {
  if (path.find_first_of(":*") != std::string_view::npos)
    return cause::Plainf("URL parameters can not be used when serving a static folder");
  // The GET and HEAD handlers share this one provider, which their captures keep alive.
  auto provider = std::make_shared<const staticHttpProvider>(std::move(fs));
  Handle handle;
  if (path.empty()) {
    handle = [provider](ResponseWriter& w, const Request& r, const Params&) {
      provider->ServeHTTP(w, r, r.path);
    };
  } else {
    handle = [provider, prefix = std::string(path)](ResponseWriter& w, const Request& r, const Params&) {
      // The cut of the path, and of its escaped form when that is not the usual one.
      const std::string_view raw = RawPath(r);
      // A raw path that is just the usual escaping of r.path needs no test of its own. With the
      // prefix "/static", "/static/a.css" is served as "/a.css", while "/%73tatic/a.css" matches
      // only once unescaped and is answered 404.
      const bool raw_differs = !raw.empty() && raw != EscapePath(r.path);
      if (!r.path.starts_with(prefix) || (raw_differs && !raw.starts_with(prefix))) return NotFound(w);
      provider->ServeHTTP(w, r, std::string_view(r.path).substr(prefix.size()));
    };
  }
  const std::string route = sys::JoinPath({path, "/*filepath"});
  for (const char* method : {"GET", "HEAD"})
    if (cause::Error err = router.Add(method, route, handle)) return err;
  return {};
}

}  // namespace mesh::http
