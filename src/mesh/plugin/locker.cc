// The advisory file lock.
#include "mesh/plugin/locker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"

namespace mesh::plugin {

namespace {

// Whether the open descriptor fd is the file that path names now.
bool AtPath(int fd, const std::string& path) {
  struct stat held = {};
  struct stat named = {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

Locker::Locker(std::string path) : path_(std::move(path)) {}

Locker::~Locker() { (void)Unlock(); }

cause::Result<bool> Locker::TryLock() { return Try(LOCK_EX); }

cause::Result<bool> Locker::TryRLock() { return Try(LOCK_SH); }

cause::Result<bool> Locker::Try(int operation) {
  std::lock_guard lock(mu_);
  for (;;) {
    const bool opened = fd_ < 0;
    if (opened) {
      auto [fd, err] = sys::OpenFile(path_, O_RDONLY);
      if (err) return {false, cause::ErrorOf(err)};
      fd_ = fd;
    }
    const int rc = sys::Retried([&] { return ::flock(fd_, operation | LOCK_NB); });
    const int err = errno;
    // The holder before may have removed the file between the open and the lock: a lock on a
    // file no longer at the path keeps no one out, so the one there now (if any) is tried.
    if (rc == 0 && (!opened || AtPath(fd_, path_))) return {true, {}};
    if (opened) {
      // Nothing is held through a descriptor that took no lock (or one on a file gone).
      (void)sys::Close(fd_);
      fd_ = -1;
    }
    if (rc == 0) continue;
    if (err == EWOULDBLOCK) return {false, {}};
    return {false, cause::ErrorOf(sys::SysError("flock", path_, err))};
  }
}

cause::Error Locker::Unlock() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  cause::Error err;
  if (::flock(fd, LOCK_UN) != 0) err = cause::ErrorOf(sys::SysError("flock", path_, errno));
  if (cause::Error closed = sys::CloseFile(fd, path_); closed && !err) err = cause::ErrorOf(closed);
  return err;
}

}  // namespace mesh::plugin
