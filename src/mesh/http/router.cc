// The request router of the HTTP provider.
#include "mesh/http/router.h"

#include <algorithm>

#include "mesh/cause/strings.h"
#include "mesh/sys/file.h"

namespace mesh::http {
namespace {

// Keeps routes in the order they were added, with an index of the parameterless ones by path, and
// turns a method and path into a handler or a fallback answer. Lookup first asks Find for a route
// of the method, then tries redirect targets, then collects the other methods of the path; Answer
// writes out each result but a route. A Match points into the stored routes, so adding a route may
// leave it dangling. The pieces made here are views and must not outlive the path.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> pieces = cause::Split(path, '/');
  if (!pieces.empty()) pieces.erase(pieces.begin());  // before the leading "/"
  return pieces;
}

bool IsParam(std::string_view segment) { return !segment.empty() && segment[0] == ':'; }
bool IsCatchAll(std::string_view segment) { return !segment.empty() && segment[0] == '*'; }

// Quotes are escaped as well because the result goes inside a quoted href. One pass over the input
// keeps the added "&" from being escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The pointer is into methods, so it holds only until a method is added to this route or the route
// moves.
const std::pair<Handle, BodyBound>* Router::Route::Of(std::string_view method) const {
  for (const auto& [m, handle] : methods)
    if (m == method) return &handle;
  return nullptr;
}

cause::Error Router::Add(std::string_view method, std::string_view path, Handle handle, BodyBound bound) {
  if (path.empty() || path[0] != '/') return cause::Errorf("path must begin with '/' in path '%s'", path);
  // The route is built and checked apart from routes_, so a failed Add changes nothing.
  Route route;
  route.path = std::string(path);
  for (std::string_view segment : Segments(path)) {
    if (segment == ":")
      return cause::Errorf("wildcards must be named with a non-empty name in path '%s'", path);
    if (segment == "*")
      return cause::Errorf("wildcards must be named with a non-empty name in path '%s'", path);
    if (!route.segments.empty() && IsCatchAll(route.segments.back()))
      return cause::Errorf("catch-all routes are only allowed at the end of the path in path '%s'", path);
    route.has_params = route.has_params || IsParam(segment) || IsCatchAll(segment);
    route.segments.emplace_back(segment);
  }
  for (Route& existing : routes_) {
    // Paths are compared as text, so "/a/:x" and "/a/:y" are two routes; where both have the
    // method, Find takes the one added first.
    if (existing.path != route.path) continue;
    if (existing.Of(method)) return cause::Errorf("a handle is already registered for path '%s'", path);
    existing.methods.push_back({std::string(method), {std::move(handle), bound}});
    return {};
  }
  route.methods.push_back({std::string(method), {std::move(handle), bound}});
  // The size before the push is the new route's index. An index stays valid when the vector grows,
  // where a pointer would not.
  if (!route.has_params) literal_[route.path] = routes_.size();
  routes_.push_back(std::move(route));
  return {};
}

cause::Error Router::Any(std::string_view path, const Handle& handle, const BodyBound& bound) {
  // Stops at the first failure and keeps what was added: if the path already has PUT, GET and POST
  // stay registered and the rest are not.
  for (std::string_view method : kAnyMethods)
    if (cause::Error err = Add(method, path, handle, bound)) return err;
  return {};
}

namespace {

// Whether the route's segments match the path's pieces; params gets the values.
bool Matches(const std::vector<std::string>& segments, const std::vector<std::string_view>& pieces, bool fold,
             Params* params) {
  const bool catch_all = !segments.empty() && IsCatchAll(segments.back());
  if (catch_all ? pieces.size() < segments.size() : pieces.size() != segments.size()) return false;
  const size_t fixed = catch_all ? segments.size() - 1 : segments.size();
  for (size_t i = 0; i < fixed; ++i) {
    const std::string& segment = segments[i];
    if (IsParam(segment) ? pieces[i].empty()
                         : !(fold ? cause::EqualFold(segment, pieces[i]) : segment == pieces[i]))
      return false;
  }
  std::string rest;
  if (catch_all) {
    for (size_t i = fixed; i < pieces.size(); ++i) {
      if (i > fixed) rest.push_back('/');
      rest.append(pieces[i]);
    }
    if (rest.empty()) return false;
  }
  // Written only after the whole route has matched, so a route that fails halfway leaves no values
  // behind.
  if (params) {
    params->clear();
    for (size_t i = 0; i < fixed; ++i)
      if (IsParam(segments[i])) params->emplace_back(segments[i].substr(1), pieces[i]);
    if (catch_all) params->emplace_back(segments.back().substr(1), std::move(rest));
  }
  return true;
}

}  // namespace

const Router::Route* Router::Find(std::string_view path, bool fold, std::string_view method,
                                  Params* params) const {
  // A literal path wins over parameter routes, even those added earlier: "/users/me" comes before
  // "/users/:id". If it lacks the method, the search goes on to the parameter routes.
  if (auto it = literal_.find(std::string(path)); it != literal_.end()) {
    const Route& route = routes_[it->second];
    if (method.empty() || route.Of(method)) return &route;
  }
  const std::vector<std::string_view> pieces = Segments(path);
  for (const Route& route : routes_) {
    // The index has already settled exact literal paths; only a search that ignores case must try
    // those routes again.
    if (!fold && !route.has_params) continue;
    if (!method.empty() && !route.Of(method)) continue;
    if (Matches(route.segments, pieces, fold, params)) return &route;
  }
  return nullptr;
}

std::string Router::Canonical(const Route& route, std::string_view path) {
  const std::vector<std::string_view> pieces = Segments(path);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    out.push_back('/');
    // Literal segments take the route's spelling, while values and all that a catch-all covers
    // keep the request's: "/USERS/Bob" on "/users/:id" becomes "/users/Bob".
    const bool literal =
        i < route.segments.size() && !IsParam(route.segments[i]) && !IsCatchAll(route.segments[i]);
    out += literal ? route.segments[i] : std::string(pieces[i]);
  }
  return out.empty() ? "/" : out;
}

std::string Router::Allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> allowed;
  const std::vector<std::string_view> pieces = Segments(path);
  for (const Route& route : routes_) {
    if (!Matches(route.segments, pieces, false, nullptr)) continue;
    for (const auto& [m, handle] : route.methods)
      if (m != method && m != "OPTIONS" && std::find(allowed.begin(), allowed.end(), m) == allowed.end())
        allowed.push_back(m);
  }
  // OPTIONS routes are left out above, so a path that only they take gives an empty result. With
  // GET and POST routes, a PUT gets "GET, OPTIONS, POST".
  if (allowed.empty()) return {};
  allowed.emplace_back("OPTIONS");
  std::sort(allowed.begin(), allowed.end());
  return cause::Join(allowed, ", ");
}

Match Router::Lookup(std::string_view method, std::string_view path) const {
  Match match;
  if (const Route* route = Find(path, false, method, &match.params)) {
    const auto* handle = route->Of(method);
    match.kind = Match::Kind::kRoute;
    match.handle = &handle->first;
    match.bound = &handle->second;
    return match;
  }
  match.params.clear();
  if (method != "CONNECT" && path != "/") {
    // Set ahead for whichever redirect is found below, and put back to 0 when there is none.
    match.status = method == "GET" || method == "HEAD" ? 301 : 308;
    auto toggle = [](std::string_view p) {
      return !p.empty() && p.back() == '/' ? std::string(p.substr(0, p.size() - 1)) : std::string(p) + "/";
    };
    // The same path with or without a trailing slash.
    if (std::string other = toggle(path); !other.empty() && Find(other, false, method, nullptr)) {
      match.kind = Match::Kind::kRedirect;
      match.location = std::move(other);
      return match;
    }
    // The cleaned path, its case ignored, with or without a trailing slash.
    const std::string cleaned = CleanPath(path);
    // For each candidate an exact match is preferred to one that ignores case. With "/users/:id",
    // "/Users//7" is cleaned to "/Users/7", matches only without case, and redirects to
    // "/users/7".
    for (const std::string& candidate : {cleaned, toggle(cleaned)}) {
      const Route* route = Find(candidate, false, method, nullptr);
      if (!route) route = Find(candidate, true, method, nullptr);
      if (!route) continue;
      std::string location = Canonical(*route, candidate);
      // A redirect to the very path requested would loop, so the next candidate is tried.
      if (location == path) continue;
      match.kind = Match::Kind::kRedirect;
      match.location = std::move(location);
      return match;
    }
    match.status = 0;
  }
  match.allow = Allowed(path, method);
  // With no other method on the path, the kind stays kNotFound.
  if (!match.allow.empty())
    match.kind = method == "OPTIONS" ? Match::Kind::kOptions : Match::Kind::kNotAllowed;
  return match;
}

void Router::Answer(ResponseWriter& w, std::string_view method, std::string_view raw_query,
                    const Match& match) {
  namespace bh = ::boost::beast::http;
  switch (match.kind) {
    case Match::Kind::kRedirect: {
      std::string location = EscapePath(match.location);
      // The query is added after escaping, as it came; EscapePath would turn its "?" into "%3F"
      // and any "%" into "%25".
      if (!raw_query.empty()) location += "?" + std::string(raw_query);
      w.Header().set(bh::field::location, location);
      const bool page = method == "GET" || method == "HEAD";
      if (page) w.Header().set(bh::field::content_type, "text/html; charset=utf-8");
      w.WriteHeader(match.status);
      if (page) {
        const char* text = match.status == 301 ? "Moved Permanently" : "Permanent Redirect";
        (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">" + text + "</a>.\n\n");
      }
      return;
    }
    case Match::Kind::kOptions:
      w.Header().set(bh::field::allow, match.allow);
      w.WriteHeader(200);
      return;
    case Match::Kind::kNotAllowed:
      w.Header().set(bh::field::allow, match.allow);
      // PlainError replaces the content type and drops the length but leaves "Allow" in place, so
      // that header can be set first.
      PlainError(w, "Method Not Allowed", 405);
      return;
    default:
      NotFound(w);
  }
}

std::string CleanPath(std::string_view path) {
  std::string out = sys::CleanPath(std::string("/").append(path));
  // The cleaned path has lost its trailing slash, which matters to routing, so it is put back; the
  // root is left out so that it does not become "//".
  if (out != "/" && !path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that a byte from 0x80 up gives a valid index into kHex: 0xC3 becomes "%C3".
    // Escaping goes byte by byte, not by character.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace mesh::http
