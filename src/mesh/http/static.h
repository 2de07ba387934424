// The serving of web file systems: the routes of StaticFS and the handler staticHttpProvider.
//
// StaticFS registers GET and HEAD on the path joined with "/*filepath"; a path with ":" or "*"
// is refused with "URL parameters can not be used when serving a static folder". A non-empty
// path is cut from the front of the request's path first (a request whose path, or raw path when
// it is escaped otherwise, does not start with it is "404 page not found").
//
// staticHttpProvider serves the rest of the path: rooted ("/" put in front when missing) and
// cleaned ("." and ".." resolved, repeated and trailing slashes dropped), so that no name outside
// the file system can be asked for; the file is opened, asked for its name and modification time
// and served by ServeContent (see content.h), and closed once its answer is out (a close error
// is logged at error level). A failure to open the file or to read its information is answered
// by toHTTPError.
//
// Thread-safe: the handler holds only its file system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/http/request.h"
#include "mesh/http/response.h"
#include "mesh/http/router.h"
#include "mesh/http/webfs.h"

namespace mesh::http {

// The plain-text answer to a failure of a file system.
struct HTTPError {
  std::string text;
  int status = 500;
};
// "404 page not found" (404) for a missing file, "403 Forbidden" (403) for a permission failure,
// "500 Internal Server Error" (500) for anything else.
HTTPError toHTTPError(const cause::Error& err);

class staticHttpProvider {
 public:
  explicit staticHttpProvider(std::shared_ptr<const FileSystem> fs) : fs_(std::move(fs)) {}
  // Answers r with the file of path (the request's path after any cut).
  void ServeHTTP(ResponseWriter& w, const Request& r, std::string_view path) const;

 private:
  const std::shared_ptr<const FileSystem> fs_;
};

cause::Error StaticFS(Router& router, std::string_view path, std::shared_ptr<const FileSystem> fs);

}  // namespace mesh::http
