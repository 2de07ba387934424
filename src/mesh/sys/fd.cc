// System calls on descriptors, and the errno map.
#include "mesh/sys/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "mesh/cause/strings.h"

namespace mesh::sys {
namespace {

// The count of a read or write, or its errno value.
Sys<size_t> Count(ssize_t n) {
  // errno is read here, so Count must directly follow the system call, with nothing between that
  // could overwrite it.
  if (n < 0) return {0, errno};
  return {static_cast<size_t>(n), 0};
}

}  // namespace

cause::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += cause::ErrnoText(err);
  return cause::Error::Plain(std::move(text));
}

Sys<int> Open(const std::string& path, int flags, unsigned mode) {
  const int fd = Retried([&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

Sys<size_t> Read(int fd, void* out, size_t n) {
  return Count(Retried([&] { return ::read(fd, out, n); }));
}

Sys<size_t> ReadAt(int fd, void* out, size_t n, uint64_t offset) {
  return Count(Retried([&] { return ::pread(fd, out, n, static_cast<off_t>(offset)); }));
}

// Continues after short writes: if 10 bytes are given and the first call takes 4, the next starts
// at byte 4 with 6 left.
Sys<size_t> WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Retried([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    // A result of 0 leaves errno unset and would repeat forever, so it is turned into EIO. done
    // tells the caller how much was written before the failure.
    if (n <= 0) return {done, n < 0 ? errno : EIO};
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}

// Each call names its own position, offset + done, so the descriptor's file offset is neither used
// nor moved.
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

// Not wrapped in Retried: after EINTR the number may already belong to a file another thread has
// opened, and a second close would hit that one.
int Close(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

int NewWake() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// The result is ignored on purpose. When the counter is full the write fails, but the descriptor
// is then readable already.
void Wake(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// One read returns the whole counter and sets it to 0, so three Wakes need a single Drain. With
// nothing pending, the non-blocking read fails at once.
void Drain(int fd) {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

int Poll(pollfd* fds, size_t n, int timeout_ms) {
  return Retried([&] { return ::poll(fds, static_cast<nfds_t>(n), timeout_ms); });
}

int NewEpoll() { return ::epoll_create1(EPOLL_CLOEXEC); }

int EpollControl(int ep, int op, int fd, uint32_t events, void* data) {
  epoll_event ev{};
  ev.events = events;
  // EpollWait hands this pointer back with the event, so what it points to must outlive the
  // registration.
  ev.data.ptr = data;
  return ::epoll_ctl(ep, op, fd, op == EPOLL_CTL_DEL ? nullptr : &ev) == 0 ? 0 : errno;
}

int EpollWait(int ep, epoll_event* out, int n, int timeout_ms) {
  return ::epoll_wait(ep, out, n, timeout_ms);
}

}  // namespace mesh::sys
