// Web file systems served by the HTTP provider, driven by curl: a real directory and one in
// memory, each registered under "FileSystem" at a pattern of its own; conditions, ranges, HEAD,
// content types, the failures of the file system, paths that try to leave it, and the refused
// pattern.
#include "mesh/http/static.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "../types/capture.h"
#include "mesh/http/content.h"
#include "support.h"

namespace mesh::http::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// ---- A real directory ---------------------------------------------------------------------

class DirFile final : public File {
 public:
  // Takes ownership of fd: Close gives it up early, and the destructor closes it if nobody did.
  DirFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DirFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  cause::Result<size_t> Read(char* out, size_t n) override {
    const ssize_t got = ::read(fd_, out, n);
    // errno is read straight after the failed call, before anything else can change it. A count of
    // 0 is not an error but the end of the file.
    if (got < 0) return {0, FileError("read", name_, errno)};
    return {static_cast<size_t>(got), {}};
  }
  cause::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int how = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd_, offset, how);
    if (at < 0) return {0, FileError("seek", name_, errno)};
    return {at, {}};
  }
  cause::Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return {{}, FileError("stat", name_, errno)};
    FileInfo info;
    info.name = std::filesystem::path(name_).filename().string();
    // Seconds and nanoseconds are added first and then cut to the tick of the system clock,
    // because a time_point of that clock takes no other duration implicitly.
    info.mod_time = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return {info, {}};
  }
  cause::Error Close() override {
    // The member becomes -1 before the close, so the destructor will not close the same number
    // again; by then it could belong to another file opened on another thread.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return FileError("close", name_, errno);
    return {};
  }

 private:
  int fd_;
  const std::string name_;
};

// The regular files under root.
class DirFS final : public FileSystem {
 public:
  // The root has no trailing slash and opened names start with one, so joining the two gives the
  // path: root_ + "/hello.txt".
  DirFS(std::string root, std::string pattern) : root_(std::move(root)), pattern_(std::move(pattern)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "test.dir";
    att->Pattern = pattern_;
    return att;
  }
  cause::Result<std::unique_ptr<File>> Open(const std::string& name) const override {
    {
      // The name is noted before any check, so failed opens show up in Names() too. The lock
      // covers just the list and is released before the system calls.
      std::lock_guard l(mu_);
      names_.push_back(name);
    }
    // c_str() ends at the first NUL, so without this check "/hello.txt\0.png" would open
    // hello.txt. EINVAL is neither "missing" nor "forbidden", and the server answers it with 500.
    if (name.find('\0') != std::string::npos) return {nullptr, FileError("open", name, EINVAL)};
    // O_CLOEXEC keeps the descriptor out of the curl processes that the tests start from this same
    // process.
    const int fd = ::open((root_ + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {nullptr, FileError("open", name, errno)};
    struct stat st {};
    // A read-only open of a directory succeeds, so the kind of file has to be checked on the
    // descriptor. The descriptor has no owner yet and is closed by hand on this path.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return {nullptr, FileError("open", name, EISDIR)};
    }
    return {std::make_unique<DirFile>(fd, name), {}};
  }
  // Every name opened, in order (one client at a time); the server opens them on its threads.
  std::vector<std::string> Names() const {
    std::lock_guard l(mu_);
    // Returns a copy made under the lock, so the caller can walk it while the server goes on
    // opening files.
    return names_;
  }
  void Forget() const {
    std::lock_guard l(mu_);
    names_.clear();
  }

 private:
  const std::string root_;
  const std::string pattern_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> names_;
};

// ---- Files in memory ----------------------------------------------------------------------

struct MemEntry {
  std::string content;
  Clock::time_point mod_time;
  // Each error, when set, is returned by the step it is named for. An open_error stops MemFS::Open
  // before a MemFile exists, so such an entry counts neither as opened nor as closed.
  cause::Error open_error, stat_error, close_error;
  // The default npos is larger than any offset reached here, so reads do not fail unless a test
  // sets a limit.
  size_t fail_after = std::string::npos;  // a read at or past this offset fails
};

// Declared ahead because the two classes need each other: MemFS::Open makes MemFile objects, and
// MemFile reports to the counters of MemFS. Read and Close are therefore defined after both
// classes.
class MemFS;

class MemFile final : public File {
 public:
  // Works on its own copy of the entry, content included, so open files share nothing but the
  // counters. fs is a plain pointer and must outlive the file.
  MemFile(const MemFS* fs, std::string name, MemEntry entry)
      : fs_(fs), name_(std::move(name)), entry_(std::move(entry)) {}
  cause::Result<size_t> Read(char* out, size_t n) override;
  cause::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    // The offset counts from the start, the current position or the end. With 20 bytes of content,
    // an offset of -3 from the end gives position 17.
    const int64_t base = whence == Whence::kStart     ? 0
                         : whence == Whence::kCurrent ? static_cast<int64_t>(at_)
                                                      : static_cast<int64_t>(entry_.content.size());
    // A position before the start is refused and leaves at_ as it was.
    if (base + offset < 0) return {0, FileError("seek", name_, EINVAL)};
    at_ = static_cast<size_t>(base + offset);
    return {static_cast<int64_t>(at_), {}};
  }
  cause::Result<FileInfo> Stat() override {
    if (entry_.stat_error) return {{}, entry_.stat_error};
    // Keeps what follows the last slash: "/a.json" gives "a.json". With no slash rfind gives npos,
    // and npos + 1 wraps to 0, which keeps the whole name.
    return {{name_.substr(name_.rfind('/') + 1), entry_.mod_time}, {}};
  }
  cause::Error Close() override;

 private:
  const MemFS* fs_;
  const std::string name_;
  const MemEntry entry_;
  size_t at_ = 0;
};

class MemFS final : public FileSystem {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "test.memory.fs";
    att->Pattern = "/mem/";
    return att;
  }
  cause::Result<std::unique_ptr<File>> Open(const std::string& name) const override {
    auto it = files.find(name);
    if (it == files.end()) return {nullptr, FileError("open", name, ENOENT)};
    if (it->second.open_error) return {nullptr, it->second.open_error};
    // Counted just for opens that succeed, so that closed can catch up with opened once every file
    // has been closed.
    opened.fetch_add(1);
    return {std::make_unique<MemFile>(this, name, it->second), {}};
  }
  // Has no lock, so tests fill it before the server starts and leave it unchanged while requests
  // run.
  std::map<std::string, MemEntry> files;
  // Mutable because Open is const and MemFile holds a pointer to const; atomic because the
  // server's threads update them while the test reads them.
  mutable std::atomic<int> opened{0}, closed{0};
  mutable std::atomic<size_t> largest_read{0};
};

cause::Result<size_t> MemFile::Read(char* out, size_t n) {
  // The limit is checked before the end of the content, so a file cut at 1 MiB delivers its first
  // 1048576 bytes and fails on the next read.
  if (at_ >= entry_.fail_after) return {0, FileError("read", name_, EIO)};
  size_t k = std::min(n, entry_.content.size() - std::min(at_, entry_.content.size()));
  // Shortens a read that would cross the limit to end exactly on it. The check above guarantees
  // at_ < fail_after, so the subtraction cannot wrap.
  if (entry_.fail_after != std::string::npos) k = std::min(k, entry_.fail_after - at_);
  entry_.content.copy(out, k, at_);
  at_ += k;
  size_t largest = fs_->largest_read.load();
  // Raises the maximum without a lock. A failed exchange loads the current value into largest, so
  // the loop ends as soon as another thread has stored something at least as big. It records n,
  // the size asked for, not the k bytes delivered.
  while (n > largest && !fs_->largest_read.compare_exchange_weak(largest, n)) {
  }
  return {k, {}};
}

cause::Error MemFile::Close() {
  // Counted before the error is returned, so a file whose close fails still counts as closed and
  // the test can wait for closed to reach opened.
  fs_->closed.fetch_add(1);
  return entry_.close_error;
}

// A provider that serves two file systems: the directory dir.root at "/static", and mem at
// "/mem/".
class StaticTest : public ::testing::Test {
 protected:
  // Lays out both file systems and starts the server last, because the map of MemFS may not change
  // once requests can reach it.
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/sub");
    Write(root_ + "/hello.txt", kHello);
    Write(root_ + "/style.CSS", "p { color: red }");
    Write(root_ + "/page", "<html><body>hi</body></html>");
    // The length is given because the bytes contain a NUL, where a plain C string would end.
    Write(root_ + "/blob", std::string("\x01\x02\x03\x00\xff", 5));
    // Lies next to the root, not in it, so a path that climbs one level would find it. Inside the
    // root there is no such name.
    Write(dir_.dir.string() + "/secret.txt", "outside the root");
    // A known modification time, whole seconds.
    const auto when = std::filesystem::file_time_type::clock::from_sys(Clock::from_time_t(kModified));
    // HTTP dates carry whole seconds, so a fraction here would blur the comparisons with dates
    // equal to or one second off this one.
    std::filesystem::last_write_time(root_ + "/hello.txt", when);
    // Without a date the entry keeps the clock's epoch, which the server treats as an unknown
    // modification time and sends no Last-Modified for.
    const auto entry = [](std::string content, Clock::time_point when = {}) {
      MemEntry e;
      e.content = std::move(content);
      e.mod_time = when;
      return e;
    };
    mem_->files["/a.json"] = entry(R"({"a":1})", Clock::from_time_t(kModified));
    mem_->files["/denied"] = entry("x");
    mem_->files["/denied"].open_error = FileError("open", "/denied", EACCES);
    mem_->files["/broken"] = entry("x");
    mem_->files["/broken"].open_error = FileError("open", "/broken", EIO);
    mem_->files["/unstated"] = entry("x");
    // This file opens well and fails at Stat; ENOENT from that later step must still give 404.
    mem_->files["/unstated"].stat_error = FileError("stat", "/unstated", ENOENT);
    mem_->files["/unclosed.txt"] = entry("bytes");
    mem_->files["/unclosed.txt"].close_error = FileError("close", "/unclosed.txt", EIO);
    mem_->files["/empty.txt"] = entry("");
    mem_->files["/nodate.json"] = entry("{}");
    MemEntry big;
    big.content = std::string(3 << 20, 'b');
    // A letter that changes every 4096 bytes marks the position, so pieces sent twice, dropped or
    // out of order make the body differ.
    for (size_t i = 0; i < big.content.size(); i += 4096)
      big.content[i] = static_cast<char>('a' + (i / 4096) % 26);
    mem_->files["/big.bin"] = big;
    // Set after big.bin has been stored as a copy, so just cut.bin gets the limit.
    big.fail_after = 1 << 20;
    mem_->files["/cut.bin"] = big;
    served_.emplace();
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static constexpr const char* kHello = "hello, static world\n";  // 20 bytes
  static constexpr std::time_t kModified = 1700000000;            // Tue, 14 Nov 2023 22:13:20 GMT

  // Only the directory is of use here; the empty file that TempFile makes in it is ignored. The
  // directory goes away with everything in it when the fixture ends.
  TempFile dir_{"", "unused"};
  const std::string root_ = dir_.dir.string() + "/root";
  std::shared_ptr<DirFS> dirfs_ = std::make_shared<DirFS>(root_, "/static");
  std::shared_ptr<MemFS> mem_ = std::make_shared<MemFS>();
  macro::Replacement dir_r_ = macro::ReplaceForTest<FileSystem>(dirfs_);
  macro::Replacement mem_r_ = macro::ReplaceForTest<FileSystem>(mem_);
  // Declared after the file systems and their registrations, so it is destroyed first: the server
  // is closed and its thread joined while they and the directory still exist.
  std::optional<Served> served_;
  std::string Url(const std::string& path) const { return served_->Url(path); }
};

TEST_F(StaticTest, AFileIsServedWithItsTypeDateAndLength) {
  Answer a = Curl({Url("/static/hello.txt")});
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.body, kHello);
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("content-length"), "20");
  EXPECT_EQ(a.Header("accept-ranges"), "bytes");
  EXPECT_EQ(a.Header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // One request makes exactly one open, and the name has lost the "/static" prefix but kept its
  // leading slash.
  EXPECT_EQ(dirfs_->Names(), std::vector<std::string>{"/hello.txt"});

  // HEAD: the same head, no body.
  a = Curl({"-I", Url("/static/hello.txt")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-length"), "20");
  EXPECT_EQ(a.Header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(a.body, "");

  // The type by the extension (any case), else by the content.
  struct Case {
    std::string path, type;
  };
  for (const Case& c :
       {Case{"/static/style.CSS", "text/css; charset=utf-8"},
        Case{"/static/page", "text/html; charset=utf-8"}, Case{"/static/blob", "application/octet-stream"},
        Case{"/mem/a.json", "application/json"}}) {
    a = Curl({Url(c.path)});
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.Header("content-type"), c.type) << c.path;
  }
  a = Curl({Url("/static/blob")});
  EXPECT_EQ(a.body, std::string("\x01\x02\x03\x00\xff", 5));
}

TEST_F(StaticTest, ConditionalRequests) {
  const std::string url = Url("/static/hello.txt");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The file's date is 22:13:20 and an equal date counts as unmodified. One second earlier,
  // If-Modified-Since sends the file (200), while If-Unmodified-Since refuses it (412).
  const Case cases[] = {
      // curl -z: If-Modified-Since.
      {{"-z", "Tue, 14 Nov 2023 22:13:20 GMT"}, 304},
      {{"-z", "Wed, 15 Nov 2023 00:00:00 GMT"}, 304},
      {{"-z", "Tue, 14 Nov 2023 22:13:19 GMT"}, 200},
      {{"-H", "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT"}, 304},
      {{"-H", "If-Modified-Since: Tue Nov 14 22:13:20 2023"}, 304},
      {{"-H", "If-Modified-Since: not a date"}, 200},
      // No tag is sent: only "*" matches, and a tag list overrides If-Modified-Since.
      {{"-H", "If-None-Match: *"}, 304},
      {{"-H", "If-None-Match: \"abc\", W/\"def\"", "-H", "If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT"},
       200},
      {{"-H", "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, 412},
      {{"-H", "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:20 GMT"}, 200},
      {{"-H", "If-Match: \"abc\""}, 412},
      {{"-H", "If-Match: *"}, 200},
      // If-Range keeps the range only for the file's own date.
      {{"-r", "0-4", "-H", "If-Range: Tue, 14 Nov 2023 22:13:20 GMT"}, 206},
      {{"-r", "0-4", "-H", "If-Range: Tue, 14 Nov 2023 22:13:21 GMT"}, 200},
      {{"-r", "0-4", "-H", "If-Range: \"abc\""}, 200},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(url);
    Answer a = Curl(args);
    EXPECT_EQ(a.status, c.status) << ::testing::PrintToString(c.args) << "\n" << a.head;
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      // A 304 carries no content and so no type, but still tells the date that the client can
      // keep.
      EXPECT_FALSE(a.Has("content-type")) << a.head;
      EXPECT_EQ(a.Header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, kHello);
    }
  }
  // HEAD weighs the same conditions.
  Answer a = Curl({"-I", "-H", "If-None-Match: *", url});
  EXPECT_EQ(a.status, 304);
  // Without a known modification time, no date counts.
  a = Curl({"-z", "Wed, 15 Nov 2035 00:00:00 GMT", Url("/mem/nodate.json")});
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.Has("last-modified"));
}

// If-Range with an entity tag keeps the range only for a strong match of the answer's own tag: a
// weak tag on either side never matches (RFC 9110, 13.1.5), nor does another tag.
TEST(ServeContentTest, IfRangeWithAnEntityTagKeepsTheRangeOnlyForAStrongMatch) {
  // Lives outside the loop because each MemFile points back to it.
  MemFS fs;
  MemEntry entry;
  entry.content = "0123456789";
  entry.mod_time = Clock::from_time_t(1700000000);
  fs.files["/tagged.txt"] = entry;
  struct Case {
    const char* etag;      // the answer's tag
    const char* if_range;  // the request's
    int status;
  };
  for (const Case& c :
       {Case{"\"v1\"", "\"v1\"", 206}, Case{"\"v1\"", "W/\"v1\"", 200}, Case{"W/\"v1\"", "W/\"v1\"", 200},
        Case{"W/\"v1\"", "\"v1\"", 200}, Case{"\"v1\"", "\"v2\"", 200}}) {
    SCOPED_TRACE(std::string(c.etag) + " / If-Range " + c.if_range);
    // Opened anew for each case, since ServeContent takes the file over and a file keeps its read
    // position.
    auto [file, err] = fs.Open("/tagged.txt");
    ASSERT_FALSE(err);
    Request r;
    r.method = "GET";
    r.headers.set("Range", "bytes=0-4");
    r.headers.set("If-Range", c.if_range);
    BufferedResponse w;
    w.Header().set("ETag", c.etag);
    ServeContent(w, r, "tagged.txt", entry.mod_time, std::shared_ptr<File>(std::move(file)));
    EXPECT_EQ(w.Status(), c.status);
    // Bytes 0-4 are 5 bytes; an ignored range leaves all 10.
    EXPECT_EQ(w.SourceLength(), c.status == 206 ? 5u : 10u);
  }
}

TEST_F(StaticTest, ByteRanges) {
  const std::string url = Url("/static/hello.txt");
  const std::string hello = kHello;
  struct Case {
    std::string range;
    int status;
    std::string content_range, body;
  };
  // The file has 20 bytes, so the last index is 19. "-3" starts at 20 - 3 = 17, and ends past 19
  // are cut to it. "20-30" is well formed but starts past the end, so the 416 names the size; a
  // malformed range gets no Content-Range, which Header() shows as "". "0-15,5-19" asks for 16 +
  // 15 = 31 bytes, more than 20.
  const Case cases[] = {
      {"2-5", 206, "bytes 2-5/20", hello.substr(2, 4)},
      {"15-", 206, "bytes 15-19/20", hello.substr(15)},
      {"-3", 206, "bytes 17-19/20", hello.substr(17)},
      {"10-999", 206, "bytes 10-19/20", hello.substr(10)},
      {"-999", 206, "bytes 0-19/20", hello},
      {"20-30", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"5-2", 416, "", "invalid range\n"},
      {"x-y", 416, "", "invalid range\n"},
      // More than the file in all: the whole file.
      {"0-15,5-19", 200, "", hello},
  };
  for (const Case& c : cases) {
    Answer a = Curl({"-r", c.range, url});
    EXPECT_EQ(a.status, c.status) << c.range << "\n" << a.head;
    EXPECT_EQ(a.Header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(a.Header("content-length"), std::to_string(c.body.size()));
    }
  }
  Answer a = Curl({"-H", "Range: lines=1-2", url});
  // A unit other than bytes is refused, not ignored.
  EXPECT_EQ(a.status, 416);
  // An empty file ignores a range that cannot overlap it.
  a = Curl({"-r", "0-10", Url("/mem/empty.txt")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");

  // Several ranges: one part each, with the file's type.
  a = Curl({"-r", "0-4,7-12", url});
  ASSERT_EQ(a.status, 206) << a.head;
  const std::string type = a.Header("content-type");
  // rfind with position 0 can match just at the start, which makes it a prefix test.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  // The boundary is read from the answer because the test cannot know it beforehand. The line
  // break before each later boundary belongs to the delimiter, not to the part, so the parts are
  // exactly 5 and 6 bytes.
  const std::string expected =
      "--" + boundary + "\r\nContent-Range: bytes 0-4/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      hello.substr(0, 5) + "\r\n--" + boundary +
      "\r\nContent-Range: bytes 7-12/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      hello.substr(7, 6) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(a.body, expected);
  EXPECT_EQ(a.Header("content-length"), std::to_string(expected.size()));
}

TEST_F(StaticTest, ManyRangesAreServedAsTheWholeFile) {
  // Past the bound (100 by default) the ranges are passed over, however small they are.
  std::string many = "0-0";
  // "0-0" and 100 more make 101 ranges, one past the bound. They add up to 101 bytes of a 3 MiB
  // file, so it is their number and not their size that makes the answer whole.
  for (int i = 1; i <= 100; ++i) many += "," + std::to_string(i % 20) + "-" + std::to_string(i % 20);
  Answer a = Curl({"-r", many, Url("/mem/big.bin")});
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.body.size(), size_t{3} << 20);
  many = "0-0";
  // Exactly 100 ranges, each one byte and 7 apart, are still served as parts.
  for (int i = 1; i < 100; ++i) many += "," + std::to_string(i * 7) + "-" + std::to_string(i * 7);
  a = Curl({"-r", many, Url("/mem/big.bin")});
  EXPECT_EQ(a.status, 206) << a.head;
}

TEST_F(StaticTest, ALargeFileIsStreamedInPiecesAndEveryFileIsClosed) {
  Answer a = Curl({Url("/mem/big.bin")});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, mem_->files["/big.bin"].content);
  // The file was read in pieces, never whole.
  EXPECT_LE(mem_->largest_read.load(), size_t{64} << 10);
  // Eleven bytes across the 1 MiB mark at 1048576, where the filler has a marker letter: 1048576 /
  // 4096 = 256 and 256 % 26 = 22, a 'w' among the 'b's. An offset wrong by one would show.
  a = Curl({"-r", "1048570-1048580", Url("/mem/big.bin")});
  EXPECT_EQ(a.body, mem_->files["/big.bin"].content.substr(1048570, 11));

  // A read that fails on the way ends the connection: the client sees a short body.
  types::Capture log;
  // Run is called directly because the exit status of curl is what matters here, and Curl()
  // returns just the parsed answer.
  const Ran cut = testing::Run({"curl", "-s", "-o", "/dev/null", "--max-time", "30", Url("/mem/cut.bin")});
  EXPECT_NE(cut.status, 0);
  a = Curl({Url("/mem/a.json")});
  EXPECT_EQ(a.status, 200);  // the server goes on

  // The close error of a file is told, once the answer is out.
  a = Curl({Url("/mem/unclosed.txt")});
  EXPECT_EQ(a.body, "bytes");
  a = Curl({Url("/mem/a.json")});
  // The client can have its whole answer before the server closes the file, so the test polls in
  // steps of 1 ms, up to 3000 times, instead of comparing at once.
  for (int i = 0; i < 3000 && mem_->closed.load() < mem_->opened.load(); ++i) ::usleep(1000);
  EXPECT_EQ(mem_->closed.load(), mem_->opened.load());
  EXPECT_TRUE(log.HoldsAt("ERR", "close /unclosed.txt: Input/output error")) << log.Text();
  EXPECT_TRUE(log.HoldsAt("ERR", "read /cut.bin: Input/output error")) << log.Text();
}

TEST_F(StaticTest, FailuresOfTheFileSystemAreAnsweredAsPlainText) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // ENOENT gives 404 and EACCES 403; the rest, here EIO, EISDIR for a directory and EINVAL for a
  // NUL in the name, give 500. The bodies are fixed texts that reveal nothing of the underlying
  // error.
  for (const Case& c :
       {Case{"/mem/missing", 404, "404 page not found\n"}, Case{"/mem/denied", 403, "403 Forbidden\n"},
        Case{"/mem/broken", 500, "500 Internal Server Error\n"},
        Case{"/mem/unstated", 404, "404 page not found\n"},
        Case{"/static/sub", 500, "500 Internal Server Error\n"},
        Case{"/static/nothing.txt", 404, "404 page not found\n"},
        Case{"/static/hello.txt%00.png", 500, "500 Internal Server Error\n"}}) {
    Answer a = Curl({Url(c.path)});
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff") << c.path;
  }
}

TEST_F(StaticTest, NoPathLeavesTheFileSystem) {
  // Each is cleaned before it reaches the file system: at most "/secret.txt" inside the root.
  for (const std::string path :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
        "/static/a/../../secret.txt", "/static//..//..//secret.txt", "/static/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/static/./../secret.txt"}) {
    // Clears the names of the previous path, so the loop below judges this request alone.
    dirfs_->Forget();
    // Without --path-as-is curl would resolve the dot segments itself and the server would never
    // see them.
    Answer a = Curl({"--path-as-is", Url(path)});
    EXPECT_NE(a.body, "outside the root") << path;
    EXPECT_THAT(a.status, ::testing::AnyOf(404, 301)) << path;
    // An empty list passes as well: a request may be answered without reaching the file system.
    for (const std::string& name : dirfs_->Names()) EXPECT_EQ(name, "/secret.txt") << path;
  }
  // Repeated slashes and dots inside the root still find the file.
  dirfs_->Forget();
  // After the prefix this decodes to "/./sub/..//hello.txt", which cleans to "/hello.txt".
  Answer a = Curl({"--path-as-is", Url("/static/%2e/sub/..//hello.txt")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kHello);
  EXPECT_EQ(dirfs_->Names(), std::vector<std::string>{"/hello.txt"});
  // The prefix must be there in the path as sent, too.
  a = Curl({"--path-as-is", Url("/st%61tic/hello.txt")});
  EXPECT_EQ(a.status, 404);
  // Only GET and HEAD.
  a = Curl({"-X", "POST", Url("/static/hello.txt")});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.Header("allow"), "GET, HEAD, OPTIONS");
}

// A provider that is no web file system, under the same key.
class NotAFileSystem final : public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "test.proxy";
    att->Pattern = "/proxy";
    return att;
  }
};

TEST(StaticFSTest, PatternsWithParametersAreRefusedAndOtherProvidersPassedOver) {
  Router router;
  auto fs = std::make_shared<MemFS>();
  // The colon and the star are refused wherever they stand, even in the middle of a segment as in
  // "/a:b".
  for (const char* path : {"/files/:name", "/files/*rest", "/a:b"}) {
    cause::Error err = StaticFS(router, path, fs);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Text(), "URL parameters can not be used when serving a static folder");
  }
  // An empty pattern is accepted and serves from the root of the site, so paths of any depth find
  // a route, for HEAD as for GET.
  EXPECT_FALSE(StaticFS(router, "", fs));
  EXPECT_EQ(router.Lookup("GET", "/x/y").kind, Match::Kind::kRoute);
  EXPECT_EQ(router.Lookup("HEAD", "/x").kind, Match::Kind::kRoute);

  // This test has no Served object to do the registrations, and the loader and MakeRouter below
  // need them.
  Registered();
  macro::Replacement other =
      macro::Load<FileSystem>().ReplaceForTest("test.proxy", std::make_shared<NotAFileSystem>());
  {
    cause::Result<std::shared_ptr<Router>> made = MakeRouter();
    ASSERT_FALSE(made.err) << made.err.Text();
    // MakeRouter succeeds and simply adds no route for the provider, although it has a pattern.
    EXPECT_EQ(made.value->Lookup("GET", "/proxy/x").kind, Match::Kind::kNotFound);
  }
  // A refused pattern keeps the provider from serving.
  class Parameterised final : public FileSystem {
   public:
    std::shared_ptr<macro::Att> Att() const override {
      auto att = std::make_shared<macro::Att>();
      att->Name = "test.param";
      att->Pattern = "/files/:name";
      return att;
    }
    cause::Result<std::unique_ptr<File>> Open(const std::string&) const override { return {}; }
  };
  // Stays in place to the end of the test, so both MakeRouter and the Start below meet the refused
  // pattern.
  macro::Replacement param = macro::ReplaceForTest<FileSystem>(std::make_shared<Parameterised>());
  cause::Result<std::shared_ptr<Router>> made = MakeRouter();
  ASSERT_TRUE(made.err);
  EXPECT_EQ(made.err.Text(), "URL parameters can not be used when serving a static folder");
  types::Capture log;
  HttpProvider provider;
  // Called on the test's own thread, unlike in Served, because a refused pattern makes Start
  // return false instead of serving. The port then stays 0, the value Served reads as "not
  // listening yet".
  EXPECT_FALSE(provider.Start(macro::PlainContext::Background(), "127.0.0.1:0", nullptr));
  EXPECT_EQ(provider.Port(), 0);
  EXPECT_TRUE(log.HoldsAt("ERR",
                          "Http broker up with 127.0.0.1:0 fail, URL parameters can not be used when "
                          "serving a static folder"))
      << log.Text();
}

TEST(HttpTimeTest, TheThreeFormsAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The three accepted texts name the same second, the two-digit year 23 being read as 2023. A
  // zone other than GMT, text after the date, an empty text and a bare number of seconds are
  // refused.
  for (const Case& c :
       {Case{"Tue, 14 Nov 2023 22:13:20 GMT", true}, Case{"Tuesday, 14-Nov-23 22:13:20 GMT", true},
        Case{"Tue Nov 14 22:13:20 2023", true}, Case{"Tue, 14 Nov 2023 22:13:20 UTC", false},
        Case{"Tue, 14 Nov 2023 22:13:20 GMT junk", false}, Case{"", false}, Case{"1700000000", false}}) {
    int64_t t = 0;
    EXPECT_EQ(ParseHTTPTime(c.text, &t), c.ok) << c.text;
    // The result is checked just for accepted texts; nothing is expected of t after a refusal.
    if (c.ok) {
      EXPECT_EQ(t, 1700000000) << c.text;
    }
  }
  EXPECT_EQ(HTTPTime(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
}

}  // namespace
}  // namespace mesh::http::testing
