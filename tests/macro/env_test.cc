/*
 * Checks how settings are read from environment variables, how unusable texts are refused and
 * reported, and how a computed value is kept after its first use. The cases share state of the
 * whole process: the environment, the installed reporter and the list it fills. Variables are
 * therefore restored or unset after use, and the list is cleared before it is compared. Run-mode
 * cases go to child processes, which answer through their exit code, because a mode once read
 * would carry over into the next case.
 */
#include "mesh/macro/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>

#include "mesh/macro/once.h"

namespace mesh::macro {
namespace {

// Sets variables for one test and restores the environment after it.
class ScopedEnv {
 public:
  // List each key once: a second entry would save the value the first one had just set. Values
  // must not be null, as setenv requires a string.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = getenv(k);
      // Copied into a string at once, because setenv may invalidate what getenv returned. An unset
      // variable is kept apart from an empty one so that it can be unset again.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      setenv(k, v, 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A variable set to the empty string counts as absent: MESH_T_A is passed over for the next key,
// and the default serves when no key has text.
TEST(EnvTest, FirstNonEmptyKeyWins) {
  ScopedEnv env({{"MESH_T_A", ""}, {"MESH_T_B", "b"}, {"MESH_T_C", "c"}});
  EXPECT_EQ(Env("d", {"MESH_T_A", "MESH_T_B", "MESH_T_C"}), "b");
  EXPECT_EQ(Env("d", {"MESH_T_UNSET", "MESH_T_A"}), "d");
  EXPECT_EQ(Env("d", {}), "d");
}

// The first four checks expect defaults, so they hold only where the surrounding environment does
// not set these names.
TEST(EnvTest, GetterDefaultsAndKeyForms) {
  EXPECT_EQ(Name(), "mesh");
  EXPECT_EQ(Address(), "127.0.0.1");
  EXPECT_EQ(TCP(), "zuvado=tcp://0.0.0.0:7301,vedaz=tcp://0.0.0.0:7302,zazovav=tcp://0.0.0.0:7303");
  EXPECT_EQ(Direct(), "");
  {
    ScopedEnv env({{"mesh.name", "dotted"}});
    EXPECT_EQ(Name(), "dotted");
  }
  {
    // The empty underscore form does not hide the dash form, which is looked up after it.
    ScopedEnv env({{"MESH_NAME", ""}, {"MESH-NAME", "dash"}});
    EXPECT_EQ(Name(), "dash");
  }
  {
    ScopedEnv env({{"mesh-wask", "w"}});
    EXPECT_EQ(MASK(), "w");
  }
  {
    // Without SPA keys the runtime keys serve.
    ScopedEnv env({{"mesh.runtime", "10.0.0.5:9000"}});
    EXPECT_EQ(SPA(), "10.0.0.5:9000");
  }
}

// The whole text must be a number, with an optional sign: a leading space, a trailing letter, a
// hex prefix or a lone sign fails. The last row has twenty digits and exceeds the int64_t range,
// so it fails instead of being clamped.
TEST(EnvTest, ParseInt64IsStrictDecimal) {
  struct Row {
    const char* text;
    bool ok;
    int64_t v;
  };
  const Row rows[] = {{"8", true, 8},
                      {"+8", true, 8},
                      {"-3", true, -3},
                      {"524288", true, 524288},
                      {" 8", false, 0},
                      {"8x", false, 0},
                      {"0x80000", false, 0},
                      {"1.5", false, 0},
                      {"", false, 0},
                      {"+", false, 0},
                      {"99999999999999999999", false, 0}};
  for (const Row& r : rows) {
    int64_t v = 0;
    EXPECT_EQ(ParseInt64(r.text, &v), r.ok) << r.text;
    // The output is compared only on success, so the 0 in the failing rows promises nothing about
    // it.
    if (r.ok) {
      EXPECT_EQ(v, r.v);
    }
  }
}

// What the reporter of refusals was handed, in order.
std::vector<Refusal>& Reported() {
  // Never deleted, so the list stays usable for as long as the process runs. It has no lock:
  // record and read from one thread.
  static auto* reported = new std::vector<Refusal>();
  return *reported;
}
void Record(const Refusal& r) { Reported().push_back(r); }

std::string Text(const Refusal& r) { return r.key + "=" + r.given + " | " + r.wanted + " | " + r.used; }

std::vector<std::string> ReportedTexts() {
  std::vector<std::string> texts;
  for (const Refusal& r : Reported()) texts.push_back(Text(r));
  return texts;
}

// Each row reads its own key, since a key and text are noted once per process.
TEST(EnvIntTest, ATextOutOfReachIsRefusedOnceWithTheValueUsed) {
  // The reporter stays installed after this test, which is why the next one first sets it to null.
  ReportRefusalsTo(&Record);
  struct Row {
    const char* key;
    const char* text;  // null: unset
    int64_t want;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"MESH_T_UNSET", nullptr, 30, false}, {"MESH_T_EMPTY", "", 30, false},
      {"MESH_T_LOW", "1", 1, false},        {"MESH_T_HIGH", "64", 64, false},
      {"MESH_T_NEG", "-5", 30, true},       {"MESH_T_ZERO", "0", 30, true},
      {"MESH_T_WORD", "abc", 30, true},     {"MESH_T_OVER", "999", 30, true},
      {"MESH_T_FRACTION", "1.5", 30, true}, {"MESH_T_HUGE", "99999999999999999999", 30, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    Reported().clear();
    if (r.text) setenv(r.key, r.text, 1);
    // Both bounds are accepted, as 1 and 64 show. A number outside them gives the default and not
    // the nearest bound: 999 yields 30, not 64.
    EXPECT_EQ(EnvInt(30, 1, 64, {"MESH_T_NONE", r.key}), r.want);
    EXPECT_EQ(EnvInt(30, 1, 64, {"MESH_T_NONE", r.key}), r.want);  // read again: no second note
    if (r.refused) {
      EXPECT_THAT(ReportedTexts(), ::testing::ElementsAre(std::string(r.key) + "=" + r.text +
                                                          " | a whole number from 1 to 64 | 30"));
    } else {
      EXPECT_THAT(ReportedTexts(), ::testing::IsEmpty());
    }
    unsetenv(r.key);
  }
  // Without an upper bound the words say so; a new text of the same key is noted again.
  Reported().clear();
  ScopedEnv env({{"MESH_T_OPEN", "-1"}});
  // INT64_MAX as the upper bound changes the wording to "at least 0", with no range named.
  EXPECT_EQ(EnvInt(256, 0, INT64_MAX, {"MESH_T_OPEN"}), 256);
  // Set directly, yet still undone at the end, since env saved this key's earlier state.
  setenv("MESH_T_OPEN", "x", 1);
  EXPECT_EQ(EnvInt(256, 0, INT64_MAX, {"MESH_T_OPEN"}), 256);
  EXPECT_THAT(ReportedTexts(), ::testing::ElementsAre("MESH_T_OPEN=-1 | a whole number of at least 0 | 256",
                                                      "MESH_T_OPEN=x | a whole number of at least 0 | 256"));
}

TEST(EnvIntTest, RefusalsBeforeAReporterAreHandedOverInOrder) {
  // With no reporter, refusals are held back. The keys here are used by no other test, as a key
  // and text already noted would not be reported again.
  ReportRefusalsTo(nullptr);
  Reported().clear();
  ScopedEnv env({{"MESH_T_FIRST", "a"}, {"MESH_T_SECOND", "b"}});
  EXPECT_EQ(EnvInt(1, 0, 9, {"MESH_T_FIRST"}), 1);
  EXPECT_EQ(EnvInt(2, 0, 9, {"MESH_T_SECOND"}), 2);
  EXPECT_THAT(ReportedTexts(), ::testing::IsEmpty());
  // Installing the reporter delivers both held refusals within this call, oldest first.
  ReportRefusalsTo(&Record);
  EXPECT_THAT(ReportedTexts(), ::testing::ElementsAre("MESH_T_FIRST=a | a whole number from 0 to 9 | 1",
                                                      "MESH_T_SECOND=b | a whole number from 0 to 9 | 2"));
  NoteRefused({"MESH_T_THIRD", "c", "a name", "d"});  // once a reporter is set, at once
  EXPECT_EQ(Reported().size(), 3u);
}

TEST(ModesTest, Bits) {
  EXPECT_EQ((JsonLogFormat | Failfast).Bits(), 10);
  EXPECT_EQ(Isolate.Bits(), 0x80000);
  // 524289 is 0x80001: it contains the Isolate bit 0x80000 and one more, which does not matter.
  // The value 1 lacks that bit, while an empty set is satisfied even by 0.
  EXPECT_TRUE(Isolate.EnableWith(524289));
  EXPECT_FALSE(Isolate.EnableWith(1));
  EXPECT_TRUE(Modes().EnableWith(0));
}

// The process run mode is read once: each case runs in a child process.
TEST(ModesDeathTest, RunModeFromTheSetting) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> vars;
    int64_t want;
  };
  const std::vector<Row> rows = {
      {{}, 10},
      {{{"MESH_MODE", "524288"}, {"mesh.mode", "2"}}, 524288},
      {{{"MESH_MODE", ""}, {"MESH-MODE", "8"}}, 8},
      {{{"MESH_MODE", "0x80000"}}, 10},
      {{{"MESH_MODE", "1.5"}}, 10},
      {{{"mesh_mode", "+8"}}, 8},
  };
  // Variables are set inside the child, so rows cannot affect each other or the parent. An empty
  // or lower-priority form gives way, as in the row yielding 8, and an unusable text such as
  // 0x80000 falls back to 10. _exit ends the child without running exit handlers or static
  // destructors.
  for (const Row& r : rows) {
    EXPECT_EXIT(
        {
          for (auto [k, v] : r.vars) setenv(k, v, 1);
          _exit(GetMode().Bits() == r.want ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
  // A text that is not a number is refused, naming the key form that gave it.
  EXPECT_EXIT(
      {
        setenv("mesh_mode", "abc", 1);
        ReportRefusalsTo(&Record);
        const bool ok = GetMode().Bits() == 10 && Reported().size() == 1 &&
                        Text(Reported()[0]) == "mesh_mode=abc | a decimal run-mode bit set | 10";
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // SetMode replaces the whole set and does not add to it: the default 10 enables JsonLogFormat,
  // and after setting Isolate only that one remains enabled.
  EXPECT_EXIT(
      {
        bool ok = JsonLogFormat.Enable() && !Isolate.Enable();
        SetMode(Isolate);
        ok = ok && !JsonLogFormat.Enable() && Isolate.Enable();
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // A setting of 0 is read again at the next use.
  EXPECT_EXIT(
      {
        setenv("MESH_MODE", "0", 1);
        bool ok = GetMode().Bits() == 0;
        setenv("MESH_MODE", "8", 1);
        _exit(ok && GetMode().Bits() == 8 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A zero result, here an empty string, is not kept, so each Get calls the function again and the
// count reaches 2. A non-zero result is computed once.
TEST(OnceTest, KeepsTheFirstNonZeroResult) {
  int calls = 0;
  Once<std::string> empty([&] {
    ++calls;
    return std::string();
  });
  EXPECT_EQ(empty.Get(), "");
  EXPECT_EQ(empty.Get(), "");
  EXPECT_EQ(calls, 2);

  calls = 0;
  Once<std::string> text([&] {
    ++calls;
    return std::string("v");
  });
  EXPECT_EQ(text.Get(), "v");
  EXPECT_EQ(text.Get(), "v");
  EXPECT_EQ(calls, 1);
  // New runs the function even though a value is already kept, hence the second call.
  EXPECT_EQ(text.New(), "v");
  EXPECT_EQ(calls, 2);
  text.Set("other");
  EXPECT_EQ(text.Get(), "other");

  // Without a function the result is the zero value, and since that is not kept, GetWith can still
  // supply 5.
  Once<int64_t> none;
  EXPECT_EQ(none.New(), 0);
  EXPECT_EQ(none.Get(), 0);
  EXPECT_EQ(none.GetWith([] { return int64_t{5}; }), 5);
  Once<int64_t> with;
  EXPECT_EQ(with.With([] { return int64_t{6}; }).Get(), 6);
  // GetBy computes its own way while nothing is kept, and leaves the function as it was.
  Once<int64_t> by([] { return int64_t{7}; });
  EXPECT_EQ(by.GetBy([] { return int64_t{8}; }), 8);
  EXPECT_EQ(by.GetBy([] { return int64_t{9}; }), 8);
  EXPECT_EQ(by.Get(), 8);
  // New still yields 7 from the original function, although 8 is the value kept.
  EXPECT_EQ(by.New(), 7);

  // An existing empty map is not zero and stays.
  Once<std::shared_ptr<std::map<std::string, int>>> map(
      [] { return std::make_shared<std::map<std::string, int>>(); });
  // Compares pointers: the same map must come back, since a non-null pointer counts as a value
  // even when its map is empty.
  auto first = map.Get();
  EXPECT_EQ(map.Get(), first);
}

// The function gives a different number at each call, so threads keeping their own results would
// disagree. The test asks only for one shared value, not that it be 1 or that the function run
// once.
TEST(OnceTest, RacingFirstUsesAgreeOnOneValue) {
  std::atomic<int> n{0};
  Once<int64_t> once([&] { return int64_t{++n}; });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated.
  std::vector<int64_t> seen(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = once.Get(); });
  for (auto& t : threads) t.join();
  for (int64_t v : seen) EXPECT_EQ(v, seen[0]);
}

}  // namespace
}  // namespace mesh::macro
