// The router: exact routes with case, redirects of near misses, automatic OPTIONS, 405 and 404.
#include "mesh/http/router.h"

#include <gtest/gtest.h>

#include "mesh/http/request.h"

namespace mesh::http {
namespace {

using Kind = Match::Kind;

// The handle keeps the pointer and writes through it on each call, so the string must outlive
// every router that holds the handle.
Handle Named(std::string* hit, std::string name) {
  return [hit, name](ResponseWriter&, const Request&, const Params&) { *hit = name; };
}

// The routes store the address of hit, so a copied Fixture would still report into the original.
// Declaring hit before router also means it is destroyed after the handles that point to it.
struct Fixture {
  Fixture() {
    // A registration returns an error that tests false on success, so each of these lines expects
    // the route to be accepted.
    EXPECT_FALSE(router.Add("GET", "/debug/", Named(&hit, "index")));
    EXPECT_FALSE(router.Add("GET", "/debug/cmdline", Named(&hit, "cmdline")));
    EXPECT_FALSE(router.Add("POST", "/debug/symbol", Named(&hit, "symbol-post")));
    EXPECT_FALSE(router.Add("GET", "/debug/symbol", Named(&hit, "symbol-get")));
    EXPECT_FALSE(router.Add("GET", "/stats", Named(&hit, "stats")));
    EXPECT_FALSE(router.Any("/mpc/w", Named(&hit, "write")));
    // The star takes the whole rest of the path, slashes included, and hands it over without the
    // leading slash: /mpc/urn/a/b+c= gives the name a/b+c=.
    EXPECT_FALSE(router.Any("/mpc/urn/*name", Named(&hit, "read")));
    EXPECT_FALSE(router.Any("/files/:id/meta", Named(&hit, "meta")));
    // This matches the root alone and is no catch-all: /nowhere is still not found in the tests
    // below.
    EXPECT_FALSE(router.Any("/", Named(&hit, "forward")));
    EXPECT_FALSE(router.Any("/mpc/invoke", Named(&hit, "invoke")));
  }
  std::string hit;
  Router router;
};

TEST(RouterTest, RoutesExactPathsWithCaseAndHandsOverParameters) {
  Fixture f;
  struct Case {
    std::string method, path, handle;
    Params params;
  };
  // OPTIONS on "/" reaches the handler because the route was added with Any; the automatic answer
  // is left to paths such as /stats that have no OPTIONS route.
  const Case cases[] = {
      {"GET", "/stats", "stats", {}},
      {"GET", "/debug/", "index", {}},
      {"POST", "/debug/symbol", "symbol-post", {}},
      {"GET", "/debug/symbol", "symbol-get", {}},
      {"HEAD", "/", "forward", {}},
      {"OPTIONS", "/", "forward", {}},
      {"TRACE", "/mpc/invoke", "invoke", {}},
      {"CONNECT", "/mpc/invoke", "invoke", {}},
      {"PATCH", "/mpc/w", "write", {}},
      {"GET", "/mpc/urn/abc", "read", {{"name", "abc"}}},
      {"GET", "/mpc/urn/a/b+c=", "read", {{"name", "a/b+c="}}},
      {"DELETE", "/files/7/meta", "meta", {{"id", "7"}}},
  };
  for (const Case& c : cases) {
    Match m = f.router.Lookup(c.method, c.path);
    // A fatal check, since the handle is dereferenced below and only a route match is known to
    // carry one.
    ASSERT_EQ(m.kind, Kind::kRoute) << c.method << " " << c.path;
    BufferedResponse w;
    (*m.handle)(w, Request{}, m.params);
    // Running the handle shows which route was chosen, which the kind alone would not tell.
    EXPECT_EQ(f.hit, c.handle) << c.method << " " << c.path;
    EXPECT_EQ(m.params, c.params) << c.path;
  }
}

TEST(RouterTest, NearMissesAreRedirectedToTheRoute) {
  Fixture f;
  struct Case {
    std::string method, path;
    Kind kind;
    std::string location;
    int status;
  };
  // GET and HEAD are redirected with 301, other methods with 308, which obliges the client to
  // repeat the method and body. Only the fixed part of a route is corrected for case: /MPC/URN/Key
  // becomes /mpc/urn/Key, with the parameter untouched. Dot segments are resolved first, so in
  // //debug/./x/../cmdline the x is cancelled by the two dots after it.
  const Case cases[] = {
      {"GET", "/stats/", Kind::kRedirect, "/stats", 301},
      {"HEAD", "/mpc/invoke/", Kind::kRedirect, "/mpc/invoke", 301},
      // A GET route takes no HEAD.
      {"HEAD", "/stats/", Kind::kNotFound, "", 0},
      {"GET", "/debug", Kind::kRedirect, "/debug/", 301},
      {"GET", "/Stats", Kind::kRedirect, "/stats", 301},
      {"GET", "/DEBUG/CmdLine", Kind::kRedirect, "/debug/cmdline", 301},
      {"GET", "//debug/./x/../cmdline", Kind::kRedirect, "/debug/cmdline", 301},
      {"GET", "/debug/../stats/", Kind::kRedirect, "/stats", 301},
      {"POST", "/mpc/invoke/", Kind::kRedirect, "/mpc/invoke", 308},
      {"PUT", "/MPC/Invoke", Kind::kRedirect, "/mpc/invoke", 308},
      {"GET", "/MPC/URN/Key", Kind::kRedirect, "/mpc/urn/Key", 301},
      // Never for CONNECT; never to a route of another method.
      {"CONNECT", "/mpc/invoke/", Kind::kNotFound, "", 0},
      {"PUT", "/stats/", Kind::kNotFound, "", 0},
      {"POST", "/debug/cmdline/", Kind::kNotFound, "", 0},
  };
  for (const Case& c : cases) {
    Match m = f.router.Lookup(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    // Location and status are compared in the not-found cases too, where they must stay empty and
    // 0.
    EXPECT_EQ(m.location, c.location) << c.method << " " << c.path;
    EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
  }
}

TEST(RouterTest, OptionsAndMethodsWithoutRouteListTheAllowedMethodsSorted) {
  Fixture f;
  struct Case {
    std::string method, path;
    Kind kind;
    std::string allow;
  };
  // OPTIONS appears in the list even where no route was added for it, and takes its place in the
  // order: /debug/symbol has GET and POST and yields GET, OPTIONS, POST. An unknown path gives 404
  // even to OPTIONS, and so does /mpc/urn/, because the starred name may not be empty.
  const Case cases[] = {
      {"OPTIONS", "/stats", Kind::kOptions, "GET, OPTIONS"},
      {"PUT", "/stats", Kind::kNotAllowed, "GET, OPTIONS"},
      {"DELETE", "/debug/symbol", Kind::kNotAllowed, "GET, OPTIONS, POST"},
      {"OPTIONS", "/debug/symbol", Kind::kOptions, "GET, OPTIONS, POST"},
      {"GET", "/nowhere", Kind::kNotFound, ""},
      {"OPTIONS", "/nowhere", Kind::kNotFound, ""},
      {"GET", "/mpc/urn/", Kind::kNotFound, ""},
  };
  for (const Case& c : cases) {
    Match m = f.router.Lookup(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(m.allow, c.allow) << c.method << " " << c.path;
  }
}

TEST(RouterTest, AnswersOfRequestsWithoutRoute) {
  Fixture f;
  {
    BufferedResponse w;
    Router::Answer(w, "GET", "a=1&b=%20", f.router.Lookup("GET", "/stats/"));
    EXPECT_EQ(w.Status(), 301);
    // The query goes into the header exactly as received, with %20 not encoded again, while the
    // link in the body has its ampersand escaped for HTML.
    EXPECT_EQ(w.Fields()["Location"], "/stats?a=1&b=%20");
    EXPECT_EQ(w.Fields()["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(w.Body(), "<a href=\"/stats?a=1&amp;b=%20\">Moved Permanently</a>.\n\n");
  }
  {
    BufferedResponse w;
    Router::Answer(w, "POST", "", f.router.Lookup("POST", "/MPC/invoke"));
    EXPECT_EQ(w.Status(), 308);
    EXPECT_EQ(w.Fields()["Location"], "/mpc/invoke");
    // The short HTML note goes with the redirected GET above; a POST gets the header alone.
    EXPECT_EQ(w.Body(), "");
  }
  {
    BufferedResponse w;
    Router::Answer(w, "PUT", "", f.router.Lookup("PUT", "/stats"));
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.Fields()["Allow"], "GET, OPTIONS");
    EXPECT_EQ(w.Body(), "Method Not Allowed\n");
  }
  {
    BufferedResponse w;
    Router::Answer(w, "OPTIONS", "", f.router.Lookup("OPTIONS", "/stats"));
    // Without a handler the router itself answers OPTIONS with success and an empty body, the
    // methods being in Allow.
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Fields()["Allow"], "GET, OPTIONS");
    EXPECT_EQ(w.Body(), "");
  }
  {
    BufferedResponse w;
    Router::Answer(w, "GET", "", f.router.Lookup("GET", "/x"));
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.Fields()["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(w.Fields()["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

TEST(RouterTest, RefusesBadRoutes) {
  Router router;
  const Handle none = [](ResponseWriter&, const Request&, const Params&) {};
  EXPECT_FALSE(router.Add("GET", "/a", none));
  // An error tests true. The same method and path may not be added twice, whereas the next line
  // adds another method to that path without trouble.
  EXPECT_TRUE(router.Add("GET", "/a", none));
  EXPECT_FALSE(router.Add("POST", "/a", none));
  // The three refusals from here on are a path without its leading slash, a parameter without a
  // name, and a starred name that is not the last segment.
  EXPECT_TRUE(router.Add("GET", "a", none));
  EXPECT_TRUE(router.Add("GET", "/b/:", none));
  EXPECT_TRUE(router.Add("GET", "/b/*x/y", none));
}

TEST(RouterTest, CleanPathAndEscapePath) {
  // A trailing slash survives cleaning, so /a/b/../ becomes /a/ while /a/b/.. becomes /a. Two dots
  // above the root stay at the root: /a/../../b gives /b.
  const std::pair<std::string, std::string> clean[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},       {"//a//b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;
  // Escaping works on bytes, so the two UTF-8 bytes of the umlaut become %C3%BC. The percent sign
  // is escaped as well, so a path that is already escaped would be escaped a second time.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/k+v=;x:@$&,~"), "/k+v=;x:@$&,~");
}

TEST(ResponseTest, SniffsTheTypeOfABodyWithoutOne) {
  // The explicit length of the last entry matters: built from the literal alone, the string would
  // end at the zero byte and be the harmless text "a".
  const std::pair<std::string, std::string> cases[] = {
      {"E0000000000", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string("a\0b", 3), "application/octet-stream"},
  };
  for (const auto& [body, type] : cases) EXPECT_EQ(DetectContentType(body), type) << body;
  BufferedResponse typed;
  // A type set beforehand wins over sniffing.
  typed.Header().set("Content-Type", "application/json");
  (void)typed.Write("{}");
  EXPECT_EQ(typed.Fields()["Content-Type"], "application/json");
  // Headers set once the status went out are not sent.
  typed.Header().set("X-Late", "1");
  // The Write above already sent the status with the headers of that moment, so Fields no longer
  // follows changes made through Header.
  EXPECT_EQ(typed.Fields().count("X-Late"), 0u);
  BufferedResponse empty;
  empty.WriteHeader(200);
  // With no body there is nothing to sniff, so no type is made up.
  EXPECT_EQ(empty.Fields().count("Content-Type"), 0u);
}

}  // namespace
}  // namespace mesh::http
