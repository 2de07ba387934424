/*
 * Runs the JSON, YAML, TOML and XML codecs over the shared records, and all six codecs over bytes,
 * buffers and absent values, which bypass the formats. Records are turned into text and read back,
 * with checks on the exact text, the fields or both. A target passed with Any::Ref shows what a
 * decode writes in place, while the returned value shows what it hands back, and for bytes and
 * buffers the two differ. Other cases feed broken, deeply nested or self-referring documents,
 * which must end in an error.
 */
#include "mesh/codec/text_codecs.h"

#include <gtest/gtest.h>

#include "mesh/codec/proto/protobuf.h"
#include "mesh/codec/proto4/protobuf4.h"
#include "mesh/macro/map_any.h"
#include "records.h"

namespace mesh::codec {
namespace {

using namespace testing;  // NOLINT

// Builds new codec objects on each call, so these tests do not depend on the process-wide
// registry.
std::vector<std::shared_ptr<Codec>> AllCodecs() {
  return {std::make_shared<Json>(),
          std::make_shared<proto::Protobuf>(),
          std::make_shared<proto4::Protobuf4>(),
          std::make_shared<Toml>(),
          std::make_shared<Xml>(),
          std::make_shared<Yaml>()};
}

// Raw bytes and byte buffers pass through every codec unchanged, in both directions.
TEST(PassThroughTest, Encode) {
  for (const auto& c : AllCodecs()) {
    // Adds the codec's name to a failure message, which would otherwise not tell which round of
    // the loop failed.
    SCOPED_TRACE(c->Att()->Name);
    auto [none, err] = c->Encode(Any());
    EXPECT_FALSE(none);
    EXPECT_FALSE(err);
    EXPECT_EQ(c->EncodeString(Any()).value, "");
    // A type without a value counts as nothing too, and gives a null buffer like the plain Any()
    // above.
    EXPECT_FALSE(c->Encode(Any::Empty<Principal>()).value);

    // The length is given because the literal starts with a zero byte; without it the text would
    // end there and be empty.
    Any raw = Any::Of(Bytes("\x00\x01<>", 4));
    auto [buf, berr] = c->Encode(raw);
    ASSERT_FALSE(berr);
    EXPECT_EQ(buf->String(), std::string("\x00\x01<>", 4));
    EXPECT_EQ(buf->Unread().data(), raw.As<Bytes>()->data());  // the same storage

    auto ref = std::make_shared<Bytes>("abc");
    EXPECT_EQ(c->Encode(Any::Of(ref)).value->String(), "abc");
    // A null reference to bytes gives an empty buffer, whereas Any() gives no buffer at all. The
    // null BufferPtr below behaves in the same way.
    EXPECT_EQ(c->Encode(Any::Of(std::shared_ptr<Bytes>())).value->String(), "");

    auto source = std::make_shared<Buffer>(std::string("xyz"));
    // Moves the read position past the x, so only the unread part "yz" may be encoded.
    source->Skip(1);
    auto [over, oerr] = c->Encode(Any::Of(source));
    EXPECT_EQ(over->String(), "yz");
    EXPECT_EQ(source->Len(), 2u);  // the source's read position does not move
    EXPECT_EQ(c->Encode(Any::Of(*source)).value->String(), "yz");
    EXPECT_EQ(c->Encode(Any::Of(BufferPtr())).value->Len(), 0u);
    EXPECT_EQ(c->EncodeString(raw).value, std::string("\x00\x01<>", 4));
  }
}

TEST(PassThroughTest, Decode) {
  for (const auto& c : AllCodecs()) {
    SCOPED_TRACE(c->Att()->Name);
    // An absent buffer and one without storage give the target unchanged.
    Principal p{"keep", ""};
    auto [v1, e1] = c->Decode(nullptr, Any::Ref(&p));
    EXPECT_FALSE(e1);
    EXPECT_EQ(v1.Ptr(), &p);
    auto [v2, e2] = c->Decode(std::make_shared<Buffer>(), Any::Ref(&p));
    EXPECT_FALSE(e2);
    EXPECT_EQ(v2.Ptr(), &p);
    EXPECT_EQ(p.NodeId, "keep");

    // One input serves all the decodes below, which works only because a decode leaves its read
    // position alone.
    auto input = std::make_shared<Buffer>(std::string("\x01raw"));
    Bytes list("old");
    auto [v3, e3] = c->Decode(input, Any::Ref(&list));
    ASSERT_FALSE(e3);
    EXPECT_EQ(*v3.As<Bytes>(), "\x01raw");
    EXPECT_EQ(list, "old");  // the referenced list is not written

    // A shared buffer is appended to in place: "<" stays in front, and decoding twice adds the
    // input twice.
    auto sink = std::make_shared<Buffer>(std::string("<"));
    Any target = Any::Of(sink);
    ASSERT_FALSE(c->Decode(input, target).err);
    ASSERT_FALSE(c->Decode(input, target).err);
    EXPECT_EQ(sink->String(), "<\x01raw\x01raw");
    EXPECT_EQ(input->String(), "\x01raw");  // reading does not move the read position

    // A buffer referred to directly is not written: the returned value holds "a" plus the input,
    // while held keeps its "a".
    Buffer held(std::string("a"));
    auto [v4, e4] = c->Decode(input, Any::Ref(&held));
    EXPECT_EQ(v4.As<Buffer>()->String(), "a\x01raw");
    EXPECT_EQ(held.String(), "a");
  }
}

// An empty string is not treated like the absent buffer in the test above: it goes to the format's
// reader. JSON, YAML and XML then miss a value and fail, while TOML accepts it, as an empty
// document is a valid table.
TEST(PassThroughTest, EmptyTextReachesTheReader) {
  Json json;
  macro::Cause c;
  auto [v, err] = json.DecodeString("", Any::Ref(&c));
  ASSERT_TRUE(err);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage(), "unexpected end of JSON input");
  // The target comes back even when the decode fails.
  EXPECT_EQ(v.Ptr(), &c);
  EXPECT_EQ(Yaml().DecodeString("", Any::Ref(&c)).err.As<cause::Cause>()->GetMessage(), "EOF");
  EXPECT_EQ(Xml().DecodeString("", Any::Ref(&c)).err.As<cause::Cause>()->GetMessage(), "EOF");
  EXPECT_FALSE(Toml().DecodeString("", Any::Ref(&c)).err);
}

TEST(JsonCodecTest, DecodeFillsTheTargetAndReturnsIt) {
  Json json;
  EXPECT_EQ(json.Att()->Name, "json");
  // There is no object to fill here, only a type, so the decoder makes the record and hands it
  // back in v.
  auto [v, err] = json.DecodeString(R"({"node_id":"n"})", Any::Empty<Principal>());
  ASSERT_FALSE(err);
  EXPECT_EQ(v.As<Principal>()->NodeId, "n");
  // Keys follow the order of std::map, so a comes before b whatever the order here, and '<' is
  // written as an escape.
  std::map<std::string, std::string> m{{"b", "1"}, {"a", "<"}};
  EXPECT_EQ(json.EncodeString(Any::Of(m)).value, R"({"a":"\u003c","b":"1"})");
  Principal p;
  // A number does not fit a string field and is not converted; the error still comes with the
  // target.
  auto [pv, perr] = json.DecodeString(R"({"node_id":5})", Any::Ref(&p));
  EXPECT_EQ(cause::Coder(perr), "E0000000500");
  EXPECT_EQ(pv.Ptr(), &p);
}

TEST(YamlCodecTest, EmbeddedRecordIsANestedMapping) {
  Yaml yaml;
  Location l;
  l.Principal.NodeId = "n";
  l.IP = "1.2.3.4";
  l.Port = "80";
  std::string text = yaml.EncodeString(Any::Of(l)).value;
  EXPECT_EQ(text,
            "principal:\n  node_id: n\n  inst_id: \"\"\nip: 1.2.3.4\nport: \"80\"\nhost: \"\"\nname: \"\"\n");
  Location back;
  // The added key matches no field, and its value is passed over without an error.
  ASSERT_FALSE(yaml.DecodeString(text + "unknown: [1, 2]\n", Any::Ref(&back)).err);
  EXPECT_EQ(back.Principal.NodeId, "n");
  EXPECT_EQ(back.Port, "80");
}

TEST(YamlCodecTest, RoundTripAndErrors) {
  Yaml yaml;
  Bag b;
  // Written plain, "true" would read as a bool and the empty text as null, so both have to be
  // quoted to come back as strings.
  b.Names = {"a", "true", ""};
  b.Counts = {{"x", 1}};
  // Bytes that are no readable text, with an explicit length because the first one is zero.
  b.Data = Bytes("\x00\xff", 2);
  b.Owners = {std::make_shared<Principal>(Principal{"n", "i"})};
  b.Content = Any::Of<std::string>("s");
  b.Wait.Nanos = 7;
  b.Ratio = 0.5;
  std::string text = yaml.EncodeString(Any::Of(b)).value;
  Bag back;
  auto [v, err] = yaml.DecodeString(text, Any::Ref(&back));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.Names, b.Names);
  EXPECT_EQ(back.Counts, b.Counts);
  EXPECT_EQ(back.Data, b.Data);
  EXPECT_EQ(back.Owners[0]->InstId, "i");
  EXPECT_EQ(*back.Content.As<std::string>(), "s");
  EXPECT_EQ(back.Wait.Nanos, 7);
  EXPECT_EQ(back.Ratio, 0.5);
  // Encoding the decoded record again also covers the fields not compared above, such as Nums,
  // Maybe and Flag.
  EXPECT_EQ(yaml.EncodeString(Any::Of(back)).value, text);

  // A wrong type does not stop the reader: it goes on and reports both mismatches in one message,
  // each with its line.
  cause::Error bad = yaml.DecodeString("flag: maybe\nnums: [1, x]\n", Any::Ref(&back)).err;
  EXPECT_EQ(bad.As<cause::Cause>()->GetMessage(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool\n"
            "  line 2: cannot unmarshal !!str `x` into int64")
      << bad.Text();
  EXPECT_TRUE(yaml.DecodeString("a: [1, 2", Any::Ref(&back)).err);
  EXPECT_TRUE(yaml.DecodeString("\t- x\n  :", Any::Ref(&back)).err);
}

// A text of broken UTF-8 (a peer's bytes in an error message, say) is written with U+FFFD in the
// place of each broken byte, and of each character that YAML cannot hold and the emitter does not
// escape, so that the document reads back; valid UTF-8 stays as it is.
TEST(YamlCodecTest, BrokenUtf8IsWrittenReplaced) {
  // The field in is written and back is what a decode must then give; they differ only where
  // something was replaced. A literal is split where a hex digit follows an escape, as in "a\xE0"
  // "0b", because the escape would otherwise take in the digits after it.
  struct Case {
    std::string in, back;
  } cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xE0"
       "0b",
       "a\xEF\xBF\xBD"
       "0b"},                                                      // a lead byte without its trail
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // bytes that lead nothing
      {"x\xC0\xAF", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong '/'
      {"\xED\xA0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},  // a surrogate
      {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},              // cut short
      {"del\x7F \x01", "del\xEF\xBF\xBD \x01"},  // DEL, which YAML cannot hold; a control is escaped
      // U+FFFE reads back as U+FFFD; NEL and the C1 controls are escaped.
      {"\xEF\xBF\xBE\xC2\x85\xC2\x81", "\xEF\xBF\xBD\xC2\x85\xC2\x81"},
  };
  Yaml yaml;
  for (const Case& c : cases) {
    Bag b;
    // The same text is used as a list item and as a map key, so both ways of writing it are
    // checked.
    b.Names = {c.in};
    b.Counts = {{c.in, 1}};
    const std::string text = yaml.EncodeString(Any::Of(b)).value;
    Bag back;
    auto [v, err] = yaml.DecodeString(text, Any::Ref(&back));
    ASSERT_FALSE(err) << err.Text() << " in " << text;
    ASSERT_EQ(back.Names.size(), 1u);
    EXPECT_EQ(back.Names[0], c.back);
    EXPECT_EQ(back.Counts.count(c.back), 1u) << text;
  }
}

// Ten levels of aliases, each ten of the level below: 10^10 nodes when expanded.
std::string Laughs() {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev stays one letter behind c, so line b holds ten times *a, line c ten times *b, and so on
  // up to k with ten times *j.
  for (char c = 'b'; c <= 'k'; ++c, ++prev) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // Only the first item, where i is 0, goes without a comma.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  return laughs;
}

TEST(YamlCodecTest, NestingAndAliasesAreBounded) {
  Yaml yaml;
  Any any;
  // The brackets are never closed, yet the error must be the one about nesting: the depth has to
  // be checked while reading, before the end of the text is reached.
  EXPECT_EQ(yaml.DecodeString(std::string(100000, '['), Any::Ref(&any)).err.As<cause::Cause>()->GetMessage(),
            "yaml: value nested too deeply");
  // Line i is indented by i spaces, so each key lies inside the one before: 300 mappings without a
  // single bracket.
  std::string block;
  for (int i = 0; i < 300; ++i) block += std::string(i, ' ') + "a:\n";
  EXPECT_TRUE(yaml.DecodeString(block, Any::Ref(&any)).err);
  // Repeated dashes on one line open 300 lists inside each other, the block form of the brackets
  // above.
  std::string dashes;
  for (int i = 0; i < 300; ++i) dashes += "- ";
  EXPECT_TRUE(yaml.DecodeString(dashes + "x", Any::Ref(&any)).err);
  const std::string laughs = Laughs();
  // The text is short and only a few levels deep, so the depth limit does not catch it; the error
  // comes from counting what the aliases expand to.
  EXPECT_EQ(yaml.DecodeString(laughs, Any::Ref(&any)).err.As<cause::Cause>()->GetMessage(),
            "yaml: document contains excessive aliasing");
  std::string ok = "a: [[[[1]]]]\n";
  EXPECT_FALSE(yaml.DecodeString(ok, Any::Ref(&any)).err);
}

// The reader takes the parser's events straight into the target; aliases play their anchor's
// events again wherever they stand.
TEST(YamlCodecTest, AliasesReadAsTheirAnchors) {
  Yaml yaml;
  Bag bag;
  // &n is read once as a plain list and once as an optional one. &id lies inside &o and is used
  // later as a value and as a key. The space in "*id :" keeps the colon from being taken as part
  // of the alias name.
  const std::string text =
      "names: &n [a, b]\n"
      "nums: &i [1, 2]\n"
      "maybe: *n\n"
      "owner: &o {node_id: N, inst_id: &id I}\n"
      "owners: [*o, {node_id: *id}, *o]\n"
      "counts: {*id : 7, x: &seven 7, y: *seven}\n";
  ASSERT_FALSE(yaml.DecodeString(text, Any::Ref(&bag)).err);
  EXPECT_EQ(bag.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bag.Nums, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(bag.Maybe, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(bag.Owner);
  EXPECT_EQ(bag.Owner->NodeId, "N");
  ASSERT_EQ(bag.Owners.size(), 3u);
  EXPECT_EQ(bag.Owners[0]->InstId, "I");
  // The second owner's node_id is the alias *id, so it holds the inst_id "I" of the first.
  EXPECT_EQ(bag.Owners[1]->NodeId, "I");
  EXPECT_EQ(bag.Owners[2]->NodeId, "N");
  EXPECT_EQ(bag.Counts, (std::map<std::string, int64_t>{{"I", 7}, {"x", 7}, {"y", 7}}));

  // Into a value of no declared type, and an anchor that is defined again.
  Any any;
  // An alias means the latest anchor before it: c comes before x is defined again and gets the
  // list, e comes after and gets z.
  ASSERT_FALSE(yaml.DecodeString("a: &x [1, {b: 2}]\nc: *x\nd: &x z\ne: *x\n", Any::Ref(&any)).err);
  // Without a declared type a mapping becomes a map from string to Any, a list a vector of Any and
  // a whole number an int64_t.
  const auto& m = *any.As<std::map<std::string, Any>>();
  const auto& c = *m.at("c").As<std::vector<Any>>();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(*c[0].As<int64_t>(), 1);
  using AnyMap = std::map<std::string, Any>;
  EXPECT_EQ(*c[1].As<AnyMap>()->at("b").As<int64_t>(), 2);
  EXPECT_EQ(*m.at("e").As<std::string>(), "z");

  // A type error met through an alias is told at the anchored node's line.
  cause::Error err = yaml.DecodeString("names: [x]\nowner: &o [1]\nnums: [*o]\n", Any::Ref(&bag)).err;
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into types.Principal\n"
            "  line 2: cannot unmarshal !!seq into int64");
}

TEST(YamlCodecTest, AliasBudgetAndSelfReference) {
  Yaml yaml;
  // Aliases that land where nothing is read cost nothing: the alias bomb under an unknown key of
  // a record is passed over, as before.
  const std::string laughs = Laughs();
  // Location has no fields named a to k, so the nested aliases are never expanded, and the ip
  // after them is still read.
  Location l;
  EXPECT_FALSE(yaml.DecodeString(laughs + "ip: 1.2.3.4\n", Any::Ref(&l)).err);
  EXPECT_EQ(l.IP, "1.2.3.4");
  Bag bag;
  // The anchor contains an alias to itself, so playing it again would never end. The depth limit
  // stops it, not the limit on aliasing.
  EXPECT_EQ(yaml.DecodeString("names: &a [x, *a]\n", Any::Ref(&bag)).err.As<cause::Cause>()->GetMessage(),
            "yaml: value nested too deeply");
  Any any;
  EXPECT_EQ(yaml.DecodeString("a: &a [x, *a]\nb: *a\n", Any::Ref(&any)).err.As<cause::Cause>()->GetMessage(),
            "yaml: value nested too deeply");
}

TEST(YamlCodecTest, FlowDocumentsAndComments) {
  Yaml yaml;
  Location l;
  // Flow style with quoted keys looks like JSON. The comment, the blank line and the indentation
  // in front must not disturb it.
  ASSERT_FALSE(
      yaml.DecodeString("# a JSON document\n\n  {\"ip\": \"1.2.3.4\", \"principal\": {\"node_id\": \"N\"}}",
                        Any::Ref(&l))
          .err);
  EXPECT_EQ(l.IP, "1.2.3.4");
  EXPECT_EQ(l.Principal.NodeId, "N");
  std::vector<int64_t> list;
  ASSERT_FALSE(yaml.DecodeString("[1, 2, 3]", Any::Ref(&list)).err);
  EXPECT_EQ(list, (std::vector<int64_t>{1, 2, 3}));
  // Only the first document is read.
  ASSERT_FALSE(yaml.DecodeString("[4]\n---\n[5, 6]\n", Any::Ref(&list)).err);
  EXPECT_EQ(list, (std::vector<int64_t>{4}));
  cause::Error err = yaml.DecodeString("{\"ip\": [1, 2}", Any::Ref(&l)).err;
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix, so the check fixes the line number but not the words
  // that follow it.
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage().rfind("yaml: line 1: ", 0), 0u) << err.Text();
}

TEST(TomlCodecTest, CommentsFieldNamesAndAbsentMembers) {
  Toml toml;
  // Cause and Content are null here and leave no trace in the text, whereas the empty Message is
  // written, since it is a value.
  MeshKVGetReturns r;
  r.Code = "E0000000000";
  std::string text = toml.EncodeString(r.Value()).value;
  EXPECT_EQ(text, "# Result code\nCode = \"E0000000000\"\n# Result message\nMessage = \"\"\n");
  r.Cause = std::make_shared<macro::Cause>();
  // The quote inside the text has to be escaped, or the TOML string would end there.
  r.Cause->Text = "t\"x";
  text = toml.EncodeString(r.Value()).value;
  EXPECT_EQ(text,
            "# Result code\nCode = \"E0000000000\"\n# Result message\nMessage = \"\"\n\n"
            "# Service cause stacktrace\n[Cause]\n# Cause name\nName = \"\"\n# Cause position\nPos = \"\"\n"
            "# Cause descriptor\nText = \"t\\\"x\"\n");
  MeshKVGetReturns back;
  ASSERT_FALSE(toml.DecodeString(text, back.Value()).err);
  ASSERT_TRUE(back.Cause);
  EXPECT_EQ(back.Cause->Text, "t\"x");
  EXPECT_EQ(back.Code, "E0000000000");
  // A TOML document is a table at its top level, so a lone string cannot be one.
  EXPECT_TRUE(toml.Encode(Any::Of<std::string>("x")).err);
}

TEST(TomlCodecTest, RoundTripAndErrors) {
  Toml toml;
  Bag b;
  b.Names = {"a", ""};
  b.Nums = {1, -2};
  // The space in the key forces a quoted key in TOML.
  b.Counts = {{"x y", 1}};
  b.Data = Bytes("hi");
  b.Owner = std::make_shared<Principal>(Principal{"o", "p"});
  // The second owner has only empty fields but must still come back as an entry of its own, so the
  // size stays 2.
  b.Owners = {std::make_shared<Principal>(Principal{"n", "i"}), std::make_shared<Principal>()};
  b.Content = Any::Of<int64_t>(5);
  // A whole number in a double field has to come back as a double and give the same text again.
  b.Ratio = 2;
  std::string text = toml.EncodeString(Any::Of(b)).value;
  Bag back;
  auto [v, err] = toml.DecodeString(text, Any::Ref(&back));
  ASSERT_FALSE(err) << err.Text() << "\n" << text;
  EXPECT_EQ(back.Names, b.Names);
  EXPECT_EQ(back.Nums, b.Nums);
  EXPECT_EQ(back.Counts, b.Counts);
  EXPECT_EQ(back.Data, "hi");
  EXPECT_EQ(back.Owner->InstId, "p");
  ASSERT_EQ(back.Owners.size(), 2u);
  EXPECT_EQ(*back.Content.As<int64_t>(), 5);
  EXPECT_EQ(back.Ratio, 2.0);
  EXPECT_EQ(toml.EncodeString(Any::Of(back)).value, text);

  Location l;
  // Names match without regard to case, so nodeid finds NodeId, and the embedded record's fields
  // are read from the top level.
  ASSERT_FALSE(toml.DecodeString("nodeid = \"n\"\nIP = \"i\"\n", Any::Ref(&l)).err);
  EXPECT_EQ(l.Principal.NodeId, "n");
  EXPECT_TRUE(toml.DecodeString("IP = 5", Any::Ref(&l)).err);
  EXPECT_TRUE(toml.DecodeString("IP = ", Any::Ref(&l)).err);
  std::string deep = "a = " + std::string(100000, '[');
  EXPECT_TRUE(toml.DecodeString(deep, Any::Ref(&l)).err);
  // A table header with 50001 dotted parts nests as deep as brackets would, but without any, so
  // the depth must be checked here too.
  std::string dotted = "[a";
  for (int i = 0; i < 50000; ++i) dotted += ".a";
  EXPECT_EQ(toml.DecodeString(dotted + "]\n", Any::Ref(&l)).err.As<cause::Cause>()->GetMessage(),
            "toml: value nested too deeply");
}

// The name in kTypeName is not the name of the struct, so the XML test shows that the root element
// comes from kTypeName.
struct Branch {
  static constexpr std::string_view kTypeName = "types.DtxBranch";
  std::string Id;
  macro::MapAny Args;
  static constexpr auto kFields = std::make_tuple(macro::Field<&Branch::Id>("Id", "id", 1),
                                                  macro::Field<&Branch::Args>("Args", "args", 2));
};

TEST(XmlCodecTest, RecordsElementsAndMapAny) {
  Xml xml;
  MeshKVGetReturns r;
  r.Code = "E0000000000";
  // '<' and '&' are escaped. The control character 0x01 is not allowed in XML even as an escape,
  // so U+FFFD takes its place.
  r.Message = "a<b & \x01";
  EXPECT_EQ(xml.EncodeString(r.Value()).value,
            "<MeshKVGetReturns><code>E0000000000</code><message>a&lt;b &amp; "
            "\xEF\xBF\xBD</message></MeshKVGetReturns>");
  Location l;
  l.Principal.NodeId = "n";
  std::string text = xml.EncodeString(Any::Of(l)).value;
  EXPECT_EQ(text,
            "<Location><node_id>n</node_id><inst_id></inst_id><ip></ip><port></port><host></host><name></"
            "name></Location>");
  Location back;
  // The root's name is not compared with the type, and the unknown element is skipped with all it
  // contains. Spaces around the text of a string field are kept.
  ASSERT_FALSE(
      xml.DecodeString("<x><node_id>m</node_id><other><a/></other><ip> 1 </ip></x>", Any::Ref(&back)).err);
  EXPECT_EQ(back.Principal.NodeId, "m");
  EXPECT_EQ(back.IP, " 1 ");

  Branch b;
  b.Id = "i";
  b.Args["a"] = Any::Of<int64_t>(1);
  EXPECT_EQ(xml.EncodeString(Any::Of(b)).value, "<DtxBranch><id>i</id><args><a>1</a></args></DtxBranch>");
  Branch bb;
  // The empty element b gives an entry with a key but no value, so the map has two entries.
  ASSERT_FALSE(
      xml.DecodeString("<DtxBranch><id>i</id><args><a>1</a><b/></args></DtxBranch>", Any::Ref(&bb)).err);
  EXPECT_EQ(bb.Args.size(), 2u);
  EXPECT_FALSE(bb.Args["a"].HasValue());

  // The bag is empty and still refused: the type of Counts decides, not its content.
  Bag bag;
  EXPECT_EQ(xml.EncodeString(Any::Of(bag)).err.As<cause::Cause>()->GetMessage(),
            "xml: unsupported type: map[string]int64");
}

// A list, a reference and a bool in one record. Its fields have no positions, as XML goes by their
// names.
struct Nums {
  static constexpr std::string_view kTypeName = "t.Nums";
  std::vector<int64_t> N;
  std::shared_ptr<Principal> P;
  bool B = false;
  static constexpr auto kFields = std::make_tuple(
      macro::Field<&Nums::N>("N", "n"), macro::Field<&Nums::P>("P", "p"), macro::Field<&Nums::B>("B", "b"));
};

TEST(XmlCodecTest, ListsReferencesAndErrors) {
  Xml xml;
  Nums n;
  n.N = {1, 2};
  n.B = true;
  // A list is written as one element per item with nothing around them, and the null reference P
  // gives no element.
  EXPECT_EQ(xml.EncodeString(Any::Of(n)).value, "<Nums><n>1</n><n>2</n><b>true</b></Nums>");
  Nums back;
  // Spaces around a number are dropped, unlike those in a string field. The p element makes the
  // decoder create the Principal, and 1 counts as true.
  ASSERT_FALSE(
      xml.DecodeString("<Nums><n>1</n><n> 2 </n><p><inst_id>i</inst_id></p><b>1</b></Nums>", Any::Ref(&back))
          .err);
  EXPECT_EQ(back.N, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(back.P->InstId, "i");
  EXPECT_TRUE(back.B);
  // Text that is no number fails, and so does a document that ends before its root is closed.
  EXPECT_TRUE(xml.DecodeString("<Nums><n>x</n></Nums>", Any::Ref(&back)).err);
  EXPECT_TRUE(xml.DecodeString("<Nums><n>1</n>", Any::Ref(&back)).err);
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<p>";
  // The input is both a thousand elements deep and never closed, so the check asks only for an
  // error with some text and not for a certain one.
  EXPECT_FALSE(xml.DecodeString("<Nums>" + deep, Any::Ref(&back)).err.Text().empty());
}

}  // namespace
}  // namespace mesh::codec
