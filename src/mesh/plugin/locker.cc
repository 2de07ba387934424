// The advisory file lock.
#include "mesh/plugin/locker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mesh/log/fs.h"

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
      int fd;
      do {
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return {false, cause::ErrorOf(log::SysError("open", path_, errno))};
      fd_ = fd;
    }
    int rc;
    do {
      rc = ::flock(fd_, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    // The holder before may have removed the file between the open and the lock: a lock on a
    // file no longer at the path keeps no one out, so the one there now (if any) is tried.
    if (rc == 0 && (!opened || AtPath(fd_, path_))) return {true, {}};
    if (opened) {
      // Nothing is held through a descriptor that took no lock (or one on a file gone).
      ::close(fd_);
      fd_ = -1;
    }
    if (rc == 0) continue;
    if (err == EWOULDBLOCK) return {false, {}};
    return {false, cause::ErrorOf(log::SysError("flock", path_, err))};
  }
}

cause::Error Locker::Unlock() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  cause::Error err;
  if (::flock(fd, LOCK_UN) != 0) err = cause::ErrorOf(log::SysError("flock", path_, errno));
  if (::close(fd) != 0 && errno != EINTR && !err) err = cause::ErrorOf(log::SysError("close", path_, errno));
  return err;
}

}  // namespace mesh::plugin
