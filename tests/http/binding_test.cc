// The binding table and the body bindings.
#include "mesh/http/binding.h"

#include <gtest/gtest.h>

#include "mesh/codec/jsonizer.h"
#include "mesh/http/validate.h"
#include "records.h"

namespace mesh::http {
namespace {

using testing::Sample;
using testing::With;

// The content type is matched without regard to case, the method exactly. A type the table does
// not know falls back to the form binding: application/yaml is such a type (only
// application/x-yaml gives yaml), as are text/plain and the empty type.
TEST(BindingFor, ChoosesByMethodAndContentTypeIgnoringCase) {
  struct Case {
    std::string_view method, type, binding;
  } cases[] = {
      {"GET", "application/json", "form"},
      {"get", "application/json", "json"},  // only "GET" exactly forces the form
      {"POST", "application/json", "json"},
      {"POST", "Application/JSON", "json"},
      {"POST", "text/xml", "xml"},
      {"POST", "Application/XML", "xml"},
      {"POST", "application/toml", "toml"},
      {"POST", "application/x-yaml", "yaml"},
      {"POST", "application/yaml", "form"},
      {"POST", "application/msgpack", "msgpack"},
      {"POST", "APPLICATION/X-MSGPACK", "msgpack"},
      {"POST", "application/x-protobuf", "protobuf"},
      {"POST", "Multipart/Form-Data", "multipart/form-data"},
      {"POST", "application/x-www-form-urlencoded", "form"},
      {"POST", "", "form"},
      {"PUT", "text/plain", "form"},
  };
  for (const Case& c : cases) {
    // Bindings are compared by Name(), so the names are part of what this test pins down.
    EXPECT_EQ(BindingFor(c.method, c.type).Name(), c.binding) << c.method << " " << c.type;
  }
}

// The type ends at the first blank or semicolon, whichever comes first, so "text/xml charset"
// gives "text/xml" even without a semicolon. The case is kept, which is why BindingFor has to
// ignore it.
TEST(ContentTypeOf, CutsBeforeBlankOrSemicolonKeepingCase) {
  struct Case {
    std::string_view header, type;
  } cases[] = {
      {"Application/XML; charset=utf-8", "Application/XML"},
      {"application/json;charset=utf-8", "application/json"},
      {"text/xml charset", "text/xml"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Request r = With("POST", std::string(c.header), "");
    EXPECT_EQ(ContentTypeOf(r), c.type) << c.header;
  }
  // A request with no headers gives the empty type, which BindingFor turns into the form binding.
  EXPECT_EQ(ContentTypeOf(Request{}), "");
}

// "NAME" and "NOTE" reach their fields although the case differs, "zone" lands in the embedded
// Base, and "unknown" is passed over because EnableDecoderDisallowUnknownFields is off here.
TEST(JsonBinding, ReadsKeysThenFieldNamesIgnoringCase) {
  Sample s;
  Request r = With("POST", "application/json",
                   R"({"NAME":"n","count":3,"Tags":["a","b"],"detail":{"NOTE":"x"},"zone":"z","unknown":1})");
  // Any::Ref lets the binding write into s itself, so the checks read s and not the returned
  // value.
  auto [bound, err] = JsonBinding().Bind(r, macro::Any::Ref(&s));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.Detail);
  EXPECT_EQ(s.Detail->Note, "x");
  EXPECT_EQ(s.Base.Zone, "z");
}

// The TOML row is malformed rather than empty because an empty text is a valid TOML document. In
// the MessagePack rows, 0x92 announces a list of two but only one element follows, and 0xc1 is a
// byte that the format never uses.
TEST(BodyBindings, EmptyAndMalformedBodiesFail) {
  struct Case {
    const BodyBinding* binding;
    std::string body;
  } cases[] = {
      {&JsonBinding(), ""},        {&JsonBinding(), "{"},   {&XmlBinding(), ""},
      {&XmlBinding(), "<a"},       {&YamlBinding(), ""},    {&YamlBinding(), "[1, 2"},
      {&TomlBinding(), "a = "},    {&MsgpackBinding(), ""}, {&MsgpackBinding(), "\x92\x01"},
      {&MsgpackBinding(), "\xc1"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto [bound, err] = c.binding->BindBody(c.body, macro::Any::Ref(&s));
    EXPECT_TRUE(err) << c.binding->Name() << " " << c.body;
  }
  // An empty body and a missing one are different failures: the first reaches the JSON reader and
  // gets its text, while the null body below is refused as an invalid request.
  Sample s;
  EXPECT_EQ(JsonBinding().BindBody("", macro::Any::Ref(&s)).err.Text(), "unexpected end of JSON input");
  Request r = With("POST", "application/json", "");
  r.body = nullptr;
  EXPECT_EQ(JsonBinding().Bind(r, macro::Any::Ref(&s)).err.Text(), "invalid request");
}

// Each format's body bound into the same record through the dispatch table.
TEST(BodyBindings, EveryFormatBindsByItsKeys) {
  // The bytes are a map of three (0x83): name is "mp", COUNT is 5, and tags is a list of two whose
  // second element is a binary value (0xc4) and still becomes a text. The literal is split before
  // COUNT because C is a hexadecimal digit and would otherwise be taken into the \xa5 escape.
  std::string msgpack =
      "\x83\xa4name\xa2mp\xa5"
      "COUNT\x05\xa4tags\x92\xa1x\xc4\x01y";
  struct Case {
    std::string type, body, binding;
  } cases[] = {
      {"application/json; charset=utf-8", R"({"name":"mp","count":5,"tags":["x","y"]})", "json"},
      {"Application/XML", "<Sample><name>mp</name><count>5</count><tags>x</tags><tags>y</tags></Sample>",
       "xml"},
      {"text/xml", "<Sample><name>mp</name><count>5</count><tags>x</tags><tags>y</tags></Sample>", "xml"},
      {"application/x-yaml", "name: mp\ncount: 5\ntags: [x, y]\n", "yaml"},
      {"application/toml", "Name = \"mp\"\nCount = 5\nTags = [\"x\", \"y\"]\n", "toml"},
      {"application/msgpack", msgpack, "msgpack"},
      {"application/x-msgpack", msgpack, "msgpack"},
  };
  for (const Case& c : cases) {
    Sample s;
    Request r = With("POST", c.type, c.body);
    // This is the path of a real request: ContentTypeOf drops "; charset=utf-8", then BindingFor
    // finds the format from what is left.
    const Binding& b = BindingFor(r.method, ContentTypeOf(r));
    EXPECT_EQ(b.Name(), c.binding);
    auto [bound, err] = b.Bind(r, macro::Any::Ref(&s));
    ASSERT_FALSE(err) << c.type << ": " << err.Text();
    EXPECT_EQ(s.Name, "mp") << c.type;
    EXPECT_EQ(s.Count, 5) << c.type;
    // The formats spell a list differently: XML repeats the tags element, while the others write
    // one list value. The result must be the same.
    EXPECT_EQ(s.Tags, (std::vector<std::string>{"x", "y"})) << c.type;
  }
}

TEST(MsgpackBinding, ScalarsBytesAndTypeErrors) {
  // The length 27 is given because the float holds zero bytes, at which a plain literal would end.
  // The pieces after it are joined separately so that the d of "detail" and the b of the note are
  // not read as part of a hexadecimal escape.
  Sample s;
  // {"ratio": 1.5 (float64), "on": true, "small": -3, "detail": {"note": bin "b"}, "maybe": nil}
  std::string body =
      std::string("\x85\xa5ratio\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00\xa2on\xc3\xa5small\xfd", 27) + "\xa6" +
      "detail" + "\x81\xa4note\xc4\x01" + "b" + "\xa5maybe\xc0";
  // Set beforehand so that the nil in the body can be seen to clear it; a field that merely stayed
  // absent would prove nothing.
  s.Maybe = 4;
  auto [bound, err] = MsgpackBinding().BindBody(body, macro::Any::Ref(&s));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Ratio, 1.5);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Small, -3);
  ASSERT_TRUE(s.Detail);
  EXPECT_EQ(s.Detail->Note, "b");
  EXPECT_FALSE(s.Maybe);
  // A float into a time takes the type's own reader; a wrong kind is reported after the rest.
  Sample t;
  // The bad count comes before the name on purpose: the name must still be read although the error
  // is already known.
  auto [b2, err2] = MsgpackBinding().BindBody(
      "\x82\xa5"
      "count\xa1x\xa4name\xa1n",
      macro::Any::Ref(&t));
  EXPECT_EQ(err2.Text(), "msgpack: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(t.Name, "n");
  // Trailing bytes after the one value fail.
  EXPECT_TRUE(MsgpackBinding().BindBody("\x80\x80", macro::Any::Ref(&t)).err);
  // Encoders may write a non-negative number in a signed format: it reads into an unsigned field
  // when it fits, as its unsigned form does.
  struct Case {
    std::string body;
    uint16_t port;
    std::string error;
  };
  // The explicit lengths keep the zero bytes inside the numbers. 0xd0, 0xd1, 0xd2 and 0xd3 start
  // signed numbers of 1, 2, 4 and 8 bytes, so 0xd1 0x1f 0x90 is 8080. 65535 is the largest value
  // that fits into the field, 65536 is one too many, and 0xff alone is -1.
  const std::vector<Case> cases = {
      {std::string("\x81\xa4port\xd0\x05", 8), 5, ""},
      {std::string("\x81\xa4port\xd1\x1f\x90", 9), 8080, ""},
      {std::string("\x81\xa4port\xd3\x00\x00\x00\x00\x00\x00\xff\xff", 15), 65535, ""},
      {std::string("\x81\xa4port\xd2\x00\x01\x00\x00", 11), 0,
       "msgpack: cannot unmarshal number 65536 into Go value of type uint16"},
      {std::string("\x81\xa4port\xff", 7), 0,
       "msgpack: cannot unmarshal number -1 into Go value of type uint16"},
  };
  for (const Case& c : cases) {
    Sample u;
    auto [b3, err3] = MsgpackBinding().BindBody(c.body, macro::Any::Ref(&u));
    EXPECT_EQ(err3.Text(), c.error) << c.port;
    // Checked for the failing rows too: a number that does not fit must leave the field at 0 and
    // not store a truncated value.
    EXPECT_EQ(u.Port, c.port);
  }
}

// Each '[' or 0x91 (a list of one) opens one more level inside the last, and 0x81 does so with
// maps. Since nothing is ever closed, the bodies are malformed as well; what matters is that
// BindBody returns an error instead of using up the stack.
TEST(BodyBindings, NestingIsBounded) {
  struct Case {
    const BodyBinding* binding;
    std::string body;
  } cases[] = {
      {&JsonBinding(), std::string(100000, '[')},
      {&MsgpackBinding(), std::string(100000, '\x91')},
      {&MsgpackBinding(), std::string(50000, '\x81').insert(0, "")},
      {&YamlBinding(), std::string(100000, '[')},
      {&XmlBinding(),
       [] {
         std::string x;
         for (int i = 0; i < 20000; ++i) x += "<a>";
         return x;
       }()},
      {&TomlBinding(), "a = " + std::string(100000, '[')},
  };
  for (const Case& c : cases) {
    Sample s;
    EXPECT_TRUE(c.binding->BindBody(c.body, macro::Any::Ref(&s)).err) << c.binding->Name();
  }
  // A huge declared length with no bytes behind it ends at once.
  Sample s;
  // 0xdd starts a list and 0xdb a text, each with a 4-byte length, here 4294967295. The length
  // must not be believed before the bytes are there, or memory for it would be asked for.
  EXPECT_TRUE(MsgpackBinding().BindBody("\xdd\xff\xff\xff\xff", macro::Any::Ref(&s)).err);
  EXPECT_TRUE(MsgpackBinding().BindBody("\xdb\xff\xff\xff\xff", macro::Any::Ref(&s)).err);
}

// The body is well-formed protobuf (field 1, one byte long, "x"), so the failure comes from the
// target's type and not from the bytes.
TEST(ProtobufBinding, FailsForRecordsThatAreNoGeneratedMessage) {
  Sample s;
  Request r = With("POST", "application/x-protobuf", "\x0a\x01x");
  auto [bound, err] = BindingFor(r.method, ContentTypeOf(r)).Bind(r, macro::Any::Ref(&s));
  EXPECT_EQ(err.Text(), "protobuf: *testing.Sample is not a generated message");
}

TEST(SliceValidationError, OneLinePerFailure) {
  SliceValidationError none({});
  EXPECT_EQ(none.Text(), "");
  // The index is carried by each entry and not counted from its place in the list, so the second
  // entry prints as [2]. Lines are separated by a newline, with none at the end.
  SliceValidationError two({{0, cause::Error::Plain("first")}, {2, cause::Error::Plain("third")}});
  EXPECT_EQ(two.Text(), "[0]: first\n[2]: third");
  // The records of this system carry no rules: validation passes lists and records alike.
  std::vector<Sample> list(3);
  EXPECT_FALSE(ValidateStruct(macro::Any::Ref(&list)));
}

TEST(JsonSwitches, UseNumberKeepsNumberTextsInUntypedSlots) {
  const std::string body = R"({"value":{"big":12345678901234567890123,"f":1.50,"list":[7]}})";
  testing::Loose off;
  ASSERT_FALSE(JsonBinding().Bind(With("POST", "application/json", body), macro::Any::Ref(&off)).err);
  EXPECT_EQ(codec::Jsonizer::Marshal(off.Value).value,
            R"({"big":1.2345678901234568e+22,"f":1.5,"list":[7]})");

  EnableDecoderUseNumber = true;
  testing::Loose on;
  cause::Error err = JsonBinding().Bind(With("POST", "application/json", body), macro::Any::Ref(&on)).err;
  // The switch is global, so it goes back off before the first ASSERT; a failing ASSERT leaves the
  // test at once and would leave it on for the tests that follow.
  EnableDecoderUseNumber = false;
  ASSERT_FALSE(err) << err.Text();
  const auto* map = std::as_const(on.Value).As<std::map<std::string, macro::Any>>();
  ASSERT_TRUE(map);
  const auto* big = std::as_const(map->at("big")).As<codec::Number>();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Text, "12345678901234567890123");
  EXPECT_EQ(codec::Jsonizer::Marshal(on.Value).value,
            R"({"big":12345678901234567890123,"f":1.50,"list":[7]})");
  // Typed fields are not touched by the switch.
  Sample s;
  EnableDecoderUseNumber = true;
  err = JsonBinding()
            .Bind(With("POST", "application/json", R"({"count":3,"ratio":0.5})"), macro::Any::Ref(&s))
            .err;
  EnableDecoderUseNumber = false;
  EXPECT_FALSE(err);
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Ratio, 0.5);
  // A Number that is no number is not written.
  EXPECT_EQ(codec::Number{"1x"}.MarshalJSON().err.Text(), "json: invalid number literal \"1x\"");
}

TEST(JsonSwitches, DisallowUnknownFieldsFailsOnAKeyThatMatchesNoField) {
  const std::string body = R"({"name":"n","nosuch":1,"detail":{"note":"x","deeper":2}})";
  Sample off;
  EXPECT_FALSE(JsonBinding().Bind(With("POST", "application/json", body), macro::Any::Ref(&off)).err);

  // The switch stays on for three bindings, whose errors are only stored; they are checked after
  // it is off again.
  EnableDecoderDisallowUnknownFields = true;
  Sample on;
  cause::Error err = JsonBinding().Bind(With("POST", "application/json", body), macro::Any::Ref(&on)).err;
  // Maps take any key.
  Sample maps;
  cause::Error map_err =
      JsonBinding()
          .Bind(With("POST", "application/json", R"({"attachments":{"any":"v"}})"), macro::Any::Ref(&maps))
          .err;
  // Other bindings are not touched by the switch.
  cause::Error yaml_err = YamlBinding().BindBody("name: n\nnosuch: 1\n", macro::Any::Ref(&maps)).err;
  EnableDecoderDisallowUnknownFields = false;
  // Both "nosuch" and the nested "deeper" are unknown, and the first one met is reported.
  EXPECT_EQ(err.Text(), "json: unknown field \"nosuch\"");
  EXPECT_EQ(on.Name, "n");  // the rest is read
  ASSERT_TRUE(on.Detail);
  EXPECT_EQ(on.Detail->Note, "x");
  EXPECT_FALSE(map_err);
  EXPECT_FALSE(yaml_err);
}

}  // namespace
}  // namespace mesh::http
