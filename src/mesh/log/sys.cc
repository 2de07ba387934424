// System calls on descriptors and files.
#include "mesh/log/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "mesh/log/fs.h"

namespace mesh::log {
namespace {

// The count of a read or write, or its errno value.
Sys<size_t> Count(ssize_t n) {
  // errno is read straight after the call, before anything else can change it; it means something
  // only when the count is negative.
  if (n < 0) return {0, errno};
  return {static_cast<size_t>(n), 0};
}

}  // namespace

Sys<int> Open(const std::string& path, int flags, unsigned mode) {
  const int fd = Retried([&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

Sys<size_t> Read(int fd, void* out, size_t n) {
  return Count(Retried([&] { return ::read(fd, out, n); }));
}

Sys<size_t> ReadAt(int fd, void* out, size_t n, uint64_t offset) {
  // pread leaves the descriptor's own offset alone, so readers at different offsets can share fd.
  return Count(Retried([&] { return ::pread(fd, out, n, static_cast<off_t>(offset)); }));
}

Sys<size_t> WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Retried([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    // A write of 0 bytes with bytes still left would loop for ever, so it counts as EIO. If 6 of
    // 10 bytes go out and the next write finds the disk full, the result is {6, ENOSPC}.
    if (n <= 0) return {done, n < 0 ? errno : EIO};
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}

Sys<size_t> WriteAllAt(int fd, std::string_view bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Retried([&] {
      return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    });
    if (n <= 0) return {done, n < 0 ? errno : EIO};
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}

// Not wrapped in Retried: the number may already belong to a file another thread has just opened,
// and a second close would hit that one.
int Close(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

cause::Result<int> OpenFile(const std::string& path, int flags, unsigned mode) {
  const Sys<int> fd = Open(path, flags, mode);
  if (fd.err) return {-1, SysError("open", path, fd.err)};
  return {fd.value, {}};
}

cause::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto [fd, err] = OpenFile(path, O_RDONLY);
  if (err) return {{}, err};
  std::string text;
  char buf[16 * 1024];
  while (text.size() < limit) {
    // The last read asks only for what is left: with a limit of 20000 the first asks for 16384
    // bytes and, if that is filled, the next for 3616.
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

cause::Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  auto [fd, err] = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (err) return err;
  // The write's failure is the one returned, so that of the close is dropped. The old content is
  // already gone by then, through O_TRUNC.
  if (const Sys<size_t> put = WriteAll(fd, bytes); put.err) {
    (void)Close(fd);
    return SysError("write", path, put.err);
  }
  // Some file systems report a failed write only at close, so this result counts.
  return CloseFile(fd, path);
}

cause::Error CloseFile(int fd, std::string_view path) {
  if (const int err = Close(fd)) return SysError("close", path, err);
  return {};
}

}  // namespace mesh::log
