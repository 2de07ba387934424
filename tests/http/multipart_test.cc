// The multipart parser, request bodies and the multipart binding.
#include "mesh/http/multipart.h"

#include <gtest/gtest.h>

#include "mesh/http/binding.h"
#include "mesh/http/form.h"
#include "records.h"

namespace mesh::http {
namespace {

using macro::Any;

// A failed read is reported as a test failure but does not stop the caller, which then compares
// whatever text came back.
std::string ReadBody(const Body& b) {
  auto [text, err] = b.ReadAll(UINT64_MAX);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// A body held in a temporary file: the builder's memory bound is 0.
std::shared_ptr<const Body> Spilled(std::string_view bytes) {
  // The first argument bounds the whole body, the second the part held in memory.
  BodyBuilder builder(UINT64_MAX, 0);
  for (size_t i = 0; i < bytes.size(); i += 1000) EXPECT_FALSE(builder.Append(bytes.substr(i, 1000)));
  auto [body, err] = builder.Finish();
  EXPECT_FALSE(err);
  // A null Memory() is how these tests tell that a body lies in a file.
  EXPECT_EQ(body->Memory(), nullptr);
  return body;
}

TEST(Body, MemoryThenFileAndBounded) {
  // At most 10 bytes in all, 4 of them in memory: "abc" fits, "defg" makes 7 and moves the body to
  // a file, "hijk" would make 11 and is refused.
  BodyBuilder builder(10, 4);
  ASSERT_FALSE(builder.Append("abc"));
  ASSERT_FALSE(builder.Append("defg"));
  EXPECT_EQ(builder.Append("hijk").Text(), "http: request body too large");
  EXPECT_TRUE(builder.Finish().err);  // a failed builder stays failed
  BodyBuilder ok(10, 4);
  ASSERT_FALSE(ok.Append("abc"));
  ASSERT_FALSE(ok.Append("defg"));
  auto [body, err] = ok.Finish();
  ASSERT_FALSE(err);
  EXPECT_EQ(body->Memory(), nullptr);
  EXPECT_EQ(body->Size(), 7u);
  char buf[4];
  // From offset 5 of 7 two bytes are left, so a read of four comes back short and without an
  // error.
  auto [n, rerr] = body->ReadAt(5, buf, sizeof buf);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(buf, n), "fg");
  // Reading at the very end gives zero bytes, again no error.
  EXPECT_EQ(body->ReadAt(7, buf, 4).value, 0u);
  EXPECT_EQ(ReadBody(*body), "abcdefg");
  // A bound below the size, 6 against 7, fails the call instead of cutting the text.
  EXPECT_EQ(body->ReadAll(6).err.Text(), "http: request body too large");
  EXPECT_EQ(Body::Empty()->Size(), 0u);
  // A slice shares the file; a body in memory has none.
  std::shared_ptr<const Body> slice = body->FileSlice(2, 3);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(ReadBody(*slice), "cde");
  // Offsets of a slice count from its own start: 1 within a slice that begins at 2 is byte 3 of
  // the file, the "d".
  EXPECT_EQ(ReadBody(*slice->FileSlice(1, 2)), "de");
  EXPECT_EQ(Body::Of("abc")->FileSlice(0, 1), nullptr);
}

// The offsets of every occurrence of text in bytes.
std::vector<uint64_t> Occurrences(std::string_view bytes, std::string_view text) {
  std::vector<uint64_t> at;
  // The search resumes one byte after each hit, so overlapping occurrences would be found too.
  for (size_t hit = bytes.find(text); hit != std::string_view::npos; hit = bytes.find(text, hit + 1))
    at.push_back(hit);
  return at;
}

// A body in a file built from pieces of the given size.
std::shared_ptr<const Body> SpilledBy(std::string_view bytes, size_t piece) {
  // The piece must be above zero or the loop would not end. An error of Finish is not looked at
  // here; the callers that care check for a null body.
  BodyBuilder builder(UINT64_MAX, 0);
  for (size_t i = 0; i < bytes.size(); i += piece) EXPECT_FALSE(builder.Append(bytes.substr(i, piece)));
  return builder.Finish().value;
}

TEST(Body, MarksAreEveryPlaceOfTheFirstLinesTextWhereverThePiecesSplit) {
  // The first line gives the text "\r\n--B" and the loop adds it kMost times, which is the largest
  // count that still yields marks.
  std::string many = "--B\r\n";
  for (size_t i = 0; i < BodyMarks::kMost; ++i) many += "\r\n--B";
  // Line ends that begin no mark, dense then sparse then dense again, with marks among them.
  std::string dense = "--XB\r\n";
  for (int i = 0; i < 3; ++i) {
    // Of the 500 steps those at 0, 97, 194, 291, 388 and 485 add a mark, six in all; the others
    // add line ends followed by at most one hyphen.
    for (int j = 0; j < 500; ++j) dense += j % 97 == 0 ? "\r\n--XB" : "a\r\r\n\r\n-";
    // One more mark after a long stretch without line ends makes seven a round and 21 in the whole
    // text. The closing CR stands right before the CR LF of the next round's first mark.
    dense += std::string(20000, 'x') + "\r\n--XB" + std::string(300, 'y') + "\r";
  }
  // The text is CR LF and the first line up to its first blank or line end. With kLine - 4 letters
  // it is 2 + 2 + kLine - 4 bytes, exactly kLine, and is accepted; with kLine letters it is too
  // long. A first line of two bare hyphens gives no marks.
  struct Case {
    std::string body, text;  // text empty: no marks
  } cases[] = {
      {"--XB\r\n--XB\r\n\r\n--XBx\r\n--X\r\n\r\n--XB--\r\n\r\n--XB", "\r\n--XB"},
      {"--a b\r\nfile\r\n--a b\r\n--a\r\n--a b--", "\r\n--a"},  // up to the first blank
      {"--XB\n\r\n--XB\n", "\r\n--XB"},
      {"--XB", ""},  // no whole first line
      {"preamble\r\n--XB\r\n\r\n--XB--", ""},
      {"--\r\n\r\n--\r\n", ""},
      {"--" + std::string(BodyMarks::kLine, 'b') + "\r\n\r\n--bb", ""},
      {"--" + std::string(BodyMarks::kLine - 4, 'b') + "\r\n\r\n--bb",
       "\r\n--" + std::string(BodyMarks::kLine - 4, 'b')},
      {many, "\r\n--B"},
      {dense, "\r\n--XB"},
      {many + "\r\n--B", ""},  // one more than kMost
  };
  for (const Case& c : cases) {
    // Pieces shorter than the text, such as 1, 2 and 3 bytes, spread a mark over several appends;
    // the largest holds the short bodies whole.
    for (size_t piece : {1, 2, 3, 5, 7, 1000, 1 << 20}) {
      std::shared_ptr<const Body> body = SpilledBy(c.body, piece);
      ASSERT_NE(body, nullptr);
      const BodyMarks* marks = body->Marks();
      const std::string what = c.body.substr(0, 24) + " by " + std::to_string(piece);
      if (c.text.empty()) {
        EXPECT_EQ(marks, nullptr) << what;
        continue;
      }
      ASSERT_NE(marks, nullptr) << what;
      EXPECT_EQ(marks->text, c.text) << what;
      // The expected offsets come from a plain search of the same bytes, so a missed, doubled or
      // shifted mark fails.
      EXPECT_EQ(marks->at, Occurrences(c.body, c.text)) << what;
      EXPECT_EQ(body->FileSlice(0, body->Size())->Marks(), nullptr) << what;  // a slice is no whole body
    }
  }
  // A body in memory has none; a builder marks its next body afresh.
  BodyBuilder builder(UINT64_MAX);
  ASSERT_FALSE(builder.Append("--XB\r\n\r\n--XB"));
  EXPECT_EQ(builder.Finish().value->Marks(), nullptr);
  BodyBuilder reused(UINT64_MAX, 0);
  // Its first line does not begin with two hyphens, so this body has no marks, and nothing of it
  // may carry over to the next.
  ASSERT_FALSE(reused.Append("plain\r\n--XB\r\n"));
  ASSERT_NE(reused.Finish().value, nullptr);
  ASSERT_FALSE(reused.Append("--XB\r\n\r\n--XB"));
  const std::shared_ptr<const Body> next = reused.Finish().value;
  ASSERT_NE(next->Marks(), nullptr);
  // The offset counts from the start of the second body: "--XB" and its CR LF take bytes 0 to 5.
  EXPECT_EQ(next->Marks()->at, (std::vector<uint64_t>{6}));
}

TEST(Body, AppendToAddsTheWholeBodyAfterWhatOutHolds) {
  // Grown by copies of 1000003 bytes; 34 of them fall short of 33 MiB, so it ends with 35.
  std::string bytes;
  // Past the size whose room is advised for huge pages; no run of it repeats at a 64 KiB step.
  for (size_t i = 0; i < 1000003; ++i) bytes += static_cast<char>('a' + i * 7 % 26);
  while (bytes.size() < (size_t{33} << 20)) bytes.append(bytes, 0, 1000003);
  const std::shared_ptr<const Body> spilled = SpilledBy(bytes, 1 << 16);
  const std::pair<std::shared_ptr<const Body>, std::string> cases[] = {
      {Body::Of(bytes), bytes},
      {spilled, bytes},
      {spilled->FileSlice(3, bytes.size() - 10), bytes.substr(3, bytes.size() - 10)},
      {Body::Empty(), ""},
  };
  for (const auto& [body, expected] : cases) {
    // Four bytes already in place must survive, whichever kind of body is appended.
    std::string out = "head";
    ASSERT_FALSE(body->AppendTo(out));
    EXPECT_EQ(out.size(), expected.size() + 4);
    // Compared inside EXPECT_TRUE, so a mismatch does not print tens of megabytes.
    EXPECT_TRUE(out == "head" + expected);
  }
}

TEST(MultipartBoundary, FromTheContentType) {
  // An empty err means success. Type and parameter name match in any case, and a quoted boundary
  // may hold blanks and semicolons. An unclosed quote is reported like a type that is not
  // multipart, not like a missing boundary.
  struct Case {
    std::string_view type, boundary, err;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c", ""},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/mixed; boundary=x", "", "request Content-Type isn't multipart/form-data"},
      {"application/json", "", "request Content-Type isn't multipart/form-data"},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=\"x", "", "request Content-Type isn't multipart/form-data"},
  };
  for (const Case& c : cases) {
    auto [boundary, err] = MultipartBoundary(c.type);
    EXPECT_EQ(boundary, c.boundary) << c.type;
    EXPECT_EQ(err.Text(), c.err) << c.type;
  }
}

// Text before the first delimiter and after the closing one is skipped. "--XBnot a delimiter"
// stays content because more than blanks follows the boundary, while "--XB  " with trailing blanks
// does delimit. The second file consists of just one CR LF, since the line end before a delimiter
// belongs to the delimiter.
const std::string kForm =
    "preamble line\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\n--XBnot a delimiter\r\n"
    "--XB  \r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"../dir/a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file one\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''b%C3%A9.bin\r\n"
    "\r\n"
    "\r\n\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data\r\n"
    "\r\n"
    "nameless, dropped\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "again\r\n"
    "--XB--\r\n"
    "epilogue";

void ExpectForm(const MultipartForm& form) {
  EXPECT_EQ(form.values.at("title"), (std::vector<std::string>{"hello\r\n--XBnot a delimiter", "again"}));
  // Stops here unless both files are there, as the lines below index them.
  ASSERT_EQ(form.files.at("f").size(), 2u);
  const FileHeader& a = form.files.at("f")[0];
  // The directories of "../dir/a.txt" are gone; the last element of the path is kept.
  EXPECT_EQ(a.filename, "a.txt");
  EXPECT_EQ(Text(a.header["Content-Type"]), "text/plain");
  EXPECT_EQ(a.size, 8u);
  EXPECT_EQ(ReadBody(*a.content), "file one");
  const FileHeader& b = form.files.at("f")[1];
  // The extended form filename* is percent-decoded: %C3%A9 becomes the two UTF-8 bytes of é.
  EXPECT_EQ(b.filename, "b\xC3\xA9.bin");
  EXPECT_EQ(ReadBody(*b.content), "\r\n");
  // Both values share the name title, so one entry is expected; the part without a name must not
  // add another.
  EXPECT_EQ(form.values.size(), 1u);
}

TEST(ParseMultipart, ValuesAndFilesFromMemoryAndFromAFile) {
  // The boundary is passed without the two hyphens that precede it in the body.
  auto [form, err] = ParseMultipart(*Body::Of(kForm), "XB");
  ASSERT_FALSE(err) << err.Text();
  ExpectForm(*form);
  // The files of a body in a file are slices of it: nothing is copied, so the bounds of copies
  // do not apply.
  MultipartLimits no_copies;
  no_copies.memory = 0;
  no_copies.spill = 0;
  auto [again, err2] = ParseMultipart(*Spilled(kForm), "XB", no_copies);
  ASSERT_FALSE(err2) << err2.Text();
  ExpectForm(*again);
  for (const FileHeader& f : again->files.at("f")) EXPECT_EQ(f.content->Memory(), nullptr);
}

// Delimiters at every position around the reader's 64 KiB window.
TEST(ParseMultipart, LargeContentAcrossWindowEdges) {
  // The part's header ends at byte 63, so the closing delimiter starts at 63 plus the size. The
  // sizes shift it by a few bytes, and the last one makes the content run over more than three
  // windows.
  for (size_t size : {65536 - 8, 65536 - 5, 65536, 65536 + 3, 3 * 65536 + 11}) {
    std::string content;
    for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
    // Six characters replace six, so the size stays the same. The CR after --X is followed by a
    // letter and not by LF; taking it for a delimiter would cut the content in half.
    content.replace(size / 2, 6, "\r\n--X\r");  // a near-delimiter inside
    std::string body =
        "--X\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" + content + "\r\n--X--";
    MultipartLimits small;
    // Far below the smallest size, so the copy made from a body in memory must go to a file.
    small.memory = 1000;  // spills
    auto [form, err] = ParseMultipart(*Body::Of(body), "X", small);
    ASSERT_FALSE(err) << size << " " << err.Text();
    const FileHeader& f = form->files.at("f")[0];
    EXPECT_EQ(f.content->Memory(), nullptr);
    EXPECT_EQ(ReadBody(*f.content), content) << size;
  }
}

// A body counting the bytes read from it.
class Counted final : public Body {
 public:
  explicit Counted(std::shared_ptr<const Body> body) : body_(std::move(body)) {}
  uint64_t Size() const override { return body_->Size(); }
  cause::Result<size_t> ReadAt(uint64_t offset, char* out, size_t n) const override {
    cause::Result<size_t> got = body_->ReadAt(offset, out, n);
    // Adds the bytes really delivered, which near the end may be fewer than were asked for.
    read += got.value;
    return got;
  }
  const std::string* Memory() const override { return body_->Memory(); }
  // The slice comes from the wrapped body, so reading a file's content through it later does not
  // count; the counter shows what the parser itself reads.
  std::shared_ptr<const Body> FileSlice(uint64_t offset, uint64_t size) const override {
    return body_->FileSlice(offset, size);
  }
  // Must be passed on, or the parser would find no marks and the test would measure the plain
  // read.
  const BodyMarks* Marks() const override { return body_->Marks(); }
  // Mutable because ReadAt is const.
  mutable uint64_t read = 0;

 private:
  std::shared_ptr<const Body> body_;
};

// A body in a file found through its marks, whatever piece each delimiter and near-delimiter
// came in: the same form as from memory, and a large file's content is not read.
TEST(ParseMultipart, DelimitersFoundThroughTheMarksOfABodyInAFile) {
  constexpr size_t kPiece = 61;
  // The content occurs three times: in file a, in a nameless part that is dropped, and in file b.
  // The delimiters between them differ on purpose: blank and tab before the line end, a bare LF,
  // CR LF, and the closing form.
  auto body_of = [](const std::string& content) {
    return "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + content +
           "\r\n--XB \t\r\nContent-Disposition: form-data\r\n\r\n" + content +
           "\r\n--XB\nContent-Disposition: form-data; name=\"v\"\r\n\r\nvalue\r\n--XB\r" +
           "\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\n" + content + "\r\n--XB--";
  };
  std::vector<std::string> contents;
  // Lengths 0 to 121 move the delimiter after the first content one byte at a time, so it meets
  // the edge of a 61-byte piece at each possible place. The tail adds near-delimiters that carry
  // the mark's text but are no delimiters.
  for (size_t n = 0; n < 2 * kPiece; ++n)
    contents.push_back(std::string(n, 'a') + "\r\n--XB!\r\n--XB-" + "\r\n--X");
  // Here the decision falls only after 300 blanks, several pieces further on: the x makes the line
  // content. Likewise "--XB--x" must not end the form.
  contents.push_back("\r\n--XB" + std::string(300, ' ') + "x\r\n--XB--x");
  contents.push_back(std::string(size_t{1} << 20, 'z'));
  for (const std::string& content : contents) {
    const std::string bytes = body_of(content);
    const std::string what = std::to_string(content.size());
    auto [expected, err] = ParseMultipart(*Body::Of(bytes), "XB");
    ASSERT_FALSE(err) << what << " " << err.Text();
    ASSERT_EQ(expected->files.at("f").size(), 2u) << what;
    // Checks the form parsed from memory against the content itself, since it serves as the
    // reference below.
    EXPECT_EQ(ReadBody(*expected->files.at("f")[1].content), content) << what;
    Counted counted(SpilledBy(bytes, kPiece));
    ASSERT_NE(counted.Marks(), nullptr);
    auto [form, ferr] = ParseMultipart(counted, "XB");
    ASSERT_FALSE(ferr) << what << " " << ferr.Text();
    EXPECT_EQ(form->values, expected->values) << what;
    ASSERT_EQ(form->files.at("f").size(), 2u) << what;
    for (size_t i = 0; i < 2; ++i) {
      const FileHeader& f = form->files.at("f")[i];
      EXPECT_EQ(f.filename, expected->files.at("f")[i].filename) << what;
      EXPECT_EQ(f.size, content.size()) << what;
      EXPECT_EQ(f.content->Memory(), nullptr) << what;
      EXPECT_EQ(ReadBody(*f.content), content) << what;
    }
    // Of the contents only the one of 1 MiB passes this bar. The body holds it three times, yet
    // less than one copy may be read; for short contents the headers alone could outweigh the
    // content.
    if (content.size() > (size_t{1} << 19)) {
      EXPECT_LT(counted.read, content.size()) << what;
    }
  }
  // Marks of a first line that is no delimiter do not serve: the body is read through.
  const std::string preamble = "--pre\r\n" + body_of(contents.back());
  Counted other(SpilledBy(preamble, 1 << 16));
  ASSERT_NE(other.Marks(), nullptr);
  auto [form, err] = ParseMultipart(other, "XB");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadBody(*form->files.at("f")[1].content), contents.back());
  // At least the full size read shows that the parser did not rely on those marks.
  EXPECT_GE(other.read, other.Size());
}

TEST(ParseMultipart, LimitsAndMalformedInputFail) {
  // Ends with CR LF, so the next "--B" starts a line; the caller adds the closing delimiter.
  auto part = [](std::string name, std::string content, bool file = false) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"" + (file ? "; filename=\"f\"" : "") +
           "\r\n\r\n" + content + "\r\n";
  };
  // The bounds are small enough to count by hand. A value of 11 bytes passes values. A file of 9
  // fits neither memory nor spill. Files of 4 and 8 bytes fill both exactly, so one further byte
  // in a third file fails: the bounds are for the whole form, not for a single file.
  MultipartLimits tight;
  tight.memory = 4;
  tight.spill = 8;
  tight.values = 10;
  tight.parts = 3;
  tight.header = 100;
  // An empty err means that the form parses. Without a delimiter the error is the plain EOF,
  // whereas input that stops after one is an unexpected EOF. A closing delimiter alone is a valid,
  // empty form.
  struct Case {
    std::string body, err;
  } cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"no delimiter at all\r\n", "multipart: NextPart: EOF"},
      {"--B\r\n", "multipart: unexpected EOF"},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", "multipart: unexpected EOF"},
      {"--B\r\nbad header line\r\n\r\nx\r\n--B--", "malformed MIME header line: bad header line"},
      {"--B\r\n" + std::string(200, 'h') + "\r\n\r\n", "multipart: message too large"},
      {part("v", "12345678901") + "--B--", "multipart: message too large"},      // values
      {part("f", "123456789", true) + "--B--", "multipart: message too large"},  // spill
      {part("a", "") + part("b", "") + part("c", "") + "--B--", ""},             // parts: exactly the limit
      {part("a", "") + part("b", "") + part("c", "") + part("d", "") + "--B--",
       "multipart: message too large"},
      {part("f", "1234", true) + part("g", "12345678", true) + "--B--", ""},  // one in memory, one spilled
      {part("f", "1234", true) + part("g", "12345678", true) + part("h", "1", true) + "--B--",
       "multipart: message too large"},
      {"--B--", ""},
  };
  for (const Case& c : cases) {
    auto [form, err] = ParseMultipart(*Body::Of(c.body), "B", tight);
    EXPECT_EQ(err.Text(), c.err) << c.body.substr(0, 80);
  }
}

// The boundary is fixed to XB, so the bodies passed in must use it.
Request MultipartRequest(std::string body, std::string query = {}) {
  Request r;
  r.method = "POST";
  r.headers.set(boost::beast::http::field::content_type, "multipart/form-data; boundary=XB");
  r.body = Body::Of(std::move(body));
  r.query = std::move(query);
  return r;
}

TEST(MultipartBinding, FilesAndValuesByFieldName) {
  testing::Upload u;
  Request r = MultipartRequest(
      "--XB\r\nContent-Disposition: form-data; name=\"Title\"\r\n\r\nt\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"one\"\r\n\r\n1\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"two\"\r\n\r\n22\r\n--XB--");
  ASSERT_EQ(BindingFor("POST", ContentTypeOf(r)).Name(), "multipart/form-data");
  // Any::Ref hands over a reference, so Bind fills u itself, which the checks below read.
  auto [bound, err] = MultipartBinding().Bind(r, Any::Ref(&u));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.Title, "t");
  // Two files came under the name f: F and Ref get the first, All gets both in the order of the
  // body.
  EXPECT_EQ(u.F.filename, "one");
  ASSERT_TRUE(u.Ref);
  EXPECT_EQ(u.Ref->filename, "one");
  ASSERT_EQ(u.All.size(), 2u);
  EXPECT_EQ(u.All[1].filename, "two");
  EXPECT_EQ(ReadBody(*u.All[1].content), "22");

  // A file sent under the name Wrong fails the whole binding with kMultiFileHeader.
  testing::Upload wrong;
  Request w = MultipartRequest(
      "--XB\r\nContent-Disposition: form-data; name=\"Wrong\"; filename=\"x\"\r\n\r\n1\r\n--XB--");
  EXPECT_EQ(MultipartBinding().Bind(w, Any::Ref(&wrong)).err.Text(), kMultiFileHeader);

  // Without a Content-Type the request is refused as not multipart; with the right type but a body
  // lacking delimiters, the parser's own error comes through.
  Request plain;
  plain.method = "POST";
  EXPECT_EQ(MultipartBinding().Bind(plain, Any::Ref(&wrong)).err.Text(), kNotMultipart);
  EXPECT_EQ(MultipartBinding().Bind(MultipartRequest("garbage"), Any::Ref(&wrong)).err.Text(),
            "multipart: NextPart: EOF");
}

TEST(FormBinding, MultipartValuesFollowQueryValues) {
  testing::Sample s;
  Request r = MultipartRequest("--XB\r\nContent-Disposition: form-data; name=\"Tags\"\r\n\r\nbody\r\n--XB--",
                               "Tags=query&Name=n");
  ASSERT_FALSE(FormBinding().Bind(r, Any::Ref(&s)).err);
  // Tags is given in both places: the query's value comes first and the body's is added behind it
  // instead of replacing it.
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"query", "body"}));
  EXPECT_EQ(s.Name, "n");
  // A multipart body that does not parse fails the form binding too; a missing boundary as well.
  EXPECT_EQ(FormBinding().Bind(MultipartRequest("junk"), Any::Ref(&s)).err.Text(),
            "multipart: NextPart: EOF");
  // The copy keeps the well-formed body and changes just the header, so the missing boundary alone
  // causes the error.
  Request nb = r;
  nb.headers.set(boost::beast::http::field::content_type, "multipart/form-data");
  EXPECT_EQ(FormBinding().Bind(nb, Any::Ref(&s)).err.Text(), kNoBoundary);
}

}  // namespace
}  // namespace mesh::http
