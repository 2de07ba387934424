// Request bodies in memory and in unlinked temporary files.
#include "mesh/http/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mesh/cause/strings.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"
#include "mesh/sys/process.h"

namespace mesh::http {
namespace {

// The mark scan finds each "\r" by memchr while such bytes that begin no mark are sparse: past
// kDenseMisses of them, more than one in kMissSpan bytes of a piece turns it to memmem.
constexpr size_t kDenseMisses = 16;
constexpr size_t kMissSpan = 64;

cause::Error TooLarge() { return cause::Error::Plain("http: request body too large"); }

cause::Error FileError(std::string_view op, int err) {
  return cause::Plainf("http: body file %s: %s", op, cause::ErrnoText(err));
}

std::atomic<uint64_t> spilled{0};

// Adds n bytes to the spilled ones unless that passes budget.
bool TakeSpill(uint64_t n, uint64_t budget) {
  uint64_t used = spilled.load(std::memory_order_relaxed);
  do {
    if (n > budget || used > budget - n) return false;
  } while (!spilled.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void GiveSpill(uint64_t n) { spilled.fetch_sub(n, std::memory_order_relaxed); }

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  cause::Result<size_t> ReadAt(uint64_t offset, char* out, size_t n) const override {
    if (offset >= bytes_.size()) return {0, {}};
    size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
    bytes_.copy(out, k, static_cast<size_t>(offset));
    return {k, {}};
  }
  const std::string* Memory() const override { return &bytes_; }
  std::shared_ptr<const Body> FileSlice(uint64_t, uint64_t) const override { return nullptr; }

 private:
  const std::string bytes_;
};

// A range of a temporary file, with the marks of its bytes when it is a whole body.
class FileBody final : public Body {
 public:
  FileBody(std::shared_ptr<const TempFile> file, uint64_t offset, uint64_t size,
           std::shared_ptr<const BodyMarks> marks = nullptr)
      : file_(std::move(file)), offset_(offset), size_(size), marks_(std::move(marks)) {}
  uint64_t Size() const override { return size_; }
  cause::Result<size_t> ReadAt(uint64_t offset, char* out, size_t n) const override {
    if (offset >= size_) return {0, {}};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    return file_->ReadAt(offset_ + offset, out, n);
  }
  const std::string* Memory() const override { return nullptr; }
  std::shared_ptr<const Body> FileSlice(uint64_t offset, uint64_t size) const override {
    return file_->Slice(offset_ + offset, size);
  }
  const BodyMarks* Marks() const override { return marks_.get(); }

 private:
  const std::shared_ptr<const TempFile> file_;
  const uint64_t offset_;
  const uint64_t size_;
  const std::shared_ptr<const BodyMarks> marks_;
};

}  // namespace

std::shared_ptr<const Body> Body::Of(std::string bytes) {
  return std::make_shared<MemoryBody>(std::move(bytes));
}

std::shared_ptr<const Body> Body::Empty() {
  static const std::shared_ptr<const Body>* empty = new std::shared_ptr<const Body>(Of({}));
  return *empty;
}

cause::Error Body::ReadFull(uint64_t offset, char* out, size_t n) const {
  size_t at = 0;
  while (at < n) {
    auto [got, err] = ReadAt(offset + at, out + at, n - at);
    if (err) return err;
    if (got == 0) return FileError("read", EIO);
    at += got;
  }
  return {};
}

cause::Result<std::string> Body::ReadAll(uint64_t limit) const {
  if (Size() > limit) return {{}, TooLarge()};
  if (const std::string* m = Memory()) return {*m, {}};
  std::string out;
  if (cause::Error err = AppendTo(out)) return {{}, err};
  return {std::move(out), {}};
}

cause::Error Body::AppendTo(std::string& out) const {
  // Rooms from this size on are advised for huge pages: glibc's malloc maps a block this large on
  // its own (its threshold grows to 32 MiB at most), so the advice goes away with the block rather
  // than staying on a heap that smaller blocks reuse. The piece a body in a file is read in.
  constexpr size_t kHugeRoom = size_t{32} << 20;
  constexpr size_t kPiece = size_t{256} << 10;
  const uint64_t size = Size();
  if (size > out.max_size() - out.size()) return TooLarge();
  out.reserve(out.size() + static_cast<size_t>(size));
  if (out.capacity() - out.size() >= kHugeRoom) {
    sys::AdviseHugePages(out.data() + out.size(), out.capacity() - out.size());
  }
  if (const std::string* m = Memory()) {
    out += *m;
    return {};
  }
  const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  for (uint64_t at = 0; at < size;) {
    auto [got, err] = ReadAt(at, piece.get(), static_cast<size_t>(std::min<uint64_t>(kPiece, size - at)));
    if (err) return err;
    if (got == 0) return FileError("read", EIO);
    out.append(piece.get(), got);
    at += got;
  }
  return {};
}

uint64_t SpilledBytes() { return spilled.load(std::memory_order_relaxed); }

bool SpillFits(uint64_t bytes, uint64_t budget) {
  const uint64_t used = SpilledBytes();
  return bytes <= budget && used <= budget - bytes;
}

const cause::Error& SpillOverBudget() {
  static const cause::Error* err =
      new cause::Error(cause::Error::Plain("http: body files over their budget"));
  return *err;
}

cause::Result<std::shared_ptr<TempFile>> TempFile::Make(uint64_t budget) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "mesh-body-XXXXXX").string();
  const sys::Sys<int> fd = sys::MakeTempFile(&name);
  if (fd.err) return {nullptr, FileError("create", fd.err)};
  (void)sys::Remove(name);
  return {std::shared_ptr<TempFile>(new TempFile(fd.value, budget)), {}};
}

TempFile::~TempFile() {
  GiveSpill(size_);
  (void)sys::Close(fd_);
}

cause::Error TempFile::Append(std::string_view bytes) {
  if (!TakeSpill(bytes.size(), budget_)) return SpillOverBudget();
  const sys::Sys<size_t> put = sys::WriteAllAt(fd_, bytes, size_);
  size_ += put.value;
  if (put.err) {
    GiveSpill(bytes.size() - put.value);
    return FileError("write", put.err);
  }
  return {};
}

std::shared_ptr<const Body> TempFile::Slice(uint64_t offset, uint64_t size) const {
  return std::make_shared<FileBody>(shared_from_this(), offset, size);
}

cause::Result<size_t> TempFile::ReadAt(uint64_t offset, char* out, size_t n) const {
  const sys::Sys<size_t> got = sys::ReadAt(fd_, out, n, offset);
  if (got.err) return {0, FileError("read", got.err)};
  return {got.value, {}};
}

BodyBuilder::BodyBuilder(uint64_t max_size, size_t memory_limit, uint64_t spill_budget)
    : max_size_(max_size), memory_limit_(memory_limit), spill_budget_(spill_budget) {}

BodyBuilder::~BodyBuilder() = default;

cause::Error BodyBuilder::Spill() {
  auto [file, err] = TempFile::Make(spill_budget_);
  if (err) return err;
  file_ = std::move(file);
  cause::Error w = file_->Append(memory_);
  std::string().swap(memory_);
  return w;
}

void BodyBuilder::Unmark() {
  marking_ = false;
  marks_.reset();
  std::string().swap(line_);
  std::string().swap(carry_);
}

void BodyBuilder::Mark(std::string_view piece, uint64_t offset) {
  if (!marking_) return;
  if (marks_) return Scan(piece, offset);
  // The first line: held until it is whole, then its text is looked for in it and in what follows.
  const size_t take = std::min(piece.size(), BodyMarks::kLine - line_.size());
  line_.append(piece.substr(0, take));
  const size_t end = line_.find('\n');
  if (end == std::string::npos) {
    if (line_.size() == BodyMarks::kLine) Unmark();
    return;
  }
  const size_t token = line_.find_first_of(" \t\r\n", 2);
  if (!line_.starts_with("--") || token == 2) return Unmark();
  marks_ = std::make_shared<BodyMarks>();
  marks_->text = "\r\n" + line_.substr(0, token);
  const std::string seen = std::move(line_);
  std::string().swap(line_);
  Scan(seen, 0);
  if (marks_) Scan(piece.substr(take), offset + take);
}

void BodyBuilder::Scan(std::string_view bytes, uint64_t offset) {
  const std::string& text = marks_->text;
  const size_t keep = text.size() - 1;
  std::vector<uint64_t>& at = marks_->at;
  auto note = [&](uint64_t mark) {
    if (at.size() == BodyMarks::kMost) return false;
    at.push_back(mark);
    return true;
  };
  // The occurrences that begin in the bytes kept from before.
  if (!carry_.empty()) {
    const std::string joined = carry_ + std::string(bytes.substr(0, keep));
    for (size_t hit = joined.find(text); hit < carry_.size(); hit = joined.find(text, hit + 1))
      if (!note(offset - carry_.size() + hit)) return Unmark();
  }
  // The text begins with "\r": most bodies have few, so each is found by memchr, which passes over
  // the rest many bytes at a time, and only there is the text compared. A piece dense with them
  // (text with CRLF line ends, a hostile body) goes on through memmem, linear whatever it holds.
  const char* const data = bytes.data();
  size_t misses = 0;
  for (size_t from = 0; from + text.size() <= bytes.size();) {
    const char* hit = nullptr;
    if (misses < kDenseMisses || from >= misses * kMissSpan) {
      hit = static_cast<const char*>(std::memchr(data + from, '\r', bytes.size() - from - text.size() + 1));
      if (hit && std::memcmp(hit, text.data(), text.size()) != 0) {
        ++misses;
        from = static_cast<size_t>(hit - data) + 1;
        continue;
      }
    } else {
      hit = static_cast<const char*>(::memmem(data + from, bytes.size() - from, text.data(), text.size()));
    }
    if (!hit) break;
    const size_t pos = static_cast<size_t>(hit - data);
    if (!note(offset + pos)) return Unmark();
    from = pos + 1;
  }
  if (bytes.size() >= keep) {
    carry_.assign(bytes.substr(bytes.size() - keep));
  } else {
    carry_.append(bytes);
    if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
  }
}

cause::Error BodyBuilder::Append(std::string_view piece) {
  if (failed_) return failed_;
  if (piece.size() > max_size_ - size_) return failed_ = TooLarge();
  Mark(piece, size_);
  size_ += piece.size();
  if (!file_ && memory_.size() + piece.size() <= memory_limit_) {
    memory_.append(piece);
    return {};
  }
  if (!file_) {
    if (cause::Error err = Spill()) return failed_ = err;
  }
  if (cause::Error err = file_->Append(piece)) return failed_ = err;
  return {};
}

cause::Result<std::shared_ptr<const Body>> BodyBuilder::Finish() {
  if (failed_) return {nullptr, failed_};
  std::shared_ptr<const Body> body;
  if (file_) {
    body = std::make_shared<FileBody>(std::move(file_), 0, size_, std::move(marks_));
    file_.reset();
  } else {
    body = Body::Of(std::move(memory_));
  }
  memory_.clear();
  size_ = 0;
  Unmark();
  marking_ = true;
  return {std::move(body), {}};
}

}  // namespace mesh::http
