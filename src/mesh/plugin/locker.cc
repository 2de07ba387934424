// The advisory file lock.
#include "mesh/plugin/locker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"

namespace mesh::plugin {

namespace {

// Whether the open descriptor fd is the file that path names now.
bool AtPath(int fd, const std::string& path) {
  const sys::Sys<sys::FileInfo> held = sys::StatFd(fd);
  if (held.err) return false;
  const sys::Sys<sys::FileInfo> named = sys::Stat(path);
  return named.err == 0 && held.value.device == named.value.device && held.value.inode == named.value.inode;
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
    const int err = sys::LockFile(fd_, operation | LOCK_NB);
    const int rc = err == 0 ? 0 : -1;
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
  if (const int unlocked = sys::LockFile(fd, LOCK_UN))
    err = cause::ErrorOf(sys::SysError("flock", path_, unlocked));
  if (cause::Error closed = sys::CloseFile(fd, path_); closed && !err) err = cause::ErrorOf(closed);
  return err;
}

}  // namespace mesh::plugin
