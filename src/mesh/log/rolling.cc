// The rolling log file.
#include "mesh/log/rolling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <vector>

#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"

namespace mesh::log {
namespace {

// Appends lines to a log file and, when the next write would pass the byte limit, renames that
// file to a time-stamped backup and starts a new one. The first write opens the file, and all file
// state changes under mu_. A rotation that renamed a file then asks a background thread, under
// clean_mu_, to delete surplus backups and compress the rest, so writers do not wait for that
// work. Where both locks are held, mu_ is taken first.
constexpr int64_t kMegabyte = 1024 * 1024;
constexpr std::string_view kGz = ".gz";

// Zero or a negative size means 100 megabytes, that is 104857600 bytes. The limit is compared
// before multiplying because a signed overflow would be undefined.
int64_t MaxBytesOf(int64_t mb) {
  if (mb <= 0) mb = 100;
  if (mb > std::numeric_limits<int64_t>::max() / kMegabyte) return std::numeric_limits<int64_t>::max();
  return mb * kMegabyte;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool Exists(const std::string& path) { return sys::LinkStat(path).err == 0; }

}  // namespace

// Removes src only once dst is complete. A failed read or compression deletes the partial dst and
// leaves src in place, so a later pass can try again.
cause::Error GzipFile(const std::string& src, const std::string& dst, unsigned mode) {
  auto [in, in_err] = sys::OpenFile(src, O_RDONLY);
  if (in_err) return in_err;
  auto [out, out_err] = sys::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (out_err) {
    (void)sys::Close(in);
    return out_err;
  }
  // On success gz owns the descriptor and gzclose closes it; only the failure branch below closes
  // out by hand.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    (void)sys::Close(out);
    (void)sys::Close(in);
    (void)sys::Remove(dst);
    return cause::Error::Plain("gzip " + dst + ": cannot start the compressor");
  }
  cause::Error err;
  char buf[64 * 1024];
  for (;;) {
    const auto [n, read_err] = sys::Read(in, buf, sizeof buf);
    if (read_err) {
      err = sys::SysError("read", src, read_err);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      err = cause::Error::Plain("gzip " + dst + ": " + gzerror(gz, &zerr));
      break;
    }
  }
  (void)sys::Close(in);
  // gzclose writes out the remaining compressed data, so a full disk may show up only here. It
  // also runs after an earlier error, to release gz, and that first error is the one kept.
  if (gzclose(gz) != Z_OK && !err) err = cause::Error::Plain("gzip " + dst + ": cannot finish the file");
  if (err) {
    (void)sys::Remove(dst);
    return err;
  }
  if (const int err = sys::Remove(src)) return sys::SysError("remove", src, err);
  return {};
}

RollingFile::RollingFile(RollingOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)), max_bytes_(MaxBytesOf(options_.max_size_mb)) {
  dir_ = sys::DirPath(options_.filename);
  const std::string file = std::filesystem::path(options_.filename).filename().native();
  std::string_view base = file;
  // The split is at the last dot: "mesh.log" gives the prefix "mesh-" and the extension ".log",
  // while a name without a dot has an empty extension.
  size_t dot = base.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  ext_ = dot == std::string_view::npos ? "" : std::string(base.substr(dot));
  prefix_ = std::string(stem) + "-";
}

RollingFile::~RollingFile() {
  {
    // The lock ends before the join, since the cleaner needs clean_mu_ to finish. Requests still
    // pending are carried out first.
    std::lock_guard l(clean_mu_);
    stopping_ = true;
  }
  clean_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  std::lock_guard l(mu_);
  CloseLocked();
}

Written RollingFile::Write(std::string_view bytes) {
  std::lock_guard l(mu_);
  return WriteLocked(bytes);
}

void RollingFile::WriteEach(std::span<const std::string_view> lines, std::span<Written> results) {
  std::lock_guard l(mu_);
  bool failed = false;
  for (size_t i = 0; i < lines.size();) {
    // A line that opens or rotates the file, or fails, goes on its own as Write takes it, and so do
    // the lines after a failure; the lines that fit in the open file go in one write.
    size_t end = i;
    // With a limit of 100 and 90 bytes in the file, lines of 4, 5 and 3 bytes give 94, 99 and 102:
    // the first two go together and the third is left for WriteLocked, which rotates.
    for (int64_t group = 0; !failed && fd_ >= 0 && end < lines.size(); ++end) {
      const int64_t len = static_cast<int64_t>(lines[end].size());
      if (len > max_bytes_ || size_ + group + len > max_bytes_) break;
      group += len;
    }
    if (end == i) {
      results[i] = WriteLocked(lines[i]);
      ++i;
      continue;
    }
    // Only the first settled lines have their results now; the loop resumes after them, and just
    // those written without error count towards the size.
    const size_t settled =
        WriteTogether(fd_, options_.filename, lines.subspan(i, end - i), results.subspan(i, end - i));
    for (size_t k = i; k < i + settled; ++k) {
      if (results[k].err) {
        failed = true;
      } else {
        size_ += results[k].n;
      }
    }
    i += settled;
  }
}

// The caller holds mu_. An exact fit stays in the file: with a limit of 100 and 60 bytes present,
// 40 more are appended, but 41 cause a rotation. A line longer than the limit is refused before
// any rotation, as even an empty file could not hold it.
Written RollingFile::WriteLocked(std::string_view bytes) {
  const int64_t len = static_cast<int64_t>(bytes.size());
  if (len > max_bytes_) {
    return {0, cause::Error::Plain(
                   cause::Sprintf("write length %d exceeds maximum file size %d", len, max_bytes_))};
  }
  if (fd_ < 0) {
    if (cause::Error err = OpenLocked(bytes.size())) return {0, err};
  } else if (size_ + len > max_bytes_) {
    if (cause::Error err = RotateLocked()) return {0, err};
  }
  if (cause::Error err = sys::WriteFully(fd_, bytes, options_.filename)) return {0, err};
  size_ += len;
  return {len, {}};
}

cause::Error RollingFile::Close() {
  std::lock_guard l(mu_);
  CloseLocked();
  return {};
}

// The -1 makes a second close harmless and lets the next write open the file again, so Close is
// not final.
void RollingFile::CloseLocked() {
  if (fd_ >= 0) (void)sys::Close(fd_);
  fd_ = -1;
  size_ = 0;
}

cause::Error RollingFile::OpenLocked(size_t write_len) {
  const sys::Sys<sys::FileInfo> st = sys::Stat(options_.filename);
  if (st.err) {
    if (st.err != ENOENT) return sys::SysError("stat", options_.filename, st.err);
    return RotateLocked();  // nothing to rename: a fresh file
  }
  const auto size = static_cast<int64_t>(st.value.size);
  // Bytes left by an earlier run count too: with a limit of 100, a file of 95 bytes is rotated
  // before a first write of 10.
  if (size + static_cast<int64_t>(write_len) > max_bytes_) return RotateLocked();
  const sys::Sys<int> fd = sys::Open(options_.filename, O_WRONLY | O_APPEND);
  if (fd.err) return RotateLocked();  // unreadable as it stands: start a new one
  fd_ = fd.value;
  size_ = size;
  return {};
}

// Clean takes these names apart again by prefix, stamp and extension, so the two must change
// together.
std::string RollingFile::BackupName(TimePoint t) const {
  std::string name = dir_ + "/" + prefix_;
  name += UtcFileStamp(t);
  name += ext_;
  return name;
}

cause::Error RollingFile::RotateLocked() {
  CloseLocked();
  if (cause::Error err = sys::MakeDirs(dir_, 0755)) return err;
  mode_t mode = 0666;
  bool rotated = false;
  if (const sys::Sys<sys::FileInfo> st = sys::Stat(options_.filename); st.err == 0) {
    mode = st.value.mode;
    // Two rotations in one millisecond must not overwrite each other's file: the later one takes
    // the next free millisecond.
    TimePoint t = clock_();
    std::string backup = BackupName(t);
    // The compressed name is checked as well: once a backup is compressed its plain name is free,
    // and reusing it would later overwrite the older archive.
    while (Exists(backup) || Exists(backup + std::string(kGz))) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return sys::SysError("rename", options_.filename, errno);
    }
    rotated = true;
  }
  auto [fd, err] = sys::OpenFile(options_.filename, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (err) return err;
  if (rotated) ::fchmod(fd, mode);  // keep the old file's mode whatever the creation mask says
  fd_ = fd;
  size_ = 0;
  if (rotated) {
    // The cleaner never takes mu_, so holding it here cannot deadlock. The thread starts with the
    // first rotation that renamed a file.
    std::lock_guard l(clean_mu_);
    ++clean_requested_;
    if (!cleaner_.joinable()) cleaner_ = std::thread([this] { RunCleaner(); });
    clean_cv_.notify_all();
  }
  return {};
}

void RollingFile::RunCleaner() {
  std::unique_lock l(clean_mu_);
  for (;;) {
    clean_cv_.wait(l, [&] { return stopping_ || clean_done_ < clean_requested_; });
    // Equal counts here mean the wait ended because of stopping_; unfinished requests are served
    // before the thread leaves.
    if (clean_done_ == clean_requested_) return;  // stopping, nothing left
    // The count is taken before unlocking, so rotations during a pass are not lost: if requests 4
    // and 5 arrive while 3 is served, one further pass covers both.
    uint64_t target = clean_requested_;
    l.unlock();
    try {
      Clean();
    } catch (...) {
      // Cleaning is best effort; the next rotation tries again.
    }
    l.lock();
    clean_done_ = target;
    clean_cv_.notify_all();
  }
}

void RollingFile::WaitForCleanerForTest() {
  std::unique_lock l(clean_mu_);
  clean_cv_.wait(l, [&] { return clean_done_ == clean_requested_; });
}

void RollingFile::Clean() {
  struct Backup {
    std::string name;
    TimePoint time;
  };
  std::vector<Backup> files;
  const sys::Sys<std::vector<std::string>> names = sys::DirNames(dir_);
  if (names.err) return;
  const std::string base = std::filesystem::path(options_.filename).filename().native();
  for (const std::string& entry : names.value) {
    std::string_view name = entry;
    if (name == base || name.substr(0, prefix_.size()) != prefix_) continue;
    std::string_view rest = name.substr(prefix_.size());
    std::string_view stamp;
    // The compressed form is tested first because an empty extension matches every name, which
    // would leave ".gz" in the stamp.
    if (EndsWith(rest, std::string(ext_) + std::string(kGz))) {
      stamp = rest.substr(0, rest.size() - ext_.size() - kGz.size());
    } else if (EndsWith(rest, ext_)) {
      stamp = rest.substr(0, rest.size() - ext_.size());
    } else {
      continue;
    }
    TimePoint t;
    // A file that merely shares the prefix, such as "mesh-audit.log" beside "mesh.log", has no
    // valid stamp and is left alone.
    if (!ParseUtcFileStamp(stamp, &t)) continue;
    files.push_back({std::string(name), t});
  }
  // Newest first, so that the count limit below drops the oldest.
  std::stable_sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });

  std::vector<std::string> remove;
  if (options_.max_backups > 0 && static_cast<int64_t>(files.size()) > options_.max_backups) {
    // A rotated file and its compressed form count once.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      std::string key = EndsWith(f.name, kGz) ? f.name.substr(0, f.name.size() - kGz.size()) : f.name;
      kept.insert(key);
      // With a maximum of 2, the backups A, A.gz, B and C give 1, 1, 2 and 3 distinct keys, so
      // only C is removed.
      if (static_cast<int64_t>(kept.size()) > options_.max_backups) {
        remove.push_back(f.name);
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  if (options_.max_age_days > 0) {
    // 100000 days (273 years) reach back before any rotated file's time and still fit in the
    // clock's nanoseconds; a longer age keeps every file too.
    const int64_t days = std::min<int64_t>(options_.max_age_days, 100'000);
    TimePoint cutoff = clock_() - std::chrono::hours(24) * days;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      // The age comes from the stamp in the name, not from the file's own times; a backup exactly
      // at the cutoff stays.
      if (f.time < cutoff) {
        remove.push_back(f.name);
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  for (const auto& name : remove) (void)sys::Remove(dir_ + "/" + name);
  if (!options_.compress) return;
  for (const auto& f : files) {
    // Backups that an earlier pass failed to compress still have their plain name, so they are
    // tried again here.
    if (EndsWith(f.name, kGz)) continue;
    std::string src = dir_ + "/" + f.name;
    const sys::Sys<sys::FileInfo> st = sys::Stat(src);
    unsigned mode = st.err == 0 ? st.value.mode : 0644;
    (void)GzipFile(src, src + std::string(kGz), mode);
  }
}

}  // namespace mesh::log
