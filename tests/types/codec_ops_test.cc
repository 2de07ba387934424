// Tests of the record operations that go through the registered codecs (a process of its own:
// the codecs are registered in the process registry).
#include <gtest/gtest.h>

#include <chrono>

#include "capture.h"
#include "mesh/codec/codec.h"
#include "mesh/codec/register.h"
#include "mesh/macro/registry.h"
#include "mesh/types/identity.h"
#include "mesh/types/payload.h"

namespace mesh::types {
namespace {

class CodecOpsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { codec::RegisterCodecs(); }
};

struct Filter {
  static constexpr std::string_view kTypeName = "types.Filter";
  std::string A;
  double N = 0;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Filter::A>("A", "a"), macro::Field<&Filter::N>("N", "n"));
};

TEST_F(CodecOpsTest, WrapAndRead) {
  Entity text;
  ASSERT_FALSE(text.Wrap(macro::Any::Of(std::string("v<"))));
  EXPECT_EQ(text.Codec, "json");
  EXPECT_EQ(text.Schema, "");
  EXPECT_EQ(text.String(), "\"v\\u003c\"");

  Entity raw{"xml", "s", {}};
  ASSERT_FALSE(raw.Wrap(macro::Any::Of(macro::Bytes("\x01\x02"))));
  EXPECT_EQ(raw.Codec, "json");
  EXPECT_EQ(raw.Schema, "");
  EXPECT_EQ(raw.Buffer.str(), "\x01\x02");

  Entity absent;
  ASSERT_FALSE(absent.Wrap(macro::Any()));
  EXPECT_FALSE(absent.Present());

  Location location{{"QV1", "JG1"}, "ip", "7304", "h", "n"};
  Entity record;
  ASSERT_FALSE(record.Wrap(macro::Any::Of(location)));
  Location back;
  ASSERT_FALSE(record.TryReadObject(macro::Any::Ref(&back)));
  EXPECT_EQ(back, location);
}

TEST_F(CodecOpsTest, ReadingNeedsACodecAndBytes) {
  Entity unknown{"nope", "", Bytes("{}")};
  Location target;
  cause::Error err = unknown.TryReadObject(macro::Any::Ref(&target));
  ASSERT_TRUE(err);
  EXPECT_EQ(cause::Coder(err), "E0000000600");
  EXPECT_EQ(cause::Parse(err).message, "nope not present. ");

  Entity none{"nope", "", {}};
  target.Name = "kept";
  EXPECT_FALSE(none.TryReadObject(macro::Any::Ref(&target)));
  EXPECT_EQ(target.Name, "kept");

  auto object = none.ReadObject();
  EXPECT_FALSE(object.err);
  EXPECT_FALSE(object.value.HasValue());

  Event event;
  EXPECT_FALSE(event.GetObject().err);
  EXPECT_FALSE(event.TryGetObject(macro::Any::Ref(&target)));
  event.Entity = std::make_shared<Entity>(unknown);
  EXPECT_TRUE(event.TryGetObject(macro::Any::Ref(&target)));
}

TEST_F(CodecOpsTest, CacheCells) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto cell = CacheEntity::Wrap("k", macro::Any::Of(std::string("v")), std::chrono::milliseconds(1500));
  ASSERT_FALSE(cell.err);
  EXPECT_EQ(cell.value->Version, "1.0.0");
  EXPECT_EQ(cell.value->Key, "k");
  EXPECT_EQ(cell.value->Duration, 1500);
  EXPECT_GE(cell.value->Timestamp, before);
  EXPECT_EQ(cell.value->Entity->String(), "\"v\"");
  std::string out;
  ASSERT_FALSE(cell.value->TryRead(macro::Any::Ref(&out)));
  EXPECT_EQ(out, "v");

  EXPECT_EQ(CacheEntity::Wrap("k", macro::Any(), std::chrono::nanoseconds(999999)).value->Duration, 0);

  CacheEntity empty;
  empty.Entity = std::make_shared<Entity>(Entity{"nope", "", Bytes("")});
  EXPECT_FALSE(empty.TryRead(macro::Any::Ref(&out)));  // no bytes: the codec is never asked
}

TEST_F(CodecOpsTest, FactorsAndPages) {
  Paging paging;
  Filter filter{"kept", 1};
  EXPECT_FALSE(paging.TryReadFactor(macro::Any::Ref(&filter)));
  EXPECT_EQ(filter.A, "kept");
  paging.SetFactor("a", macro::Any::Of(std::string("x")));
  paging.SetFactor("n", macro::Any::Of(int64_t{10}));
  ASSERT_FALSE(paging.TryReadFactor(macro::Any::Ref(&filter)));
  EXPECT_EQ(filter.A, "x");
  EXPECT_EQ(filter.N, 10);

  Page<std::shared_ptr<Route>> page;
  page.Data.emplace();
  page.Data->push_back(std::make_shared<Route>());
  page.Data->back()->NodeId = "n1";

  Refs<Route> absent;
  ASSERT_FALSE(page.TryRead(macro::Any::Ref(&absent)));
  ASSERT_TRUE(absent);
  ASSERT_EQ(absent->size(), 1u);
  EXPECT_EQ((*absent)[0]->NodeId, "n1");

  Refs<Route> held = std::vector<std::shared_ptr<Route>>{std::make_shared<Route>()};
  ASSERT_FALSE(page.TryRead(macro::Any::Ref(&held)));
  EXPECT_EQ((*held)[0]->NodeId, "");

  // A present but empty list is not a zero value.
  Refs<Route> empty_list = std::vector<std::shared_ptr<Route>>{};
  ASSERT_FALSE(page.TryRead(macro::Any::Ref(&empty_list)));
  EXPECT_TRUE(empty_list->empty());
}

TEST_F(CodecOpsTest, CertificateText) {
  auto json = macro::Load<codec::Codec>().GetAs<codec::Codec>("json");
  ASSERT_TRUE(json);
  RouteCertificate cert{"root", "-----BEGIN PRIVATE KEY-----secret", "crt", "", "", ""};
  std::string text = cert.Encode(nullptr, *json);
  EXPECT_NE(text, "");
  RouteCertificate back;
  back.Decode(nullptr, text, *json);
  EXPECT_EQ(back, cert);

  RouteCertificate untouched{"r", "", "", "", "", ""};
  untouched.Decode(nullptr, "", *json);
  EXPECT_EQ(untouched.HostRoot, "r");

  // A failure names neither the text nor a piece of it: the text holds private keys.
  const std::string secret = "{\"host_key\":\"-----BEGIN PRIVATE KEY-----MIIEvQ\" oops";
  Capture log;
  untouched.Decode(nullptr, secret, *json);
  EXPECT_TRUE(log.HoldsAt("ERR", "Decode certification <redacted> with unexpected cause, ")) << log.Text();
  EXPECT_FALSE(log.Holds("PRIVATE")) << log.Text();
  EXPECT_FALSE(log.Holds("MIIE")) << log.Text();
}

}  // namespace
}  // namespace mesh::types
