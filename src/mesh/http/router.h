// The request router of the HTTP provider: routes by method and path, with the answers for the
// requests that no route takes.
//
// A route's path is matched exactly and with case: its segments are literal, except ":name", which
// takes one non-empty segment, and a last "*name", which takes the rest of the path (one or more
// segments, not empty); each hands its text over as a route parameter. For a request that no route
// of its method takes, in this order:
// - a path that a route of the method has with or without a trailing slash, or that such a route
//   matches once the path is cleaned ("." and ".." resolved, repeated slashes collapsed) and its
//   letter case ignored, is redirected to the route's path (the query kept): 301 for GET and HEAD,
//   308 for every other method, so that a body is sent again (never for CONNECT or the path "/");
// - OPTIONS on a path that routes of other methods take is answered 200 with "Allow";
// - any other method on such a path is answered 405 with "Allow";
// - anything else is "404 page not found".
// "Allow" lists the methods that take the path, with OPTIONS, sorted and joined by ", ".
//
// Each route carries the most body bytes that its requests may bring (the server refuses more
// before it reads them).
//
// Thread-safe: routes are added before serving; lookups from any thread afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/http/response.h"

namespace mesh::http {

struct Request;

// The values of a route's ":name" segments, in order.
using Params = std::vector<std::pair<std::string, std::string>>;
using Handle = std::function<void(ResponseWriter&, const Request&, const Params&)>;

// The nine methods that `Any` routes.
inline constexpr std::string_view kAnyMethods[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                                   "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// The body a request may bring where its route sets no other bound, and where no route takes it.
inline constexpr uint64_t kDefaultBodyLimit = uint64_t{1} << 20;

// The most body bytes a route's requests may bring, and the plain-error answer to more; and
// whether its handler, which then must never block, runs on the connection's event loop instead
// of the shared pool: for every request (on_loop), or for those that on_loop_for tells (it runs on
// the loop before the handler, so it must be quick and never block itself).
struct BodyBound {
  uint64_t bytes = kDefaultBodyLimit;
  int status = 413;
  std::string text = "http: request body too large";
  bool on_loop = false;
  std::function<bool(const Request&)> on_loop_for = nullptr;
};

// What a lookup found.
struct Match {
  enum class Kind { kRoute, kRedirect, kOptions, kNotAllowed, kNotFound };
  Kind kind = Kind::kNotFound;
  const Handle* handle = nullptr;    // kRoute
  Params params;                     // kRoute
  const BodyBound* bound = nullptr;  // kRoute
  std::string location;              // kRedirect: the route's path (without the query)
  int status = 0;                    // kRedirect: 301 or 308
  std::string allow;                 // kOptions, kNotAllowed
};

class Router {
 public:
  // Adds a route. Fails on a path that does not start with "/", an empty ":" segment, or a
  // method and path that already have a route.
  cause::Error Add(std::string_view method, std::string_view path, Handle handle, BodyBound bound = {});
  // The route for each of the nine methods of kAnyMethods.
  cause::Error Any(std::string_view path, const Handle& handle, const BodyBound& bound = {});

  Match Lookup(std::string_view method, std::string_view path) const;

  // Answers a lookup that found no route: the redirect (with raw_query, when not empty, after
  // "?"), the automatic OPTIONS, the 405 or the 404. REQUIRES: match.kind is not kRoute.
  static void Answer(ResponseWriter& w, std::string_view method, std::string_view raw_query,
                     const Match& match);

 private:
  struct Route {
    std::string path;
    std::vector<std::string> segments;  // the path split at "/", without the leading empty piece
    bool has_params = false;
    // method -> handle and body bound
    std::vector<std::pair<std::string, std::pair<Handle, BodyBound>>> methods;
    const std::pair<Handle, BodyBound>* Of(std::string_view method) const;
  };
  // A route of method (any method when empty) whose path matches path, with case or ignoring it;
  // params gets its parameters.
  const Route* Find(std::string_view path, bool fold, std::string_view method, Params* params) const;
  // The path that route gives for a path that it matches (its literal segments, path's values).
  static std::string Canonical(const Route& route, std::string_view path);
  std::string Allowed(std::string_view path, std::string_view method) const;

  std::vector<Route> routes_;
  std::unordered_map<std::string, size_t> literal_;  // path of a route without parameters -> index
};

// The path with "." and ".." resolved and repeated slashes collapsed, rooted at "/", keeping a
// trailing slash.
std::string CleanPath(std::string_view path);

// The path in the escaped form of a URL (letters, digits, "-_.~$&+,/:;=@" kept).
std::string EscapePath(std::string_view path);

}  // namespace mesh::http
