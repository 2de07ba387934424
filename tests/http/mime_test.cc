// The stored record of an uploaded file and the headers it keeps.
#include "mesh/http/mime.h"

#include <gtest/gtest.h>

#include "mesh/cause/log_text.h"
#include "mesh/codec/register.h"
#include "mesh/http/request.h"
#include "support.h"

namespace mesh::http::testing {
namespace {

// The length field is worked out here by hand, least significant byte first, so a change of byte
// order in the encoder shows up. For the 45-byte header of the first test it is 0x2D and seven
// zero bytes.
std::string Prefix(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

TEST(MimeTest, RecordIsLengthPrefixedJsonHeaderThenContent) {
  Registered();
  Mime mime;
  mime.header = {{"Content-Type", {"text/plain"}}, {"A", {"1", "2"}}};
  // The explicit length keeps the zero byte and what follows; taken as a C string the literal
  // would end after "bytes".
  mime.content = std::string("bytes\0here", 10);
  cause::Result<std::string> record = mime.Encode();
  ASSERT_FALSE(record.err) << record.err.Text();
  // The keys stand in sorted order although the initialiser gives Content-Type first.
  const std::string header = R"({"A":["1","2"],"Content-Type":["text/plain"]})";
  EXPECT_EQ(record.value, Prefix(header.size()) + header + mime.content);

  Mime back;
  ASSERT_FALSE(back.Decode(record.value));
  EXPECT_EQ(back.header, mime.header);
  EXPECT_EQ(back.content, mime.content);

  // The same record with the content read from a body, in memory or in a file.
  Mime header_only;
  // Its own content stays empty, so the content of the record can come from nowhere but the body
  // passed to EncodeWith.
  header_only.header = mime.header;
  std::string encoded;
  ASSERT_FALSE(header_only.EncodeWith(*Body::Of(mime.content), encoded));
  EXPECT_EQ(encoded, record.value);
  BodyBuilder spilled(UINT64_MAX, 0);
  // The two extra bytes make the content start at offset 2 of the file, so the slice below must
  // honour its offset.
  ASSERT_FALSE(spilled.Append("xx" + mime.content));
  auto [file, err] = spilled.Finish();
  ASSERT_FALSE(err);
  // The string still holds the record of the call before, so EncodeWith has to replace it and not
  // append.
  ASSERT_FALSE(header_only.EncodeWith(*file->FileSlice(2, mime.content.size()), encoded));
  EXPECT_EQ(encoded, record.value);

  // An empty file keeps its headers.
  Mime empty;
  empty.header = {{"X", {"y"}}};
  record = empty.Encode();
  Mime decoded;
  // The header {"X":["y"]} takes 11 bytes and the record ends right after it: a length that
  // reaches exactly the end is valid.
  ASSERT_FALSE(decoded.Decode(record.value));
  EXPECT_EQ(decoded.header, empty.header);
  EXPECT_EQ(decoded.content, "");
}

TEST(MimeTest, RecordInAKeptRoomHoldsNothingOfTheLastOne) {
  Registered();
  Mime small;
  small.header = {{"A", {"1"}}};
  small.content = "new";
  const cause::Result<std::string> expected = small.Encode();
  ASSERT_FALSE(expected.err) << expected.err.Text();
  // The room of an earlier, longer record, from memory and from a file.
  Mime large;
  large.header = {{"Content-Type", {"text/plain"}}, {"Long-Header", {std::string(300, 'h')}}};
  BodyBuilder spilled(UINT64_MAX, 0);
  ASSERT_FALSE(spilled.Append(small.content));
  auto [file, err] = spilled.Finish();
  ASSERT_FALSE(err);
  for (const auto& body : {Body::Of(small.content), file}) {
    std::string room;
    // Leaves over 4096 bytes in the room. If the next call kept the old size or wrote behind it,
    // the comparison would find the remains.
    ASSERT_FALSE(large.EncodeWith(*Body::Of(std::string(4096, 'x')), room));
    ASSERT_FALSE(small.EncodeWith(*body, room));
    EXPECT_EQ(room, expected.value);
  }
}

TEST(MimeTest, BrokenRecordsDoNotDecode) {
  Registered();
  const std::string header = R"({"A":["1"]})";
  // The first two are shorter than the eight-byte length field. The header is 11 bytes, so the
  // fourth claims 12 where 11 follow. In the last, 5 counts {"A": exactly, so the length holds and
  // the JSON is what fails.
  const std::string cases[] = {
      "",
      std::string(7, '\0'),
      Prefix(uint64_t{1} << 63) + header,  // negative length
      Prefix(header.size() + 1) + header,  // the length runs past the end
      Prefix(~uint64_t{0} >> 1) + header,  // far past the end
      Prefix(5) + "{\"A\":" + "rest",      // a header that is no JSON object
  };
  for (const std::string& record : cases) {
    Mime mime;
    EXPECT_TRUE(mime.Decode(record)) << cause::LogText(record);
    EXPECT_TRUE(mime.header.empty());
    EXPECT_TRUE(mime.content.empty());
  }
}

TEST(MimeTest, NewMimeSetsAnInlineDispositionWithASafeName) {
  // The part brings a disposition of its own, which NewMime must replace, while its Content-Type
  // is carried over.
  const didor::Headers part = {{"Content-Type", {"image/png"}},
                               {"Content-Disposition", {"form-data; name=\"f\"; filename=\"a.png\""}}};
  struct Case {
    std::string name, disposition;
  };
  // Quotes and backslashes are escaped with a backslash; CR, LF and the control bytes 0x01 and
  // 0x7F are dropped, so a name cannot start a header line of its own.
  const Case cases[] = {
      {"a.png", "inline; filename=\"a.png\""},
      {"q\"uote\\d.txt", "inline; filename=\"q\\\"uote\\\\d.txt\""},
      {"evil\r\nSet-Cookie: x=1\x01\x7f.txt", "inline; filename=\"evilSet-Cookie: x=1.txt\""},
  };
  for (const Case& c : cases) {
    Mime mime = NewMime(part, c.name, "data");
    EXPECT_EQ(mime.header.at("Content-Disposition"), std::vector<std::string>{c.disposition});
    EXPECT_EQ(mime.header.at("Content-Type"), std::vector<std::string>{"image/png"});
    EXPECT_EQ(mime.content, "data");
  }
}

}  // namespace
}  // namespace mesh::http::testing
