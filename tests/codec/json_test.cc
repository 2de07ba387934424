/*
 * Pins the exact text that Jsonizer writes, and the targets and error texts that its reads leave
 * behind. The write tests mostly go through JsonText, which records a writer error against the
 * running test and returns the text to compare. The read tests mostly go through Read, which fills
 * an existing object, so what the target held before matters: several tests seed a value or reuse
 * one target to show what is kept, merged or cleared. The last test joins both directions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mesh/codec/jsonizer.h"
#include "records.h"

namespace mesh::codec {
namespace {

using namespace testing;  // NOLINT

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning a
// string cannot do; after a writer error the text is still handed back.
template <class T>
std::string JsonText(const T& v) {
  auto [text, err] = Jsonizer::Marshal(Any::Of(v));
  EXPECT_FALSE(err) << err.Text();
  return text;
}

TEST(JsonWriteTest, RecordsInDeclarationOrder) {
  macro::Cause c;
  c.Name = "x";
  c.Text = "y";
  EXPECT_EQ(JsonText(c), R"({"name":"x","pos":"","text":"y","buff":null})");
  // The bytes 01 02 FF split into the 6-bit groups 0, 16, 11 and 63, which base64 spells A, Q, L
  // and /. Three bytes fill the groups exactly, so there is no padding.
  c.Buff = Bytes("\x01\x02\xff", 3);
  EXPECT_EQ(JsonText(c), R"({"name":"x","pos":"","text":"y","buff":"AQL/"})");
  c.Buff = Bytes("");
  EXPECT_EQ(JsonText(c), R"({"name":"x","pos":"","text":"y","buff":""})");
}

TEST(JsonWriteTest, EmbeddedRecordIsInline) {
  Location l;
  l.Principal.NodeId = "n";
  l.Principal.InstId = "i";
  l.IP = "1.2.3.4";
  EXPECT_EQ(JsonText(l), R"({"node_id":"n","inst_id":"i","ip":"1.2.3.4","port":"","host":"","name":""})");
}

TEST(JsonWriteTest, OmitEmptyOnlyWhereDeclared) {
  EXPECT_EQ(JsonText(Versions{}), "{}");
  Versions v;
  // An optional that holds an empty map is left out just like an absent one. Once filled, the map
  // is written in key order, not in the order of insertion.
  v.Infos.emplace();
  EXPECT_EQ(JsonText(v), "{}");
  v.Version = "1.6";
  (*v.Infos)["b"] = "2";
  (*v.Infos)["a"] = "1";
  EXPECT_EQ(JsonText(v), R"({"version":"1.6","infos":{"a":"1","b":"2"}})");
}

TEST(JsonWriteTest, ListsMapsBytesReferencesAndAnyValues) {
  // An empty list is written as [] but an absent optional or reference as null. Keys get the same
  // escapes as values, yet sort by their raw text: "<" comes before "z".
  Bag b;
  b.Names = {"a", ""};
  b.Counts = {{"z", 1}, {"<&>", 2}};
  b.Data = Bytes("hi");
  b.Owners = {std::make_shared<Principal>(Principal{"n", "i"}), nullptr};
  b.Content = Any::Of<int64_t>(7);
  // The field counts nanoseconds and its JSON is in milliseconds: 1500000000 / 1000000 = 1500.
  b.Wait.Nanos = 1500000000;
  b.Ratio = 0.5;
  EXPECT_EQ(
      JsonText(b),
      R"({"names":["a",""],"nums":[],"counts":{"\u003c\u0026\u003e":2,"z":1},"data":"aGk=","maybe":null,)"
      R"("owner":null,"owners":[{"node_id":"n","inst_id":"i"},null],"content":7,"wait":1500,"flag":false,)"
      R"("ratio":0.5})");
}

TEST(JsonWriteTest, EnvelopesWriteEveryField) {
  MeshKVGetParameters p;
  p.Key = "k";
  EXPECT_EQ(Jsonizer::Marshal(p.Value()).value, R"({"attachments":null,"key":"k"})");
  MeshKVGetReturns r;
  EXPECT_EQ(Jsonizer::Marshal(r.Value()).value, R"({"code":"","message":"","cause":null,"content":null})");
}

TEST(JsonWriteTest, Strings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\there\nnl\r\\", R"("tab\there\nnl\r\\")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText(c.in), c.out) << c.in;
}

TEST(JsonWriteTest, Numbers) {
  // Exponents begin at 1e21 and below 0.000001; 1e20 and 0.000001 themselves are still written in
  // plain digits.
  EXPECT_EQ(JsonText(1e21), "1e+21");
  EXPECT_EQ(JsonText(1e20), "100000000000000000000");
  EXPECT_EQ(JsonText(1e-7), "1e-7");
  EXPECT_EQ(JsonText(0.000001), "0.000001");
  EXPECT_EQ(JsonText(-0.0), "-0");
  // A float needs its own shortest form: widened to double first, 0.1f would show as
  // 0.10000000149011612.
  EXPECT_EQ(JsonText(0.1f), "0.1");
  EXPECT_EQ(JsonText(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(JsonText(uint64_t{18446744073709551615u}), "18446744073709551615");
  // NaN has no JSON form. The call bypasses JsonText, which would count the expected error as a
  // failure.
  EXPECT_TRUE(Jsonizer::Marshal(Any::Of(std::nan(""))).err);
  // Integer keys are sorted as text.
  EXPECT_EQ(JsonText(std::map<int64_t, bool>{{9, true}, {10, false}}), R"({"10":false,"9":true})");
}

TEST(JsonWriteTest, AbsentValues) {
  EXPECT_EQ(Jsonizer::Marshal(Any()).value, "null");
  EXPECT_EQ(JsonText(std::shared_ptr<Principal>()), "null");
  // A fixed byte array is a list of numbers, unlike Bytes, which is written as base64.
  EXPECT_EQ(JsonText(std::array<uint8_t, 2>{1, 2}), "[1,2]");
}

template <class T>
cause::Error Read(std::string_view text, T& out) {
  return Jsonizer::Unmarshal(text, out);
}

TEST(JsonReadTest, KeysIgnoringCaseAndUnknownKeys) {
  macro::Cause c;
  ASSERT_FALSE(Read(R"({"NAME":"x","Pos":"p","other":{"a":[1,{"b":null}]},"text":"y","buff":"AQL/"})", c));
  EXPECT_EQ(c.Name, "x");
  EXPECT_EQ(c.Pos, "p");
  EXPECT_EQ(c.Text, "y");
  EXPECT_EQ(c.Buff, std::string("\x01\x02\xff", 3));
  // An exact match wins over a case-insensitive one.
  ASSERT_FALSE(Read(R"({"name":"a","Name":"b"})", c));
  // Both keys name the same field and the later value in the text stays: b here, a when the order
  // is reversed.
  EXPECT_EQ(c.Name, "b");
  ASSERT_FALSE(Read(R"({"Name":"b","name":"a"})", c));
  EXPECT_EQ(c.Name, "a");
}

TEST(JsonReadTest, EmbeddedKeysAndNull) {
  Location l;
  l.Host = "keep";
  ASSERT_FALSE(Read(R"({"node_id":"n","inst_id":"i","ip":"1","host":null})", l));
  EXPECT_EQ(l.Principal.NodeId, "n");
  EXPECT_EQ(l.Principal.InstId, "i");
  EXPECT_EQ(l.IP, "1");
  EXPECT_EQ(l.Host, "keep");  // null leaves a text unchanged
}

TEST(JsonReadTest, ListsMapsReferencesAndAnyValues) {
  Bag b;
  b.Names = {"old"};
  b.Counts = {{"keep", 1}};
  // The list is replaced, so "old" goes, while the map is merged and "keep" survives beside "x".
  ASSERT_FALSE(Read(R"({"names":["a",""],"counts":{"x":2},"data":"aGk=","maybe":[],)"
                    R"("owner":{"node_id":"n"},"owners":[null,{"inst_id":"i"}],)"
                    R"("content":{"a":[1,"s",true,null],"b":2.5},"wait":1500,"flag":true,"ratio":1})",
                    b));
  EXPECT_EQ(b.Names, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(b.Counts, (std::map<std::string, int64_t>{{"keep", 1}, {"x", 2}}));
  EXPECT_EQ(b.Data, "hi");
  ASSERT_TRUE(b.Maybe.has_value());
  EXPECT_TRUE(b.Maybe->empty());
  ASSERT_TRUE(b.Owner);
  EXPECT_EQ(b.Owner->NodeId, "n");
  ASSERT_EQ(b.Owners.size(), 2u);
  EXPECT_FALSE(b.Owners[0]);
  EXPECT_EQ(b.Owners[1]->InstId, "i");
  auto* content = b.Content.As<std::map<std::string, Any>>();
  ASSERT_TRUE(content);
  auto* list = (*content)["a"].As<std::vector<Any>>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(*(*list)[0].As<double>(), 1.0);  // numbers in any-values are doubles
  EXPECT_EQ(*(*list)[1].As<std::string>(), "s");
  EXPECT_TRUE(*(*list)[2].As<bool>());
  EXPECT_FALSE((*list)[3].HasValue());
  EXPECT_EQ(*(*content)["b"].As<double>(), 2.5);
  EXPECT_EQ(b.Wait.Nanos, 1500000000);
  EXPECT_TRUE(b.Flag);
  EXPECT_EQ(b.Ratio, 1.0);

  // On the same, now filled target, null clears the optional, the reference, the bytes and the
  // list, although it leaves a plain text as it was.
  ASSERT_FALSE(Read(R"({"maybe":null,"owner":null,"data":null,"names":null})", b));
  EXPECT_FALSE(b.Maybe.has_value());
  EXPECT_FALSE(b.Owner);
  EXPECT_TRUE(b.Data.IsNull());
  EXPECT_TRUE(b.Names.empty());
}

TEST(JsonReadTest, AnyValueHoldingAReferenceIsReadInPlace) {
  auto owner = std::make_shared<Principal>();
  Bag b;
  b.Content = Any::Of(owner);
  ASSERT_FALSE(Read(R"({"content":{"node_id":"n"}})", b));
  // The read goes through the held reference into the shared object, so the owner outside sees the
  // change and the pointer stays the same.
  EXPECT_EQ(owner->NodeId, "n");
  EXPECT_EQ(b.Content.As<std::shared_ptr<Principal>>()->get(), owner.get());
  b.Content = Any::Of(std::shared_ptr<Principal>());  // an absent reference: a generic value
  ASSERT_FALSE(Read(R"({"content":{"node_id":"n"}})", b));
  EXPECT_TRUE((b.Content.As<std::map<std::string, Any>>()));
  b.Content = Any::Of(owner);
  ASSERT_FALSE(Read(R"({"content":null})", b));
  EXPECT_FALSE(b.Content.HasValue());
}

TEST(JsonReadTest, OwnReaderSeesTheRawToken) {
  Bag b;
  EXPECT_EQ(Read(R"({"wait":"15"})", b).Text().find(R"(parsing "\"15\"")") != std::string::npos, true);
  cause::Error err = Read(R"({"wait":null})", b);
  EXPECT_TRUE(err);
  // Seeded to show that a failed read leaves the duration alone. The error also shows that the
  // reader was given the token with the spaces outside strings removed.
  b.Wait.Nanos = 5;
  EXPECT_TRUE(Read(R"({"wait":[1, {"a" :2}]})", b).Text().find(R"([1,{\"a\":2}])") != std::string::npos);
  EXPECT_EQ(b.Wait.Nanos, 5);
}

TEST(JsonReadTest, WrongKindsLeaveFieldsAndReportTheFirst) {
  Bag b;
  // Reading goes on after the first mismatch: names is still filled, and 1.5 leaves a zero in its
  // place so that 2 stays second. The later mismatches are not reported.
  cause::Error err = Read(R"({"flag":"yes","names":["a"],"nums":[1.5, 2],"ratio":true})", b);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into Go value of type bool");
  EXPECT_FALSE(b.Flag);
  EXPECT_EQ(b.Names, std::vector<std::string>{"a"});
  EXPECT_EQ(b.Nums, (std::vector<int64_t>{0, 2}));
  int32_t small = 0;
  EXPECT_EQ(Read("3000000000", small).Text(),
            "json: cannot unmarshal number 3000000000 into Go value of type int32");
  uint64_t u = 0;
  EXPECT_TRUE(Read("-1", u));
  EXPECT_FALSE(Read("18446744073709551615", u));
  EXPECT_EQ(u, 18446744073709551615u);
  std::map<int64_t, std::string> m;
  ASSERT_FALSE(Read(R"({"10":"a","-2":"b"})", m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(Read(R"({"x":"a"})", m));
}

TEST(JsonReadTest, SyntaxErrors) {
  macro::Cause c;
  EXPECT_EQ(Read("", c).Text(), "unexpected end of JSON input");
  EXPECT_EQ(Read(R"({"name":"x")", c).Text(), "unexpected end of JSON input");
  EXPECT_EQ(Read(R"({"name":"x)", c).Text(), "unexpected end of JSON input");
  // The prefix {"name": is 8 bytes long, so the first '!' is at offset 8 counted from zero. The
  // length check shows that the error quotes just a short piece of the text.
  std::string long_garbage = "{\"name\":" + std::string(1000, '!') + "}";
  std::string text = Read(long_garbage, c).Text();
  EXPECT_LT(text.size(), 80u) << text;
  EXPECT_EQ(text.rfind("invalid JSON at offset 8 near ", 0), 0u) << text;
  EXPECT_TRUE(Read(R"({"name":"x"} x)", c));
  EXPECT_TRUE(Read(R"({"name":"x"}{})", c));
}

TEST(JsonReadTest, DeepNestingFails) {
  Any any;
  // The text is also unfinished, but the depth limit is reported first. It bounds nesting for
  // generic values and, further down, for the value of an unknown key that is only skipped.
  std::string deep(100000, '[');
  EXPECT_EQ(Jsonizer::Unmarshal(deep, Any::Ref(&any)).err.Text(), "json: exceeded max depth 200");
  std::string ok(150, '[');
  ok += std::string(150, ']');
  EXPECT_FALSE(Jsonizer::Unmarshal(ok, Any::Ref(&any)).err);
  Bag b;
  std::string skipped = "{\"unknown\":" + std::string(100000, '[');
  EXPECT_EQ(Read(skipped, b).Text(), "json: exceeded max depth 200");
}

TEST(JsonReadTest, RoundTrip) {
  Bag b;
  b.Names = {"x"};
  b.Nums = {-1, 0, 1};
  b.Counts = {{"a", 1}};
  b.Data = Bytes(std::string("\0\1", 2));
  b.Owner = std::make_shared<Principal>(Principal{"n", "i"});
  b.Wait.Nanos = 2000000;
  b.Ratio = 1.0 / 3;
  std::string text = JsonText(b);
  Bag back;
  ASSERT_FALSE(Read(text, back));
  // Comparing the two texts covers every field the writer puts out, including the absent ones.
  EXPECT_EQ(JsonText(back), text);
}

}  // namespace
}  // namespace mesh::codec
