// The advisory file lock.
#include "mesh/plugin/locker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "mesh/log/fs.h"

namespace mesh::plugin {

Locker::Locker(std::string path) : path_(std::move(path)) {}

Locker::~Locker() { (void)Unlock(); }

cause::Result<bool> Locker::TryLock() { return Try(LOCK_EX); }

cause::Result<bool> Locker::TryRLock() { return Try(LOCK_SH); }

cause::Result<bool> Locker::Try(int operation) {
  std::lock_guard lock(mu_);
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
  if (rc == 0) return {true, {}};
  const int err = errno;
  if (opened) {
    // Nothing is held through a descriptor that took no lock.
    ::close(fd_);
    fd_ = -1;
  }
  if (err == EWOULDBLOCK) return {false, {}};
  return {false, cause::ErrorOf(log::SysError("flock", path_, err))};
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
