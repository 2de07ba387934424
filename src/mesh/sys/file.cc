// Files and paths.
#include "mesh/sys/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mesh::sys {

cause::Result<int> OpenFile(const std::string& path, int flags, unsigned mode) {
  const Sys<int> fd = Open(path, flags, mode);
  if (fd.err) return {-1, SysError("open", path, fd.err)};
  return {fd.value, {}};
}

// Reads in chunks of at most 16 KiB until the end of the file or the limit. A longer file is cut
// without an error: with a limit of 20000, the reads ask for at most 16384 bytes and then for what
// remains.
cause::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto [fd, err] = OpenFile(path, O_RDONLY);
  if (err) return {{}, err};
  std::string text;
  char buf[16 * 1024];
  while (text.size() < limit) {
    const Sys<size_t> got = Read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (got.err) {
      (void)Close(fd);
      return {{}, SysError("read", path, got.err)};
    }
    if (got.value == 0) break;
    text.append(buf, got.value);
  }
  (void)Close(fd);  // read only: nothing is lost with it
  return {std::move(text), {}};
}

// The old content is gone once the open succeeds, so a failed write leaves a truncated or partial
// file. An existing file keeps its mode.
cause::Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  auto [fd, err] = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (err) return err;
  if (const Sys<size_t> put = WriteAll(fd, bytes); put.err) {
    (void)Close(fd);
    return SysError("write", path, put.err);
  }
  // The close is checked here because some file systems report a failed write only at that point.
  return CloseFile(fd, path);
}

cause::Error CloseFile(int fd, std::string_view path) {
  if (const int err = Close(fd)) return SysError("close", path, err);
  return {};
}

// Works on a stack of elements that are views into path. For example, "a/./b/../../../c" pushes a
// and b, pops both, keeps the third ".." and ends as "../c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it, unless that is itself a ".." that could not be
      // resolved. At the root it is dropped, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Skipping empty elements keeps a relative path relative: "" and "b" give "b", not "/b".
    // Doubled slashes are left for CleanPath.
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Tested before cleaning, because CleanPath would turn an empty string into ".".
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  return CleanPath(std::filesystem::path(path).parent_path().native());
}

// Recurses up to the nearest existing parent, then creates directories on the way back down. An
// existing directory is success; any other existing file is ENOTDIR.
cause::Error MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? cause::Error() : SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirPath(dir);
  // These checks end the recursion: a path equal to its own parent, the current directory and the
  // root are not created.
  if (parent != dir && parent != "." && parent != "/") {
    if (cause::Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Another process may have made the directory since the first stat. A trailing slash also
    // leads here: for "a/b/" the parent step has already made "a/b".
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, err);
  }
  return {};
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  // The mask drops the file type bits, which is why the directory flag is taken separately from
  // the full mode.
  return {static_cast<uint64_t>(st.st_size), static_cast<unsigned>(st.st_mode & 07777), S_ISDIR(st.st_mode),
          static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

Sys<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, errno};
  return {InfoOf(st), 0};
}

Sys<FileInfo> LinkStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {{}, errno};
  return {InfoOf(st), 0};
}

Sys<FileInfo> StatFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {{}, errno};
  return {InfoOf(st), 0};
}

// unlink does not remove directories, so a directory path comes back as an error.
int Remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

Sys<int> MakeTempFile(std::string* name) {
  // mkostemp writes the chosen characters straight into the string's buffer, so name must be
  // writable and already end in the template.
  const int fd = ::mkostemp(name->data(), O_CLOEXEC);
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

// The offset at the end is the size. A descriptor that cannot seek, such as a pipe, fails at the
// first lseek.
Sys<uint64_t> Rewind(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return {0, errno};
  return {static_cast<uint64_t>(size), 0};
}

Sys<std::vector<std::string>> DirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {{}, errno};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The name is copied because the next readdir may reuse the entry's memory.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return {std::move(names), 0};
}

int LockFile(int fd, int operation) {
  return Retried([&] { return ::flock(fd, operation); }) == 0 ? 0 : errno;
}

cause::Error WriteFully(int fd, std::string_view bytes, std::string_view name) {
  if (const Sys<size_t> put = WriteAll(fd, bytes); put.err) return SysError("write", name, put.err);
  return {};
}

// Gathers the remaining parts into writev calls and resumes in the middle of a part after a short
// write. On failure, written still holds the bytes that went out.
cause::Error WriteFully(int fd, std::span<const std::string_view> parts, std::string_view name,
                        size_t* written) {
  *written = 0;
  size_t part = 0;    // the first part not wholly written
  size_t offset = 0;  // the bytes of it already written
  std::vector<iovec> iov;
  while (part < parts.size()) {
    iov.clear();
    // One writev accepts at most IOV_MAX entries, so a longer list takes several rounds.
    for (size_t i = part; i < parts.size() && iov.size() < IOV_MAX; ++i) {
      const size_t skip = i == part ? offset : 0;
      if (parts[i].size() == skip) continue;
      iov.push_back({const_cast<char*>(parts[i].data() + skip), parts[i].size() - skip});
    }
    // Only empty parts were left, so there is nothing more to write.
    if (iov.empty()) break;
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name, errno);
    }
    *written += static_cast<size_t>(n);
    // Moves the position past the n bytes written. With parts of 3, 0 and 5 bytes and n = 4, the
    // first uses 3, the empty one is passed, and offset becomes 1 in the third.
    for (size_t left = static_cast<size_t>(n); part < parts.size();) {
      const size_t rest = parts[part].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      offset = 0;
      ++part;
    }
  }
  return {};
}

}  // namespace mesh::sys
