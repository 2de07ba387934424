// Times and durations through the six registered codecs (a process of its own: the codecs are
// registered in the process registry).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mesh/codec/codec.h"
#include "mesh/codec/register.h"
#include "mesh/macro/registry.h"
#include "mesh/types/records.h"
#include "mesh/types/time.h"

namespace mesh::types {
namespace {

// A record that holds Times and a Duration in every way records hold them.
struct Stamped {
  static constexpr std::string_view kTypeName = "types.Stamped";
  Time At;
  std::shared_ptr<Time> Maybe;
  std::vector<Time> Times;
  Duration Span;
  std::string After;
  static constexpr auto kFields = std::make_tuple(
      macro::Field<&Stamped::At>("At", "at", 0), macro::Field<&Stamped::Maybe>("Maybe", "maybe", 5),
      macro::Field<&Stamped::Times>("Times", "times", 10), macro::Field<&Stamped::Span>("Span", "span", 15),
      macro::Field<&Stamped::After>("After", "after", 20));
};

class TimeCodecsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { codec::RegisterCodecs(); }
  static std::shared_ptr<codec::Codec> Get(const std::string& name) {
    return macro::Load<codec::Codec>().GetAs<codec::Codec>(name);
  }
};

// 2023-11-14T22:13:20.123456789Z.
const Time kFilled = Time::Unix(1700000000, 123456789);

Stamped Filled() {
  Stamped s;
  s.At = kFilled;
  s.Maybe = std::make_shared<Time>(Time::Unix(-62135596800 + 86400, 1));  // 0001-01-02, one nanosecond on
  s.Times = {Time(), Time::Unix(253402300799, 999999999)};  // the zero Time, 9999's last instant
  s.Span = Duration{1500000001};
  s.After = "after";
  return s;
}

// Reading into a target that holds other values shows that every field was read, the zero Time
// included.
Stamped Prefilled() {
  Stamped s;
  s.At = Time::Unix(42, 0);
  s.Maybe = std::make_shared<Time>(Time::Unix(43, 0));
  s.Span = Duration{7};
  return s;
}

Time Millis(const Time& t) { return Time::UnixMilli(t.UnixMilliseconds()); }

TEST_F(TimeCodecsTest, RoundTripThroughEveryCodec) {
  const Stamped in = Filled();
  for (const std::string name : {"yaml", "toml", "xml", "json"}) {
    SCOPED_TRACE(name);
    auto codec = Get(name);
    ASSERT_TRUE(codec);
    auto [text, err] = codec->EncodeString(macro::Any::Of(in));
    ASSERT_FALSE(err) << err.Text();
    Stamped out = Prefilled();
    auto [value, rerr] = codec->DecodeString(text, macro::Any::Ref(&out));
    ASSERT_FALSE(rerr) << rerr.Text() << "\n" << text;
    // JSON writes milliseconds, as peers read them; the text formats keep the nanosecond.
    const bool millis = name == "json";
    EXPECT_EQ(out.At, millis ? Millis(in.At) : in.At) << text;
    ASSERT_TRUE(out.Maybe) << text;
    EXPECT_EQ(*out.Maybe, millis ? Millis(*in.Maybe) : *in.Maybe) << text;
    ASSERT_EQ(out.Times.size(), 2u) << text;
    EXPECT_TRUE(out.Times[0].IsZero()) << text;
    EXPECT_EQ(out.Times[1], millis ? Millis(in.Times[1]) : in.Times[1]) << text;
    EXPECT_EQ(out.Span.Nanoseconds, millis ? 1500000000 : 1500000001) << text;
    EXPECT_EQ(out.After, "after");

    // A record whose Time is zero reads back as the zero Time.
    Stamped zero;
    zero.Times = {Time()};
    auto [ztext, zerr] = codec->EncodeString(macro::Any::Of(zero));
    ASSERT_FALSE(zerr);
    Stamped back = Prefilled();
    ASSERT_FALSE(codec->DecodeString(ztext, macro::Any::Ref(&back)).err) << ztext;
    EXPECT_TRUE(back.At.IsZero()) << ztext;
    ASSERT_EQ(back.Times.size(), 1u) << ztext;
    EXPECT_TRUE(back.Times[0].IsZero()) << ztext;
    EXPECT_EQ(back.Span.Nanoseconds, 0) << ztext;
  }

  // "protobuf" writes a Time as a record without fields, the form peers write and read, so the
  // Time comes back zero; the Duration and the fields after it come back whole.
  auto protobuf = Get("protobuf");
  auto [bytes, perr] = protobuf->Encode(macro::Any::Of(in));
  ASSERT_FALSE(perr);
  Stamped out;
  ASSERT_FALSE(protobuf->Decode(bytes, macro::Any::Ref(&out)).err);
  EXPECT_TRUE(out.At.IsZero());
  EXPECT_EQ(out.Span.Nanoseconds, 1500000001);
  EXPECT_EQ(out.After, "after");

  // "protobuf4" carries generated messages only.
  auto [none, err4] = Get("protobuf4")->Encode(macro::Any::Of(in));
  EXPECT_EQ(cause::Coder(err4), "E0000000616");
}

TEST_F(TimeCodecsTest, TextForms) {
  Stamped in;
  in.At = Time::Unix(1700000000, 123000000);
  in.Times = {Time()};
  struct Case {
    const char* codec;
    std::vector<std::string> parts;
  } cases[] = {
      {"yaml", {"at: 2023-11-14T22:13:20.123Z\n", "times:\n  - 0001-01-01T00:00:00Z\n", "span: 0\n"}},
      {"toml", {"At = 2023-11-14T22:13:20.123Z\n", "Times = [0001-01-01T00:00:00Z]\n", "Span = 0\n"}},
      {"xml", {"<at>2023-11-14T22:13:20.123Z</at>", "<times>0001-01-01T00:00:00Z</times>", "<span>0</span>"}},
      {"json", {R"("at":1700000000123)", R"("times":[-62135596800000])", R"("span":0)"}},
  };
  for (const Case& c : cases) {
    auto text = Get(c.codec)->EncodeString(macro::Any::Of(in));
    ASSERT_FALSE(text.err) << c.codec;
    for (const std::string& part : c.parts)
      EXPECT_NE(text.value.find(part), std::string::npos) << part << "\n" << text.value;
  }
}

TEST_F(TimeCodecsTest, ReadsOtherFormsAndRefusesBadTexts) {
  struct Case {
    const char* codec;
    std::string text;
    bool ok;
    Time want;
  } cases[] = {
      // Files written before Times had a text form hold an empty record: the Time stays zero.
      {"yaml", "at: {}\n", true, Time()},
      {"toml", "[At]\n", true, Time()},
      {"xml", "<Stamped><at></at></Stamped>", true, Time()},
      {"yaml", "at: 2023-11-14T23:13:20.5+01:00\n", true, Time::Unix(1700000000, 500000000)},
      {"yaml", "at: \"2023-11-14 22:13:20Z\"\n", true, Time::Unix(1700000000, 0)},
      {"toml", "At = 2023-11-14T17:13:20-05:00\n", true, Time::Unix(1700000000, 0)},
      {"toml", "At = \"2023-11-14T22:13:20Z\"\n", true, Time::Unix(1700000000, 0)},
      {"xml", "<Stamped><at> 2023-11-14T22:13:20.000000001Z </at></Stamped>", true,
       Time::Unix(1700000000, 1)},
      {"yaml", "at: 1700000000\n", false, {}},
      {"yaml", "at: 2023-11-14T22:13:20\n", false, {}},
      {"toml", "At = 2023-11-14T22:13:20\n", false, {}},
      {"toml", "At = 17\n", false, {}},
      {"xml", "<Stamped><at>yesterday</at></Stamped>", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + ": " + c.text);
    Stamped out;
    out.After = "kept";
    auto [value, err] = Get(c.codec)->DecodeString(c.text, macro::Any::Ref(&out));
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(out.At, c.want);
    }
    EXPECT_EQ(out.After, "kept");
  }
}

TEST_F(TimeCodecsTest, RecordsOfTheSystem) {
  KeyCsr csr;
  csr.ExpireAt = kFilled;
  for (const std::string name : {"yaml", "toml", "xml"}) {
    auto codec = Get(name);
    auto text = codec->EncodeString(macro::Any::Of(csr));
    ASSERT_FALSE(text.err) << name;
    KeyCsr back;
    ASSERT_FALSE(codec->DecodeString(text.value, macro::Any::Ref(&back)).err) << name << "\n" << text.value;
    EXPECT_EQ(back.ExpireAt, kFilled) << name << "\n" << text.value;
  }
}

}  // namespace
}  // namespace mesh::types
