// Tests of address URLs and address lists.
#include "mesh/types/url.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace mesh::types {
namespace {

using Strings = std::vector<std::string>;

// Writing back normalises the text: a missing scheme becomes https, the scheme is lower-cased, the
// query is sorted by key with the first value of a repeated key kept, and a space in the path
// becomes %20. A list of addresses stays together as one host.
TEST(URLTest, ParseAndWriteBack) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"127.0.0.1:7304", "https://127.0.0.1:7304"},
      {"grpc://a:1,b:2/x?s=1&v=2&s=3", "grpc://a:1,b:2/x?s=1&v=2"},
      {"GRPC://a:1", "grpc://a:1"},
      {"tcp://u:p@a:1/p/q#frag", "tcp://u:p@a:1/p/q#frag"},
      {"tcp://a:1/a%20b", "tcp://a:1/a%20b"},
      {"tcp://a:1/a b", "tcp://a:1/a%20b"},
      {"tcp://a:/x", "tcp://a:/x"},
      {"tcp://a:1?z=2&y=1", "tcp://a:1?y=1&z=2"},
      {"host", "https://host"},
  };
  for (const Case& c : cases) {
    Capture log;
    URL url = ParseURL(nullptr, c.text);
    EXPECT_EQ(url.String(), c.want) << c.text;
    // An empty log shows that none of these texts took the error path, which writes a line and
    // keeps the text as given.
    EXPECT_EQ(log.Text(), "") << c.text;
  }
  URL url = ParseURL(nullptr, "grpc://a:1,b:2/x?s=1&v=2&s=3");
  ASSERT_TRUE(url.Uri());
  EXPECT_EQ(url.Uri()->scheme, "grpc");
  EXPECT_EQ(url.Uri()->host, "a:1,b:2");
  // The query holds s twice, as 1 and as 3, and the first one wins.
  EXPECT_EQ(url.GetS(), "1");
  EXPECT_EQ(url.GetV(), "2");
}

TEST(URLTest, UnparsableTextsAreKept) {
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"a:x", "parse \"https://a:x\": invalid port \":x\" after host"},
      {"tcp://a:1,b:x/p", "parse \"tcp://a:1,b:x/p\": invalid port \":x\" after host"},
      {"tcp://a b:1", "parse \"tcp://a b:1\": invalid character \" \" in host name"},
      {"tcp://a:1/%zz", "parse \"tcp://a:1/%zz\": invalid URL escape \"%zz\""},
      {"a_b://h:1", "parse \"a_b://h:1\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    Capture log;
    URL url = ParseURL(nullptr, c.text);
    EXPECT_EQ(url.String(), c.text);
    EXPECT_FALSE(url.Uri());
    // Without a parsed address there is no query to take off, so NQ gives the kept text.
    EXPECT_EQ(url.NQ(), c.text);
    EXPECT_TRUE(log.HoldsAt("ERR", "Parse url " + c.text + ", " + c.reason)) << log.Text();
  }
  Capture log;
  // A list that cannot be parsed counts as a single entry, so callers still get the text they
  // passed in.
  EXPECT_EQ(URC("a:x").Addrs(), Strings{"a:x"});
  EXPECT_EQ(URC("a:x").Members(), Strings{"a:x"});
  EXPECT_TRUE(log.HoldsAt("ERR", "Parse a:x, parse \"https://a:x\": invalid port \":x\" after host"))
      << log.Text();
}

// Each row ties a query key to its setter and getter through member pointers. A setter wired to
// the wrong key shows up in the written query, a getter in the value read.
TEST(URLTest, EveryOptionHasItsKey) {
  using Setter = URL& (URL::*)(std::string);
  using Getter = const std::string& (URL::*)() const;
  struct Case {
    std::string key;
    Setter set;
    Getter get;
  } cases[] = {
      {"s", &URL::SetS, &URL::GetS},    {"g", &URL::SetG, &URL::GetG}, {"p", &URL::SetP, &URL::GetP},
      {"k", &URL::SetK, &URL::GetK},    {"v", &URL::SetV, &URL::GetV}, {"d", &URL::SetD, &URL::GetD},
      {"t", &URL::SetT, &URL::GetT},    {"h", &URL::SetH, &URL::GetH}, {"e", &URL::SetE, &URL::GetE},
      {"c", &URL::SetC, &URL::GetC},    {"w", &URL::SetW, &URL::GetW}, {"f", &URL::SetF, &URL::GetF},
      {"o", &URL::SetO, &URL::GetO},    {"l", &URL::SetL, &URL::GetL}, {"i", &URL::SetI, &URL::GetI},
      {"db", &URL::SetDB, &URL::GetDB},
  };
  for (const Case& c : cases) {
    URL read = ParseURL(nullptr, "tcp://a:1/p?" + c.key + "=x1&" + c.key + "=x2");
    EXPECT_EQ((read.*c.get)(), "x1") << c.key;
    URL url = ParseURL(nullptr, "tcp://a:1/p?zz=1");
    // The setters return the object itself, not a copy, which is what makes chained calls work on
    // one URL.
    URL& same = (url.*c.set)("a b&c");
    EXPECT_EQ(&same, &url);
    // The getter gives the plain value, while the query text holds it escaped: the space becomes a
    // plus sign and the ampersand %26, so the value cannot split into two options.
    EXPECT_EQ((url.*c.get)(), "a b&c");
    std::string key = c.key;
    // The key's place follows from the sorted query: db comes before zz, although it was added
    // later.
    std::string want =
        key < "zz" ? "tcp://a:1/p?" + key + "=a+b%26c&zz=1" : "tcp://a:1/p?zz=1&" + key + "=a+b%26c";
    EXPECT_EQ(url.String(), want) << c.key;
    (url.*c.set)("");
    // Setting the empty text removes the key altogether instead of leaving it with an empty value.
    EXPECT_EQ(url.String(), "tcp://a:1/p?zz=1") << c.key;
  }
}

TEST(URLTest, OptionsRewriteTheQuery) {
  URL url = ParseURL(nullptr, "tcp://a:1/p?z=9&s=1&a=%2F");
  // Removing s and adding p rebuilds the whole query: p lands between a and z, and the value of a,
  // a slash, is escaped again as %2F.
  url.SetS("").SetP("x");
  EXPECT_EQ(url.String(), "tcp://a:1/p?a=%2F&p=x&z=9");
  ASSERT_TRUE(url.Uri());
  // The setters also update the parsed address, so String and Uri must not drift apart.
  EXPECT_EQ(url.Uri()->raw_query, "a=%2F&p=x&z=9");
  EXPECT_EQ(url.AsURC().String(), url.String());

  std::optional<URI> none;
  URL empty = FromURL(none);
  EXPECT_EQ(empty.String(), "");
  EXPECT_FALSE(empty.Uri());
  // Without a parsed address the host and scheme setters change nothing.
  EXPECT_EQ(empty.SetHost("x:1").SetSchema("tcp").String(), "");
}

TEST(URLTest, NQLeavesTheHeldQueryAlone) {
  URL url = ParseURL(nullptr, "tcp://a:1/p?s=1&z=2");
  // NQ has to work on a copy. If it cleared the held query, the String call after it would lose s
  // and z.
  EXPECT_EQ(url.NQ(), "tcp://a:1/p");
  EXPECT_EQ(url.String(), "tcp://a:1/p?s=1&z=2");
  EXPECT_EQ(url.NQ(), "tcp://a:1/p");
}

TEST(URLTest, HostAndScheme) {
  URL url = ParseURL(nullptr, "tcp://a:1/p?s=1");
  url.SetHost("b:2");
  EXPECT_EQ(url.String(), "tcp://b:2/p?s=1");
  url.SetSchema("grpc");
  EXPECT_EQ(url.String(), "grpc://b:2/p?s=1");
}

// Addrs gives the bare addresses, Members repeats the scheme, path and query around each one, and
// IPv also drops the ports. A list without a scheme, and the one written with TCP in capitals,
// have bare addresses as members.
TEST(URCTest, ListOperations) {
  struct Case {
    std::string text;
    Strings addrs, members, ipv;
  } cases[] = {
      {"a:1,b:2", {"a:1", "b:2"}, {"a:1", "b:2"}, {"a", "b"}},
      {"tcp://a:1,b:2/p", {"a:1", "b:2"}, {"tcp://a:1/p", "tcp://b:2/p"}, {"a", "b"}},
      {"TCP://a:1,b:2", {"a:1", "b:2"}, {"a:1", "b:2"}, {"a", "b"}},
      {"grpc://a,b:2?x=1", {"a", "b:2"}, {"grpc://a?x=1", "grpc://b:2?x=1"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    URC urc(c.text);
    EXPECT_EQ(urc.Addrs(), c.addrs) << c.text;
    EXPECT_EQ(urc.Members(), c.members) << c.text;
    EXPECT_EQ(urc.IPv(), c.ipv) << c.text;
    EXPECT_EQ(urc.String(), c.text);
  }
  EXPECT_EQ(URC("a:1").Url(nullptr).String(), "https://a:1");
}

// The first group gets the larger share: three addresses split into two and one. A single address
// stays in the first group and leaves the second empty.
TEST(URCTest, Failover) {
  auto three = URC("tcp://a:1,b:2,c:3").Failover();
  EXPECT_EQ(three.first, (Strings{"tcp://a:1", "tcp://b:2"}));
  EXPECT_EQ(three.second, (Strings{"tcp://c:3"}));
  auto one = URC("tcp://a:1").Failover();
  EXPECT_EQ(one.first, (Strings{"tcp://a:1"}));
  EXPECT_TRUE(one.second.empty());
}

TEST(URLTest, SchemeRule) {
  struct Case {
    std::string text, scheme;
  } cases[] = {
      {"a:1", "https"},
      {"grpc://a:1", "grpc"},
      {"g_2://a:1", ""},  // kept as written, and not a scheme by the URL syntax
      {"x/y://a:1", "https"},
  };
  // The part before :// counts as a scheme only if it looks like one. The slash in x/y rules it
  // out, so https is put in front, while g_2 passes this rule and then fails in the URL parser. An
  // empty expected scheme marks that error case.
  for (const Case& c : cases) {
    auto uri = FormatURLWithSchema(c.text, "https");
    if (c.scheme.empty()) {
      EXPECT_TRUE(uri.err) << c.text;
    } else {
      ASSERT_FALSE(uri.err) << c.text << uri.err.Text();
      EXPECT_EQ(uri.value.scheme, c.scheme) << c.text;
    }
  }
}

}  // namespace
}  // namespace mesh::types
