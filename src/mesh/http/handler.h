// The plug-in interfaces of the HTTP transport: request handlers on a path of their own, and the
// file storage behind upload and download.
//
// Thread-safe: every registered provider is one shared instance that serves many requests at once.
#pragma once

#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/http/response.h"
#include "mesh/http/router.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/context.h"

namespace mesh::http {

struct Request;

// A handler plug-in (registry key "Handler"): served at its annotation's Pattern for the nine
// methods of kAnyMethods. It runs on the shared worker pool and may block.
class Handler : public macro::SPI {
 public:
  static constexpr std::string_view kTypeName = "http.Handler";
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) const = 0;
  // The most body bytes its requests may bring, and the answer to more.
  virtual BodyBound Bound() const { return {}; }
};

// The file storage plug-in (registry key "MimeAccess"): a key-value store of byte strings. The
// hosting program may register one; none is registered in this system.
class MimeAccess {
 public:
  static constexpr std::string_view kTypeName = "http.MimeAccess";
  virtual ~MimeAccess() = default;
  // The value under key; a failure of code E0000000404 when nothing is stored there.
  virtual cause::Result<std::string> Get(const macro::ContextPtr& ctx, const std::string& key) const = 0;
  // Stores value under key.
  virtual cause::Error Set(const macro::ContextPtr& ctx, const std::string& key,
                           const std::string& value) const = 0;
};

}  // namespace mesh::http
