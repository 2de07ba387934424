// Test support: a test program of the daemon's fixed ports in a network namespace of its own.
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mesh::sidecar::testing {
namespace {

std::string Failed(const std::string& op, int err) { return op + ": " + std::strerror(err); }

// Writes text to a file of /proc/self; the failure's text, or empty.
std::string WriteProc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failed(std::string("open ") + path, errno);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  return ok ? std::string() : Failed(std::string("write ") + path, err);
}

// A user namespace of this same user with a network namespace in it: the user's own right to
// bring its loopback up, without being root.
std::string EnterAsUser() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return Failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)", errno);
  std::string failure = WriteProc("/proc/self/setgroups", "deny");
  if (failure.empty())
    failure = WriteProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  if (failure.empty())
    failure = WriteProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  return failure;
}

std::string LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failure = Failed("SIOCGIFFLAGS lo", errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failure = Failed("SIOCSIFFLAGS lo", errno);
  }
  ::close(fd);
  return failure;
}

std::string Enter() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const std::string as_root = Failed("unshare(CLONE_NEWNET)", errno);
    if (const std::string as_user = EnterAsUser(); !as_user.empty()) return as_root + "; " + as_user;
  }
  return LoopbackUp();
}

// Entered before main, while the process has no thread of its own yet.
[[maybe_unused]] const bool entered = (OwnNetworkFailure(), true);

}  // namespace

const std::string& OwnNetworkFailure() {
  static const std::string failure = Enter();
  return failure;
}

}  // namespace mesh::sidecar::testing
