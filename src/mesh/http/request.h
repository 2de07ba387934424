// One HTTP request as the server hands it to handlers and bindings: the request line, the headers
// and the body, held in memory or spilled to a temporary file.
//
// A Body is immutable once built and may be read by any number of tasks at once; the temporary
// file behind a spilled body is unlinked as soon as it is made, so it disappears with the last
// handle of the body (and with the process), whatever happens to the request.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"

namespace mesh::http {

// Where the delimiter lines of a multipart body may begin, noted while the body came in: the
// offsets, ascending, of every occurrence of text, which is "\r\n" and the body's first line up to
// its first blank or line end (a multipart body's first line is its first delimiter). Every
// occurrence of a longer text that begins with this one is among them.
struct BodyMarks {
  // The most offsets noted; a body with more has none.
  static constexpr size_t kMost = 16384;
  // The longest first line looked at; a body with a longer one has none.
  static constexpr size_t kLine = 1024;

  std::string text;
  std::vector<uint64_t> at;
};

// The request body: bytes in memory, or in an unlinked temporary file once it outgrew the memory
// bound of the BodyBuilder that made it.
class Body {
 public:
  virtual ~Body() = default;

  // A body held in memory.
  static std::shared_ptr<const Body> Of(std::string bytes);
  // The empty body (shared).
  static std::shared_ptr<const Body> Empty();

  // Its length in bytes.
  virtual uint64_t Size() const = 0;
  // Copies up to n bytes starting at offset into out; gives how many were copied (0 at or past
  // the end) or the file's read error.
  virtual cause::Result<size_t> ReadAt(uint64_t offset, char* out, size_t n) const = 0;
  // The bytes when the body is held in memory; null otherwise.
  virtual const std::string* Memory() const = 0;
  // The bytes [offset, offset + size) as a body that shares this one's file, without a copy; null
  // when the body is held in memory. The range must lie within the body.
  virtual std::shared_ptr<const Body> FileSlice(uint64_t offset, uint64_t size) const = 0;
  // The marks of a whole body that a BodyBuilder kept in a temporary file, when its first line
  // begins with "--" and the marks stayed within their bounds; null otherwise.
  virtual const BodyMarks* Marks() const { return nullptr; }
  // Copies exactly n bytes starting at offset into out; fails on a read error or when the body
  // ends first.
  cause::Error ReadFull(uint64_t offset, char* out, size_t n) const;
  // The whole body as one text; fails with "http: request body too large" when it is longer
  // than limit.
  cause::Result<std::string> ReadAll(uint64_t limit) const;
  // Appends the whole body to out. Room for it is made first, and a room of 32 MiB or more is
  // advised for transparent huge pages (one page fault per 2 MiB rather than per 4 KiB, which
  // costs an upload of 100 MiB most of its time on a virtual machine); a body in a file is
  // read through a small piece onto out's end, so the room is written once. On a failure out
  // holds a part of the body after what it held.
  cause::Error AppendTo(std::string& out) const;
};

// No bound on the bytes of the temporary files.
inline constexpr uint64_t kNoSpillBudget = UINT64_MAX;

// The bytes that the temporary files of the process hold together (thread-safe).
uint64_t SpilledBytes();
// Whether a file of bytes more would leave the temporary files of the process within budget.
bool SpillFits(uint64_t bytes, uint64_t budget);
// The error of a temporary file that would pass its budget ("http: body files over their
// budget"); one handle, so that Same tells it from the file's own failures.
const cause::Error& SpillOverBudget();

// An unlinked temporary file written front to back; bodies can be slices of it (each keeps the
// file open). Its bytes count towards the process's SpilledBytes while it lives; an append that
// would take them past the file's budget fails with SpillOverBudget and writes nothing. One
// writer at a time; slices may be read by any number of tasks.
class TempFile : public std::enable_shared_from_this<TempFile> {
 public:
  static cause::Result<std::shared_ptr<TempFile>> Make(uint64_t budget = kNoSpillBudget);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  cause::Error Append(std::string_view bytes);
  uint64_t Size() const { return size_; }
  // The bytes [offset, offset + size) as a body; the range must have been written.
  std::shared_ptr<const Body> Slice(uint64_t offset, uint64_t size) const;
  cause::Result<size_t> ReadAt(uint64_t offset, char* out, size_t n) const;

 private:
  TempFile(int fd, uint64_t budget) : fd_(fd), budget_(budget) {}
  const int fd_;
  const uint64_t budget_;
  uint64_t size_ = 0;
};

// Builds a Body from pieces as they arrive: in memory up to memory_limit bytes, then in an
// unlinked temporary file within spill_budget (see TempFile); more than max_size bytes in all fail
// with "http: request body too large" (and the builder keeps failing). A body kept in a file comes
// with its BodyMarks, noted from the pieces as they pass (at most BodyMarks::kMost offsets and
// BodyMarks::kLine bytes of first line held). One task at a time.
class BodyBuilder {
 public:
  static constexpr size_t kMemoryLimit = size_t{1} << 20;  // 1 MiB

  explicit BodyBuilder(uint64_t max_size, size_t memory_limit = kMemoryLimit,
                       uint64_t spill_budget = kNoSpillBudget);
  ~BodyBuilder();
  BodyBuilder(const BodyBuilder&) = delete;
  BodyBuilder& operator=(const BodyBuilder&) = delete;

  cause::Error Append(std::string_view piece);
  uint64_t Size() const { return size_; }
  // Whether the body went to a temporary file.
  bool Spilled() const { return file_ != nullptr; }
  // The body made so far; the builder is empty afterwards.
  cause::Result<std::shared_ptr<const Body>> Finish();

 private:
  cause::Error Spill();
  // Notes the marks of piece, the bytes at offset of the body.
  void Mark(std::string_view piece, uint64_t offset);
  void Scan(std::string_view bytes, uint64_t offset);
  void Unmark();

  uint64_t max_size_;
  size_t memory_limit_;
  uint64_t spill_budget_;
  uint64_t size_ = 0;
  std::string memory_;
  std::shared_ptr<TempFile> file_;  // once spilled
  cause::Error failed_;
  bool marking_ = true;               // the body may still have marks
  std::string line_;                  // the first line while it is not yet whole
  std::shared_ptr<BodyMarks> marks_;  // once the first line is whole and begins with "--"
  std::string carry_;                 // the last bytes seen, where a mark may begin
};

// A header value as a standard text view.
inline std::string_view Text(::boost::beast::string_view v) { return std::string_view(v.data(), v.size()); }

class Binding;

// One request. The server fills every field; handlers read it.
struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent, e.g. "/mpc/invoke?x=1"
  std::string path;       // the target's path, percent-decoded
  std::string query;      // the target's query as sent, without the "?"
  unsigned version = 11;  // 10 or 11
  ::boost::beast::http::fields headers;
  std::string remote;                                // the peer's address, "host:port"
  std::shared_ptr<const Body> body = Body::Empty();  // never null
  // The binding of the request's method and content type (BindingFor), when the server chose it
  // as it read the header; null otherwise.
  const Binding* binding = nullptr;
};

}  // namespace mesh::http
