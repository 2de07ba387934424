// The built-in diagnostics: version, the debug switches, the Hodor plug-ins, fallback and doc.
#include "mesh/system/builtin.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/registry.h"
#include "mesh/tool/settings.h"
#include "urn_context.h"

namespace mesh::system {
namespace {

using testing::CallOn;
using testing::ScopedEnv;
using testing::UrnOf;

// A Hodor that records its calls and answers as told.
class FakeHodor final : public didor::Hodor, public macro::SPI {
 public:
  explicit FakeHodor(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    // The name given at construction lets two instances stand side by side as different providers,
    // and Dump picks providers by it.
    att->Name = name_;
    return att;
  }
  // The call is counted and its features are kept before fail is returned, so a failing call
  // leaves its trace too.
  didor::Outcome<void> Debug(const macro::ContextPtr&, const types::StringMap& features) const override {
    ++debugs;
    seen = features;
    return fail;
  }
  didor::Outcome<std::string> Dump(const macro::ContextPtr&) const override {
    // The text is returned even when fail is set. A caller that ignored the error would pass it
    // on, which the failure checks on Dump would show.
    return {"dump of " + name_, fail};
  }
  didor::Outcome<types::StringMap> Stats(const macro::ContextPtr&, const types::Strings&) const override {
    return {stats, fail};
  }
  std::string X() const override { return {}; }

  // Empty means success. Once set, it makes Debug, Dump and Stats all fail until it is replaced.
  cause::Error fail;
  std::map<std::string, std::string> stats;
  // The interface's methods are const, so what they record has to be mutable.
  mutable int debugs = 0;
  mutable types::StringMap seen;

 private:
  const std::string name_;
};

types::StringMap Features(std::map<std::string, std::string> m) { return m; }

// Whether a debug line logged now shows.
bool DebugShows() {
  // The capture must begin before the line is logged. The search is for the formatted text, so a
  // hit means that the line passed the level and was written out.
  types::Capture capture;
  log::Debug(nullptr, "debug probe %s", "line");
  return capture.Holds("debug probe line");
}

TEST(MeshBuiltin, IsTheSystemsProvider) { EXPECT_EQ(MeshBuiltin().Att()->Name, "mesh-sys"); }

TEST(MeshBuiltin, VersionIsTheNodeVersionSettingElseTheBuildsWithFourInfos) {
  const std::string name = tool::Name();
  // The variable's name is the program's name in upper case with _VERSION behind it, so a name
  // like "node" would give NODE_VERSION. The cast to unsigned char matters because toupper is
  // undefined for negative values.
  const std::string key = [&] {
    std::string k = name + "_VERSION";
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  }();
  struct Case {
    std::optional<std::string> setting;
    std::string version;
  };
  // An unset variable and an empty one both fall back to the build's version. Only a setting with
  // text replaces it.
  for (const Case& c : {Case{std::nullopt, "1.6.0.0"}, Case{"", "1.6.0.0"}, Case{"2.0.0.1", "2.0.0.1"}}) {
    ScopedEnv env(key, c.setting);
    auto [versions, err] = MeshBuiltin().Version(CallOn("u"));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->Version, c.version);
    ASSERT_TRUE(versions->Infos);
    const std::map<std::string, std::string>& infos = *versions->Infos;
    // The exact count makes the test fail when an info is added, not only when one is lost.
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos.at(name + ".version"), c.version);
    EXPECT_EQ(infos.at(name + ".commit_id").size(), 8u);
    EXPECT_EQ(infos.at(name + ".os"), "linux");
    EXPECT_FALSE(infos.at(name + ".arch").empty());
  }
}

TEST(MeshBuiltin, DebugSetsTheLevelBeforeTheModeFails) {
  // The log level is shared by the whole process, so the test sets a known one first. Otherwise a
  // level left by an earlier test could make the debug line show already.
  log::SetLevel(log::Level::kInfo);
  ASSERT_FALSE(DebugShows());
  EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), Features({{"log.level", "31"}})));
  EXPECT_TRUE(DebugShows());

  log::SetLevel(log::Level::kInfo);
  const macro::Modes before = macro::GetMode();
  // Level and mode travel in one call. The level is applied first and is not rolled back when the
  // mode turns out not to be a number.
  cause::Error err =
      MeshBuiltin().Debug(CallOn("u"), Features({{"log.level", "31"}, {"mesh.mode", "letters"}}));
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_TRUE(DebugShows());  // the level of the same call took effect
  EXPECT_EQ(macro::GetMode(), before);

  // A level that is no number fails before anything changes; empty values are skipped.
  log::SetLevel(log::Level::kInfo);
  // The hexadecimal spelling of 31 is refused, although the decimal "31" is accepted above.
  EXPECT_EQ(cause::Coder(MeshBuiltin().Debug(CallOn("u"), Features({{"log.level", "0x1f"}}))), "E0000000500");
  EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), Features({{"log.level", ""}, {"mesh.mode", ""}})));
  EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), std::nullopt));
  // One check covers the three calls before it: neither the refused level, nor the empty values,
  // nor the absent map may have raised the level.
  EXPECT_FALSE(DebugShows());
}

TEST(MeshBuiltin, DebugReplacesTheRunModeAndZeroLetsTheSettingDecide) {
  // The test needs MESH_MODE unset at first, so that the last step can see the built-in default.
  ScopedEnv mode("MESH_MODE", std::nullopt);
  EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), Features({{"mesh.mode", "524288"}})));
  EXPECT_EQ(macro::GetMode(), macro::Isolate);
  EXPECT_TRUE(macro::Isolate.Enable());
  EXPECT_FALSE(macro::Failfast.Enable());  // replaced, not or-ed
  {
    // 0 does not clear the mode: the next reader computes it from the setting again.
    ScopedEnv set("MESH_MODE", "1024");
    EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), Features({{"mesh.mode", "0"}})));
    EXPECT_EQ(macro::GetMode(), macro::NoStdColor);
  }
  // The inner scope has ended and MESH_MODE is unset again, so 0 now leads to the default modes.
  // This also takes the process out of the isolate mode set above.
  EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), Features({{"mesh.mode", "0"}})));
  EXPECT_EQ(macro::GetMode(), macro::Failfast | macro::JsonLogFormat);
}

TEST(MeshBuiltin, WithoutHodorDebugStatsAndDumpSucceed) {
  EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), Features({})));
  auto stats = MeshBuiltin().Stats(CallOn("u"), types::Strings{{"a"}});
  EXPECT_FALSE(stats.err);
  // Having no provider is not an error: the result is a map that is present but empty.
  ASSERT_TRUE(stats.value);
  EXPECT_TRUE(stats.value->empty());
  auto named = MeshBuiltin().Dump(CallOn("u"), types::Strings{{"a"}});
  EXPECT_FALSE(named.err);
  ASSERT_TRUE(named.value);
  EXPECT_TRUE(named.value->empty());
  // Absent names and an empty list count alike as naming nothing, and Dump then returns no map.
  // When a name is given but matches nothing, as above, it returns an empty map instead.
  for (const types::Strings& none : {types::Strings(), types::Strings(std::vector<std::string>())}) {
    auto dumped = MeshBuiltin().Dump(CallOn("u"), none);
    EXPECT_FALSE(dumped.err);
    EXPECT_FALSE(dumped.value);
  }
}

// Two Hodor providers, in the registry's listing order.
struct TwoHodors {
  // The order of these members matters. They are initialised as declared, so the two fakes must
  // exist before the replacements that register them.
  std::shared_ptr<FakeHodor> a = std::make_shared<FakeHodor>("hodor-a");
  std::shared_ptr<FakeHodor> b = std::make_shared<FakeHodor>("hodor-b");
  macro::Replacement ra = macro::ReplaceForTest<didor::Hodor>(a);
  macro::Replacement rb = macro::ReplaceForTest<didor::Hodor>(b);
  std::shared_ptr<FakeHodor> first, second;
  TwoHodors() {
    // The tests speak of first and second because the registry's order decides which provider is
    // called first. Nothing here assumes that hodor-a comes before hodor-b.
    auto listed = macro::Load<didor::Hodor>().List();
    // A constructor cannot use the ASSERT macros, which return from the function. With fewer than
    // two providers the at() calls below throw instead of reading past the end.
    EXPECT_EQ(listed.size(), 2u);
    first = std::dynamic_pointer_cast<FakeHodor>(listed.at(0));
    second = std::dynamic_pointer_cast<FakeHodor>(listed.at(1));
  }
};

TEST(MeshBuiltin, DebugReachesEveryHodorUntilTheFirstError) {
  TwoHodors h;
  EXPECT_FALSE(MeshBuiltin().Debug(CallOn("u"), Features({{"x", "y"}})));
  EXPECT_EQ(h.first->debugs, 1);
  EXPECT_EQ(h.second->debugs, 1);
  EXPECT_EQ(h.second->seen, Features({{"x", "y"}}));

  // The first provider fails, so the second one's count must stay at 1 from the call before.
  h.first->fail = cause::Plainf("broken");
  cause::Error err = MeshBuiltin().Debug(CallOn("u"), Features({}));
  EXPECT_EQ(cause::Coder(err), "E0000000500");  // a plain error becomes a mesh error
  EXPECT_EQ(h.second->debugs, 1);               // the loop ended
  // An error that already has a code keeps it: NotFound comes out as 404 and is not turned into
  // the general 500.
  h.first->fail = cause::Errorcf(cause::NotFound, "coded");
  EXPECT_EQ(cause::Coder(MeshBuiltin().Debug(CallOn("u"), Features({}))), "E0000000404");
}

TEST(MeshBuiltin, StatsMergeInRegistryOrderAndDumpTakesTheNamedOnly) {
  TwoHodors h;
  h.first->stats = {{"k", "first"}, {"only-first", "1"}};
  h.second->stats = {{"k", "second"}};
  auto [stats, err] = MeshBuiltin().Stats(CallOn("u"), std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  // Both providers report "k", and the later one in the registry's order overwrites the earlier.
  // Keys that only one provider has are kept.
  EXPECT_EQ(stats, Features({{"k", "second"}, {"only-first", "1"}}));

  // A name without a provider is skipped without an error, and hodor-a is left out because it was
  // not named.
  auto dumped = MeshBuiltin().Dump(CallOn("u"), types::Strings{{"hodor-b", "nobody"}});
  ASSERT_FALSE(dumped.err);
  EXPECT_EQ(dumped.value, Features({{"hodor-b", "dump of hodor-b"}}));

  // Only the second provider fails, after the first has already given its stats. The result must
  // then be the error alone, with no partial map.
  h.second->fail = cause::Plainf("down");
  auto failed = MeshBuiltin().Stats(CallOn("u"), std::nullopt);
  EXPECT_EQ(cause::Coder(failed.err), "E0000000500");
  EXPECT_FALSE(failed.value);
  auto failed_dump = MeshBuiltin().Dump(CallOn("u"), types::Strings{{"hodor-a", "hodor-b"}});
  EXPECT_EQ(cause::Coder(failed_dump.err), "E0000000500");
  EXPECT_FALSE(failed_dump.value);
}

TEST(MeshBuiltin, FallbackAnswersByTheCalledNamesLastSegment) {
  const std::string fallback = tool::Name() + ".builtin.fallback";
  struct Case {
    std::string name, code, message;
  };
  // The last segment is read as a status. 404 becomes the code for a missing provider, 602, while
  // 503 and 618 keep their numbers. A segment that is no known status gives 520, and "4040" shows
  // that a matching beginning is not enough.
  const Case cases[] = {
      {fallback + ".404", "E0000000602", std::string(cause::NoProvider.Message())},
      {fallback + ".503", "E0000000503", std::string(cause::ServiceUnavailable.Message())},
      {fallback + ".618", "E0000000618", std::string(cause::NetNotWeave.Message())},
      {fallback, "E0000000520", std::string(cause::Unknown.Message())},
      {fallback + ".4040", "E0000000520", std::string(cause::Unknown.Message())},
      {"", "E0000000520", std::string(cause::Unknown.Message())},
  };
  for (const Case& c : cases) {
    // The empty name stands for a call with no URN at all, so it is passed as it is and not built
    // into one by UrnOf.
    cause::Error err = MeshBuiltin().Fallback(CallOn(c.name.empty() ? "" : UrnOf(c.name)));
    ASSERT_TRUE(err) << c.name;
    cause::CodeMessage cm = cause::Parse(err);
    EXPECT_EQ(cm.code, c.code) << c.name;
    EXPECT_EQ(cm.message, c.message) << c.name;
  }
}

TEST(MeshBuiltin, DocIsEmpty) {
  // An empty name and a filled one give the same empty text, and neither is an error.
  for (auto [name, formatter] : {std::pair<std::string, std::string>{"", ""}, {"any", "markdown"}}) {
    auto [doc, err] = MeshBuiltin().Doc(CallOn("u"), name, formatter);
    EXPECT_FALSE(err);
    EXPECT_EQ(doc, "");
  }
}

}  // namespace
}  // namespace mesh::system
