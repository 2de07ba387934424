// Tests of addresses and the list of mesh servers.
#include "mesh/tool/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace mesh::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how one address text becomes a host and port, and how a comma-separated list becomes
// servers that callers draw from. Available sets a server's flag, Any and Many answer from the
// servers then on offer, and All keeps naming the whole list. The later tests mark servers away
// and back to pin down what stays on offer, the last one with four threads marking while four
// others read.
TEST(NewAddrTest, ParsesHostAndPortWithDefault) {
  struct Case {
    std::string_view text;
    std::string host;
    int64_t port;
  };
  // The second piece between colons is the port, so "h:2:3" gives 2, while "[::1]:80" gives host
  // "[" and, its second piece being empty, the default 1. Blank text gives port 0 instead of the
  // default, and spaces around a host are kept.
  const Case cases[] = {
      {"", "", 0},      {"  \t", "", 0},      {"h", "h", 1},     {"h:x", "h", 1},
      {"h:", "h", 1},   {"h:2:3", "h", 2},    {":5", "", 5},     {"h:-1", "h", -1},
      {"h:+7", "h", 7}, {"[::1]:80", "[", 1}, {" h ", " h ", 1}, {"10.0.0.5:9000", "10.0.0.5", 9000},
  };
  for (const auto& c : cases) {
    const Addr a = NewAddr(c.text, 1);
    EXPECT_EQ(a.Host, c.host) << c.text;
    EXPECT_EQ(a.Port, c.port) << c.text;
    EXPECT_EQ(a.Schema, "") << c.text;
  }
}

TEST(NewAddrTest, TextFormAndEmptiness) {
  EXPECT_EQ(Addr{}.String(), ":0");
  EXPECT_TRUE(Addr{}.Empty());
  EXPECT_TRUE((Addr{"tcp", "", 0}.Empty()));
  EXPECT_FALSE((Addr{"", "", 5}.Empty()));
  EXPECT_FALSE((Addr{"", "h", 0}.Empty()));
  EXPECT_EQ((Addr{"tcp", "h", 7301}.String()), "h:7301");
}

TEST(AddrsTest, BuildsServersFromList) {
  // Entries are trimmed and empty ones dropped. Duplicates are found after the default port is
  // filled in, so "a" and "a:7304" below make one server.
  EXPECT_THAT(NewAddrs("a:1, b ,,a:1", 7304)->All(), ElementsAre("a:1", "b:7304"));
  EXPECT_THAT(NewAddrs("a,a:7304", 7304)->All(), ElementsAre("a:7304"));
  auto list = NewAddrs("x, y:2", 7304);
  EXPECT_THAT(list->Many(), ElementsAre("x:7304", "y:2"));
  ASSERT_EQ(list->Servers().size(), 2u);
  EXPECT_TRUE(list->Servers()[0].available);
  EXPECT_EQ(list->Servers()[1].address, "y:2");
}

TEST(AddrsTest, EmptyListOffersNothing) {
  auto list = NewAddrs("", 7304);
  EXPECT_EQ(list->Any(), "");
  EXPECT_THAT(list->Many(), IsEmpty());
  EXPECT_THAT(list->All(), IsEmpty());
  list->Available("a:1", false);
  EXPECT_THAT(list->Many(), IsEmpty());
}

TEST(AddrsTest, AnyPicksEveryAvailableServer) {
  auto list = NewAddrs("a,b,c", 1);
  std::set<std::string> seen;
  // If the three servers are equally likely, 500 draws miss a given one with a chance of
  // (2/3)^500, so bad luck does not fail the test.
  for (int i = 0; i < 500; ++i) seen.insert(list->Any());
  EXPECT_EQ(seen, (std::set<std::string>{"a:1", "b:1", "c:1"}));
  list->Available("b:1", false);
  seen.clear();
  for (int i = 0; i < 500; ++i) seen.insert(list->Any());
  EXPECT_EQ(seen, (std::set<std::string>{"a:1", "c:1"}));
}

TEST(AddrsTest, MarksRebuildOfferedList) {
  auto list = NewAddrs("a,b", 1);
  list->Available("a:1", false);
  EXPECT_THAT(list->Many(), ElementsAre("b:1"));
  list->Available("b:1", false);
  // The last server marked away leaves one server, chosen at random, on offer; no flag is set.
  const auto left = list->Many();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0] == "a:1" || left[0] == "b:1") << left[0];
  EXPECT_FALSE(list->Servers()[0].available);
  EXPECT_FALSE(list->Servers()[1].available);
  // A server coming back makes the offer follow the flags again, so the one left by chance does
  // not linger. The order is that of the list, not of the marks.
  list->Available("b:1", true);
  EXPECT_THAT(list->Many(), ElementsAre("b:1"));
  list->Available("a:1", true);
  EXPECT_THAT(list->Many(), ElementsAre("a:1", "b:1"));
}

TEST(AddrsTest, LastServerMarkedAwayIsChosenAtRandom) {
  std::set<std::string> chosen;
  for (int i = 0; i < 200 && chosen.size() < 2; ++i) {
    auto list = NewAddrs("a,b", 1);
    list->Available("a:1", false);
    list->Available("b:1", false);
    chosen.insert(list->Many().at(0));
  }
  EXPECT_EQ(chosen, (std::set<std::string>{"a:1", "b:1"}));
}

TEST(AddrsTest, UnknownAddressOrSameFlagChangesNothing) {
  auto list = NewAddrs("a,b", 1);
  list->Available("b:1", false);
  list->Available("c:1", false);  // not in the list
  list->Available("a", false);    // not exactly equal
  list->Available("a:1", true);   // already available
  list->Available("b:1", false);  // already unavailable
  EXPECT_THAT(list->Many(), ElementsAre("a:1"));
  EXPECT_TRUE(list->Servers()[0].available);
}

TEST(AddrsTest, ConcurrentMarksAndReadsStayConsistent) {
  auto list = NewAddrs("a,b,c,d", 1);
  const std::set<std::string> all = {"a:1", "b:1", "c:1", "d:1"};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // i / 4 holds still for four steps, so a thread gives all four servers the same flag in each
      // round: available in one round of three, away in the other two.
      for (int i = 0; i < 20000; ++i) list->Available(list->All()[(i + t) % 4], (i / 4 + t) % 3 == 0);
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (!all.count(list->Any())) bad++;
        const auto many = list->Many();
        // Even with all four flags down one server stays on offer, so an empty list counts as bad
        // too.
        if (many.empty() || !std::all_of(many.begin(), many.end(), [&](auto& a) { return all.count(a) > 0; }))
          bad++;
        for (const auto& s : list->Servers()) (void)s.available.load();
      }
    });
  }
  // The markers end by themselves, but the readers loop until stop is set, so the markers are
  // joined first.
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  // Once marks settle, the offered list matches the flags again.
  for (const auto& a : all) list->Available(a, true);
  EXPECT_THAT(list->Many(), ElementsAre("a:1", "b:1", "c:1", "d:1"));
}

}  // namespace
}  // namespace mesh::tool
