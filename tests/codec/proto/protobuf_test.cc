/*
 * Checks the binary form byte for byte, with the wire bytes spelled in hex. Write marshals a value
 * and spells the result through Hex; Read turns such a spelling back through Bin and unmarshals it
 * into an existing target, so a test can seed fields and see which ones a read touches. The small
 * record types give their fields chosen numbers through kFields to bring out rules on tags, slots,
 * order and nesting. A tag is the field number shifted left by three, with the wire type in the
 * low three bits: 1A is field 3, type 2. Writing and reading are not always mirror images, and
 * some tests pin bytes that are written but skipped on reading.
 */
#include "mesh/codec/proto/protobuf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mesh/codec/proto/wire.h"
#include "records.h"

namespace mesh::codec::proto {
namespace {

using namespace testing;  // NOLINT
using macro::Field;

// Puts a space between bytes and none at the ends, so n bytes give 3n - 1 characters; the length
// check in VarintGroupBoundaries counts on this.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  // The bytes must be unsigned: as a signed char, FF would be -1 and c >> 4 would index before the
  // table.
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Expects two digits per byte with exactly one character between bytes, the form Hex gives. For
// "02 01", of size 5, it reads at 0 and 3 and stops at 6; an empty text gives no bytes.
std::string Bin(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Hands v over by value, which decides how zeros are treated: a zero record passed this way gives
// no bytes, while one passed by reference still writes its first field.
template <class T>
std::string Write(const T& v) {
  auto [bytes, err] = Marshal(Any::Of(v));
  EXPECT_FALSE(err) << err.Text();
  return Hex(bytes);
}

template <class T>
cause::Error Read(std::string_view hex, T& out) {
  return Unmarshal(Bin(hex), Any::Ref(&out));
}

struct Texts {
  static constexpr std::string_view kTypeName = "test.Texts";
  std::vector<std::string> L;
  static constexpr auto kFields = std::make_tuple(Field<&Texts::L>("L", "l", 3));
};
struct Ints {
  static constexpr std::string_view kTypeName = "test.Ints";
  std::vector<int64_t> L;
  static constexpr auto kFields = std::make_tuple(Field<&Ints::L>("L", "l", 1));
};
// The optional lets the tests tell an absent map from an empty one, a difference the wire does not
// keep.
struct Dict {
  static constexpr std::string_view kTypeName = "test.Dict";
  std::optional<std::map<std::string, int64_t>> M;
  static constexpr auto kFields = std::make_tuple(Field<&Dict::M>("M", "m", 2));
};
struct Inner {
  static constexpr std::string_view kTypeName = "test.Inner";
  int64_t V = 0;
  static constexpr auto kFields = std::make_tuple(Field<&Inner::V>("V", "v", 1));
};
struct Outer {
  static constexpr std::string_view kTypeName = "test.Outer";
  Inner R;
  static constexpr auto kFields = std::make_tuple(Field<&Outer::R>("R", "r", 4));
};
struct Scalars {
  static constexpr std::string_view kTypeName = "test.Scalars";
  int32_t I32 = 0;
  uint32_t U32 = 0;
  double F64 = 0;
  float F32 = 0;
  std::shared_ptr<bool> B;
  Bytes Data;
  std::array<uint8_t, 4> Arr{};
  uint64_t U64 = 0;
  static constexpr auto kFields =
      std::make_tuple(Field<&Scalars::I32>("I32", "", 1), Field<&Scalars::U32>("U32", "", 2),
                      Field<&Scalars::F64>("F64", "", 3), Field<&Scalars::F32>("F32", "", 4),
                      Field<&Scalars::B>("B", "", 5), Field<&Scalars::Data>("Data", "", 6),
                      Field<&Scalars::Arr>("Arr", "", 7), Field<&Scalars::U64>("U64", "", 8));
};
// The fields have no numbers of their own. Tiny is there for its type, which the binary form has
// no codec for.
struct Small {
  static constexpr std::string_view kTypeName = "test.Small";
  std::string A;
  int8_t Tiny = 0;
  static constexpr auto kFields = std::make_tuple(Field<&Small::A>("A"), Field<&Small::Tiny>("Tiny"));
};
// Later fields with a repeated number hold the slot; repeated fields go last; no index: position.
struct Order {
  static constexpr std::string_view kTypeName = "test.Order";
  std::vector<int64_t> Many;
  std::string First;
  std::string Second;
  std::string Dup;
  static constexpr auto kFields =
      std::make_tuple(Field<&Order::Many>("Many", "", 9), Field<&Order::First>("First"),
                      Field<&Order::Second>("Second", "", 2), Field<&Order::Dup>("Dup", "", 2));
};
// Field numbers outside the usual range: a negative one, and one that does not fit in 16 bits.
struct Negative {
  static constexpr std::string_view kTypeName = "test.Negative";
  int64_t N = 0;
  std::map<std::string, std::string> Wide;
  static constexpr auto kFields =
      std::make_tuple(Field<&Negative::N>("N", "", -1), Field<&Negative::Wide>("Wide", "", 65538));
};
// Refers to itself through a reference and through a list, so it can be nested to any depth and,
// through Next, even form a cycle.
struct Self {
  static constexpr std::string_view kTypeName = "test.Self";
  std::string Name;
  std::shared_ptr<Self> Next;
  std::vector<Self> Kids;
  static constexpr auto kFields =
      std::make_tuple(Field<&Self::Name>("Name", "", 1), Field<&Self::Next>("Next", "", 2),
                      Field<&Self::Kids>("Kids", "", 3));
};

// Every byte vector the format rules give, written and read back.
TEST(ProtobufTest, CauseByValueAndByReference) {
  macro::Cause c;
  c.Name = "x";
  c.Text = "y";
  // 02 is field 0 with type 2, then length 1 and "x"; 52 is field 10 with type 2, then length 1
  // and "y". Pos and Buff are zero and leave no trace.
  EXPECT_EQ(Write(c), "02 01 78 52 01 79");
  macro::Cause back;
  ASSERT_FALSE(Read("02 01 78 52 01 79", back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.Text, "y");
  EXPECT_TRUE(back.Buff.IsNull());

  EXPECT_EQ(Write(macro::Cause{}), "");
  // Behind a reference the first field is written even though it is zero. Without these two bytes,
  // a present but zero record would look the same as an absent one.
  EXPECT_EQ(Write(std::make_shared<macro::Cause>()), "02 00");
  macro::Cause empty;
  EXPECT_EQ(Hex(Marshal(Any::AddressOf(&empty)).value), "02 00");
}

TEST(ProtobufTest, Vectors) {
  Texts t;
  t.L = {"a", ""};
  // Each element carries its own tag, and an empty one is still written as length 0; otherwise the
  // list would come back shorter.
  EXPECT_EQ(Write(t), "1A 01 61 1A 00");
  Texts tb;
  ASSERT_FALSE(Read("1A 01 61 1A 00", tb));
  EXPECT_EQ(tb.L, (std::vector<std::string>{"a", ""}));

  Ints n;
  n.L = {0, 5};
  // Numbers are not packed into one block either: every element repeats the tag 08, zero included.
  EXPECT_EQ(Write(n), "08 00 08 05");
  Ints nb;
  ASSERT_FALSE(Read("08 00 08 05", nb));
  EXPECT_EQ(nb.L, (std::vector<int64_t>{0, 5}));

  Dict d;
  d.M = std::map<std::string, int64_t>{{"k", 7}};
  // A map entry is a nested record of 5 bytes: the key under field 1 (0A 01 6B) and the value
  // under field 2 (10 07).
  EXPECT_EQ(Write(d), "12 05 0A 01 6B 10 07");
  Dict db;
  ASSERT_FALSE(Read("12 05 0A 01 6B 10 07", db));
  EXPECT_EQ(db.M, d.M);
  EXPECT_EQ(Write(Dict{}), "12 00");  // absent and empty maps write one empty entry
  d.M->clear();
  EXPECT_EQ(Write(d), "12 00");
  Dict de;
  // The empty entry reads as a present map without entries, so an absent map does not come back
  // absent.
  ASSERT_FALSE(Read("12 00", de));
  ASSERT_TRUE(de.M.has_value());
  EXPECT_TRUE(de.M->empty());

  Outer o;
  o.R.V = 150;
  // 150 is 1 * 128 + 22. The low group comes first with the continuation bit set, 22 + 128 = 0x96,
  // and then 01. With the tag 08 that makes the 3 bytes the outer length counts.
  EXPECT_EQ(Write(o), "22 03 08 96 01");
  Outer ob;
  ASSERT_FALSE(Read("22 03 08 96 01", ob));
  EXPECT_EQ(ob.R.V, 150);
}

TEST(ProtobufTest, SingleValues) {
  Scalars s;
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten bytes and
  // not five.
  s.I32 = -1;
  EXPECT_EQ(Write(s), "08 FF FF FF FF FF FF FF FF FF 01");
  Scalars sb;
  ASSERT_FALSE(Read("08 FF FF FF FF FF FF FF FF FF 01", sb));
  EXPECT_EQ(sb.I32, -1);

  Scalars z;
  // Negative zero compares equal to 0.0 but is not treated as the zero value here, or its sign
  // would be lost. The bytes are little-endian, so the sign bit shows in the last one, 80.
  z.F64 = -0.0;
  EXPECT_EQ(Write(z), "19 00 00 00 00 00 00 00 80");
  z.F64 = 0.0;
  // Just the tag is compared, field 4 with type 5, because the bits of a NaN may differ between
  // platforms.
  z.F32 = std::nanf("");
  EXPECT_EQ(Write(z).substr(0, 2), "25");

  Scalars b;
  b.B = std::make_shared<bool>(false);  // a present reference writes its zero value
  EXPECT_EQ(Write(b), "28 00");
  *b.B = true;
  EXPECT_EQ(Write(b), "28 01");

  Scalars bytes;
  EXPECT_EQ(Write(bytes), "");  // absent bytes are skipped
  bytes.Data = Bytes("");
  EXPECT_EQ(Write(bytes), "32 00");  // present empty bytes are written as length 0
  Scalars bb;
  ASSERT_FALSE(Read("32 00", bb));
  EXPECT_FALSE(bb.Data.IsNull());
  EXPECT_TRUE(bb.Data.empty());

  Scalars arr;
  EXPECT_EQ(Write(arr), "");  // all-zero arrays are skipped
  arr.Arr = {1, 2, 3, 4};
  EXPECT_EQ(Write(arr), "3A 04 01 02 03 04");
  Scalars ab;
  // The nines show which elements the read touches: the three bytes present are stored although
  // the size mismatch is an error, and the fourth element stays 9.
  ab.Arr = {9, 9, 9, 9};
  cause::Error err = Read("3A 03 01 02 03", ab);
  EXPECT_EQ(cause::ErrorOf(err).As<cause::Cause>()->GetMessage().rfind(
                "7 varlen cannot decode byte sequence of size 3 into byte array of size 4", 0),
            0u)
      << err.Text();
  EXPECT_EQ(ab.Arr, (std::array<uint8_t, 4>{1, 2, 3, 9}));
}

TEST(ProtobufTest, RangeErrorsLeaveTheField) {
  Scalars s;
  // Seeded to show that a number out of range is not stored cut down. The fifth byte, 10, stands
  // for 16 << 28 = 4294967296, one more than a uint32 holds.
  s.U32 = 9;
  cause::Error err = Read("10 80 80 80 80 10", s);  // 4294967296 in field 2
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("2 varint intcodec overflow decoding 4294967296 into uint32"), std::string::npos)
      << err.Text();
  EXPECT_EQ(s.U32, 9u);
  // The inner range error is a plain error, wrapped by the record reader.
  s.I32 = 4;
  err = Read("08 80 80 80 80 10", s);
  EXPECT_NE(err.Text().find("1 varint intcodec overflow decoding 4294967296 into int32"), std::string::npos);
  EXPECT_EQ(s.I32, 4);
}

TEST(ProtobufTest, VarintErrors) {
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone and may be at most 01. Here
  // 02 would be bit 64; the value comes back as 0 with the error.
  Varint v = DecodeVarint(Bin("80 80 80 80 80 80 80 80 80 02"));
  EXPECT_TRUE(v.err.Same(ErrVarintOverflow()));
  EXPECT_EQ(v.value, 0u);
  EXPECT_EQ(ErrVarintOverflow().As<cause::Cause>()->GetMessage(), "varint overflowed 64 bits intcodec");
  v = DecodeVarint(Bin("FF FF FF FF FF FF FF FF FF 01"));
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.value, UINT64_MAX);
  // The second byte still announces another. On a cut number, count gives the bytes that were
  // there.
  v = DecodeVarint(Bin("80 80"));
  EXPECT_EQ(v.err.Text(), "unexpected EOF");
  EXPECT_EQ(v.count, 2u);
  v = DecodeVarint("");
  EXPECT_EQ(v.err.Text(), "unexpected EOF");
  uint8_t area[2];
  // The second argument is the room the encoder may use, here less than the array has. 300 needs
  // two bytes, so 1 is refused and 2 is just enough.
  EXPECT_EQ(EncodeVarint(area, 1, 300).err.Text(), "short buffer");
  EXPECT_EQ(EncodeVarint(area, 2, 300).value, 2u);
  EXPECT_EQ(VarintSize(0), 1u);
  EXPECT_EQ(VarintSize(UINT64_MAX), 10u);
}

// Values on each side of a new 7-bit group, written and read alone and as a record's field.
TEST(ProtobufTest, VarintGroupBoundaries) {
  // The pairs sit where the length changes: 127 fills one group and 128 needs a second, 16383
  // fills two and 16384 needs a third. 2^56 - 1 fills eight, 2^56 needs a ninth, and 2^63 is the
  // first to need a tenth.
  const struct Case {
    uint64_t value;
    std::string hex;
  } cases[] = {
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {(uint64_t{1} << 56) - 1, "FF FF FF FF FF FF FF 7F"},
      {uint64_t{1} << 56, "80 80 80 80 80 80 80 80 01"},
      {uint64_t{INT64_MAX}, "FF FF FF FF FF FF FF FF 7F"},
      {uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string bytes = Bin(c.hex);
    EXPECT_EQ(VarintSize(c.value), bytes.size());
    // Ten bytes are enough for any 64-bit value: nine groups of 7 bits and one bit more.
    uint8_t area[10];
    auto n = EncodeVarint(area, sizeof area, c.value);
    ASSERT_FALSE(n.err);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(area), n.value)), c.hex);
    // The added byte would change the value or the count if the decoder read past the last group.
    Varint back = DecodeVarint(bytes + "\x05");  // what follows is not read
    EXPECT_FALSE(back.err);
    EXPECT_EQ(back.value, c.value);
    EXPECT_EQ(back.count, bytes.size());

    Scalars s;
    s.U64 = c.value;
    EXPECT_EQ(Write(s), "40 " + c.hex);
    Scalars sb;
    ASSERT_FALSE(Read("40 " + c.hex, sb));
    EXPECT_EQ(sb.U64, c.value);
  }
  // Lengths take the same form: a text of 128 bytes has a two-byte length.
  for (const auto& [size, prefix] :
       {std::pair<size_t, std::string>{127, "1A 7F"}, {128, "1A 80 01"}, {16384, "1A 80 80 01"}}) {
    SCOPED_TRACE(size);
    Texts t;
    t.L = {std::string(size, 'a')};
    const std::string hex = Write(t);
    EXPECT_EQ(hex.substr(0, prefix.size() + 1), prefix + " ");
    // Each of the size text bytes adds a space and two digits to the spelled prefix, hence 3 *
    // size.
    EXPECT_EQ(hex.size(), prefix.size() + 3 * size);
    Texts tb;
    ASSERT_FALSE(Read(hex, tb));
    EXPECT_EQ(tb.L, t.L);
  }
}

TEST(ProtobufTest, NoCodecForSmallIntegers) {
  // Tiny is zero and would have been left out, yet the write fails: the codec is looked up for the
  // field's type, not its value. The empty list of lists below fails in the same way.
  auto [bytes, err] = Marshal(Any::Of(Small{}));
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage(), "No codec for int8");
  EXPECT_EQ(Marshal(Any::Of(int16_t{1})).err.As<cause::Cause>()->GetMessage(), "No codec for int16");
  EXPECT_EQ(Marshal(Any::Of(std::vector<std::vector<std::string>>{})).err.As<cause::Cause>()->GetMessage(),
            "No codec for [][]string");
  Bag with_any;
  // The any-value has to be set for this error; AbsentAnyValueField shows that a Bag without one
  // can be written.
  with_any.Content = Any::Of(std::string("x"));
  EXPECT_EQ(Marshal(Any::Of(with_any)).err.As<cause::Cause>()->GetMessage(), "No codec for interface {}");
}

TEST(ProtobufTest, FieldOrderNumbersAndSlots) {
  Order o;
  o.Many = {1};
  o.First = "f";
  o.Second = "s";
  o.Dup = "d";
  // Non-repeated fields first in declaration order (First has no index: position 1), then repeated.
  EXPECT_EQ(Write(o), "0A 01 66 12 01 73 12 01 64 48 01");
  Order back;
  ASSERT_FALSE(Read("0A 01 66 12 01 73 12 01 64 48 01", back));
  EXPECT_EQ(back.First, "f");
  EXPECT_EQ(back.Second, "");  // the later field with number 2 holds the slot
  EXPECT_EQ(back.Dup, "d");
  EXPECT_EQ(back.Many, std::vector<int64_t>{1});
}

TEST(ProtobufTest, WriteZeroStopsAtTheFirstFieldWithBytes) {
  // Held by reference, so that even a zero record must give some bytes. After 0A 00 has done that,
  // the usual rule applies again and zero fields are left out: in the second write Dup adds
  // nothing after Second.
  auto o = std::make_shared<Order>();
  EXPECT_EQ(Write(o), "0A 00");  // only the first field is written as zero
  o->Second = "s";
  EXPECT_EQ(Write(o), "0A 00 12 01 73");
}

TEST(ProtobufTest, NegativeAndWideNumbers) {
  Negative n;
  n.N = 1;
  n.Wide = {{"a", "b"}};
  // -1: a ten-byte tag; 65538 as a map number: 16 bits, 2.
  EXPECT_EQ(Write(n), "F8 FF FF FF FF FF FF FF FF 01 01 12 06 0A 01 61 12 01 62");
  Negative back;
  back.N = 5;
  ASSERT_FALSE(Read("F8 FF FF FF FF FF FF FF FF 01 01 12 06 0A 01 61 12 01 62", back));
  EXPECT_EQ(back.N, 5);            // -1 has no slot: skipped
  EXPECT_TRUE(back.Wide.empty());  // written under 2, read under 65538: skipped
}

TEST(ProtobufTest, EnvelopeAttachmentsAreNumber65535) {
  MeshKVGetParameters p;
  p.Attachments = std::make_shared<std::map<std::string, std::string>>();
  (*p.Attachments)["k"] = "v";
  p.Key = "x";
  auto [bytes, err] = Marshal(p.Value());
  ASSERT_FALSE(err);
  // The tag is 65535 * 8 + 2 = 524282, in groups FA FF 1F. Key is written ahead of the attachments
  // because maps go after the fields that do not repeat.
  EXPECT_EQ(Hex(bytes), "02 01 78 FA FF 1F 06 0A 01 6B 12 01 76");
  MeshKVGetParameters back;
  cause::Error perr = Unmarshal(bytes, back.Value());
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(back.Key, "x");
  EXPECT_FALSE(back.Attachments);  // entries under 65535 are skipped

  MeshKVGetReturns r;
  r.Code = "E0000000000";
  r.Content = std::make_shared<Entity>();
  r.Content->Codec = "json";
  std::string out = Marshal(r.Value()).value;
  MeshKVGetReturns rb;
  ASSERT_FALSE(Unmarshal(out, rb.Value()));
  EXPECT_EQ(rb.Code, "E0000000000");
  ASSERT_TRUE(rb.Content);
  EXPECT_EQ(rb.Content->Codec, "json");
  // A reference that was not set is not written, so it comes back absent, while Content, which was
  // set, comes back present.
  EXPECT_FALSE(rb.Cause);
}

TEST(ProtobufTest, UnknownFieldsAreSkipped) {
  macro::Cause c;
  // Unknown 1 (varint), 2 (fixed64), 3 (varlen), 4 (fixed32), then name.
  ASSERT_FALSE(Read("08 96 01 11 01 02 03 04 05 06 07 08 1A 02 61 62 25 01 02 03 04 02 01 78", c));
  EXPECT_EQ(c.Name, "x");
  // These are tags of field 1 with the wire types 3, 4, 6 and 7. The reader has no length for
  // them, so it cannot skip the value and reports an error.
  for (const char* bad : {"0B", "0C", "0E", "0F"}) {
    cause::Error err = Read(bad, c);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Text().find("1 unknown unknown type unknown"), std::string::npos) << err.Text();
  }
}

TEST(ProtobufTest, ReadErrors) {
  macro::Cause c;
  // The expected texts are prefixes, each opening with the field number except the wire type
  // mismatch. The second case declares 5 bytes and has 1; the third declares a length near 2^64,
  // which must not wrap round when compared with what is left. The last is an unknown field, whose
  // number is still checked while it is skipped.
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"00 05", "expected wire type 2, 0 varint"},
      {"02 05 61", "0 varlen unexpected EOF"},
      {"02 FF FF FF FF FF FF FF FF FF 01", "0 varlen unexpected EOF"},
      {"02 80 80", "0 varlen unexpected EOF"},
      {"09 01 02", "1 fixed64 unexpected EOF"},
      {"08 80 80 80 80 80 80 80 80 80 80 01", "1 varint varint overflowed 64 bits intcodec"},
  };
  for (const auto& k : cases) {
    cause::Error err = Read(k.hex, c);
    ASSERT_TRUE(err) << k.hex;
    EXPECT_EQ(err.As<cause::Cause>()->GetMessage().rfind(k.text, 0), 0u) << k.hex << ": " << err.Text();
  }
  EXPECT_EQ(Read("80", c).Text(), "unexpected EOF");  // a cut tag ends the read unchanged
}

TEST(ProtobufTest, TopLevelValues) {
  std::string s = "keep";
  ASSERT_FALSE(Unmarshal("", Any::Ref(&s)));
  EXPECT_EQ(s, "");  // no bytes reset the target
  // At the top a text has no tag, only its length and its bytes: 01 61 takes 2 of the 3 bytes, and
  // leftover input is an error.
  cause::Error err = Unmarshal(Bin("01 61 FF"), Any::Ref(&s));
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage(), "proto.Unmarshal(*string): read=2 < buffer=3");
  Location l;
  EXPECT_EQ(Unmarshal(Bin("02 00 FF"), Any::AddressOf(&l)).Text(), "unexpected EOF");  // a cut tag
  // Here the tag is whole and the value is cut, so the error names the field; a cut tag, as above,
  // gives the bare end-of-input error.
  cause::Error cut = Unmarshal(Bin("02 05 FF"), Any::AddressOf(&l));
  ASSERT_TRUE(cut.As<cause::Cause>());
  EXPECT_EQ(cut.As<cause::Cause>()->GetMessage().rfind("0 varlen unexpected EOF", 0), 0u);
  // A list written by itself reads back whole.
  std::vector<std::string> list{"a", "", "b"};
  std::string bytes = Marshal(Any::Of(list)).value;
  // With no record around it, a list is written as the repeated field 0, so the elements have the
  // tag 02 and an empty one keeps its place.
  EXPECT_EQ(Hex(bytes), "02 01 61 02 00 02 01 62");
  std::vector<std::string> back;
  ASSERT_FALSE(Unmarshal(bytes, Any::Ref(&back)));
  EXPECT_EQ(back, list);
  std::map<std::string, std::string> m{{"a", "1"}, {"b", ""}};
  bytes = Marshal(Any::Of(m)).value;
  std::map<std::string, std::string> mb;
  ASSERT_FALSE(Unmarshal(bytes, Any::Ref(&mb)));
  EXPECT_EQ(mb, m);
}

TEST(ProtobufTest, EmbeddedRecordIsANestedRecordAtPositionZero) {
  Location l;
  l.Principal.NodeId = "n";
  l.IP = "i";
  // The JSON form puts these keys inline, but here Principal is field 0 with a length of 3 around
  // its own 02 01 6E. IP follows as field 10 of the outer record.
  EXPECT_EQ(Write(l), "02 03 02 01 6E 52 01 69");
  Location back;
  ASSERT_FALSE(Read("02 03 02 01 6E 52 01 69", back));
  EXPECT_EQ(back.Principal.NodeId, "n");
  EXPECT_EQ(back.IP, "i");
}

TEST(ProtobufTest, RecordsThatContainThemselves) {
  Self s;
  s.Name = "a";
  s.Next = std::make_shared<Self>();
  s.Next->Name = "b";
  // Kids[0] stays a zero record on purpose: it must still be written, or the list would come back
  // with one element.
  s.Kids.resize(2);
  s.Kids[1].Name = "c";
  std::string bytes = Marshal(Any::Of(s)).value;
  Self back;
  ASSERT_FALSE(Unmarshal(bytes, Any::Ref(&back)));
  EXPECT_EQ(back.Next->Name, "b");
  ASSERT_EQ(back.Kids.size(), 2u);
  EXPECT_EQ(back.Kids[1].Name, "c");
  // Nesting without end is refused, on reading and on writing.
  std::string chain;
  // Each pass wraps the bytes so far as the Next of a new record: the tag 12, the length, then the
  // old bytes. The result is 400 levels deep, well past the limit of 200.
  for (int i = 0; i < 400; ++i) {
    std::string inner = chain;
    chain = "\x12";
    size_t n = inner.size();
    // Writes the length as a varint by hand. For 300 the cast keeps the low byte of 300 | 0x80,
    // AC, and the remaining 2 follows after the loop.
    while (n >= 0x80) {
      chain += static_cast<char>(n | 0x80);
      n >>= 7;
    }
    chain += static_cast<char>(n);
    chain += inner;
  }
  Self d;
  EXPECT_NE(Unmarshal(chain, Any::Ref(&d)).Text().find("nested deeper than 200"), std::string::npos);
  // The record refers to itself, so without the depth limit the writer would never finish.
  auto loop = std::make_shared<Self>();
  loop->Next = loop;
  EXPECT_NE(Marshal(Any::Of(loop)).err.Text().find("nested deeper than 200"), std::string::npos);
  // Breaks the cycle; otherwise the record would hold a reference to itself and never be freed.
  loop->Next.reset();
}

// Bag without its any-value, which has no binary form.
struct View {
  static constexpr std::string_view kTypeName = "test.View";
  std::vector<std::string> Names;
  std::vector<int64_t> Nums;
  std::map<std::string, int64_t> Counts;
  Bytes Data;
  std::shared_ptr<Principal> Owner;
  std::vector<std::shared_ptr<Principal>> Owners;
  Duration Wait;
  bool Flag = false;
  double Ratio = 0;
  // Names and Flag need the same numbers here as in Bag, because AbsentAnyValueField compares the
  // bytes of the two records.
  static constexpr auto kFields =
      std::make_tuple(Field<&View::Names>("Names", "", 3), Field<&View::Nums>("Nums", "", 1),
                      Field<&View::Counts>("Counts", "", 2), Field<&View::Data>("Data", "", 4),
                      Field<&View::Owner>("Owner", "", 6), Field<&View::Owners>("Owners", "", 7),
                      Field<&View::Wait>("Wait", "", 9), Field<&View::Flag>("Flag", "", 10),
                      Field<&View::Ratio>("Ratio", "", 11));
};

TEST(ProtobufTest, BagRoundTrip) {
  Bag b;
  b.Names = {"x", ""};
  b.Nums = {-1, 0, 7};
  b.Counts = {{"a", 0}, {"b", 2}};
  b.Data = Bytes(std::string("\0\1", 2));
  // A record with both texts empty, held by reference, checks that being present survives even
  // when there is nothing to store.
  b.Owner = std::make_shared<Principal>(Principal{"", ""});
  b.Owners = {std::make_shared<Principal>(Principal{"n", "i"})};
  b.Wait.Nanos = 5;
  b.Flag = true;
  b.Ratio = 0.25;
  // Content is an any-value, which has no binary form: View holds the rest.
  View v{b.Names, b.Nums, b.Counts, b.Data, b.Owner, b.Owners, b.Wait, b.Flag, b.Ratio};
  std::string bytes = Marshal(Any::Of(v)).value;
  View back;
  ASSERT_FALSE(Unmarshal(bytes, Any::Ref(&back)));
  EXPECT_EQ(back.Names, v.Names);
  EXPECT_EQ(back.Nums, v.Nums);
  EXPECT_EQ(back.Counts, v.Counts);
  EXPECT_EQ(back.Data, v.Data);
  ASSERT_TRUE(back.Owner);  // a present reference to a zero record comes back present
  EXPECT_EQ(back.Owners[0]->InstId, "i");
  EXPECT_EQ(back.Wait.Nanos, 5);
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Ratio, 0.25);
  // Writing the result again compares the fields in full, including those checked above only in
  // part, such as Owners.
  EXPECT_EQ(Marshal(Any::Of(back)).value, bytes);
}

// An absent any-value field is left out, and a missing one reads as absent; one on the wire fails.
TEST(ProtobufTest, AbsentAnyValueField) {
  Bag b;
  b.Names = {"x"};
  b.Flag = true;
  View v;
  v.Names = b.Names;
  v.Flag = b.Flag;
  const std::string bytes = Marshal(Any::Of(b)).value;
  EXPECT_EQ(Hex(bytes), Write(v));
  Bag back;
  ASSERT_FALSE(Unmarshal(bytes, Any::Ref(&back)));
  EXPECT_EQ(back.Names, b.Names);
  EXPECT_FALSE(back.Content.HasValue());
  // 42 is field 8 with type 2, which is where Content sits. An any-value has no codec to read it
  // with, and it is not skipped as an unknown field would be.
  const std::string text = Read("42 01 78", back).Text();
  EXPECT_NE(text.find("No codec for interface {}"), std::string::npos) << text;
}

TEST(ProtobufTest, Codec) {
  Protobuf pb;
  EXPECT_EQ(pb.Att()->Name, "protobuf");
  Bytes raw("\x01\x02");
  auto [buf, err] = pb.Encode(Any::Of(raw));
  ASSERT_FALSE(err);
  // Bytes given by themselves pass through as they are, with neither tag nor length in front.
  EXPECT_EQ(buf->String(), "\x01\x02");
  macro::Cause c;
  auto [v, derr] = pb.DecodeString(Bin("02 01 78"), Any::Ref(&c));
  ASSERT_FALSE(derr);
  EXPECT_EQ(c.Name, "x");
  // The decoded value refers to the caller's own record, which was filled in place, and not to a
  // copy.
  EXPECT_EQ(v.Ptr(), &c);
  EXPECT_EQ(pb.EncodeString(Any::Of(c)).value, Bin("02 01 78"));
  // With no value to encode, the result holds no buffer, so callers have to check before using it.
  EXPECT_FALSE(pb.Encode(Any()).value);
}

}  // namespace
}  // namespace mesh::codec::proto
