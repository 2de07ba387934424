// Descriptors: system calls on them, each retried on interruption, and the one errno map.
//
// The retry on EINTR is written here once, for every folder. The descriptor calls give the errno
// value of their failure beside their result, so that each layer maps it into its own error in one
// place (a socket's `NetError`, a request body file's text); SysError is the map for the files of
// file.h, "<operation> <path>: <reason>", a plain error for the caller to wrap. Every descriptor
// opened here is close-on-exec. The wake descriptor and the readiness waits (poll, epoll) are here
// as well, so that no other folder names an event descriptor's or a wait's system call.
//
// Thread-safe: single system calls on descriptors that the caller owns.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

struct pollfd;

namespace mesh::sys {

// The outcome of a system call: its value, or the errno value of its failure.
template <class T>
struct [[nodiscard]] Sys {
  T value{};
  int err = 0;  // 0 on success
};

// Calls call until it returns something other than -1 with errno EINTR, and returns that; errno
// holds the failure when it is -1.
template <class Call>
auto Retried(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// "op path: reason" for the errno value err.
cause::Error SysError(std::string_view op, std::string_view path, int err);

// open(2) of path with flags and O_CLOEXEC; mode for a file it creates.
Sys<int> Open(const std::string& path, int flags, unsigned mode = 0);

// One read(2) of at most n bytes into out: 0 at the end.
Sys<size_t> Read(int fd, void* out, size_t n);

// One pread(2) of at most n bytes at offset: 0 at the end.
Sys<size_t> ReadAt(int fd, void* out, size_t n, uint64_t offset);

// write(2) until every byte is written. The value is the count written, also on failure; a write
// that moves nothing fails with EIO.
Sys<size_t> WriteAll(int fd, std::string_view bytes);

// The same with pwrite(2), from offset on.
Sys<size_t> WriteAllAt(int fd, std::string_view bytes, uint64_t offset);

// close(2): 0 or the errno value. An interrupted close has released the descriptor all the same
// and is no failure.
int Close(int fd);

// A non-blocking, close-on-exec descriptor that a Wake makes readable until a Drain (an eventfd
// counter); -1 when none can be made.
int NewWake();

// Makes the wake descriptor fd readable; nothing when it is already, or fd is -1.
void Wake(int fd);

// Reads the wake descriptor fd back to not readable.
void Drain(int fd);

// poll(2) of n descriptors for at most timeout_ms (-1: no end), retried on interruption: the count
// ready, or -1 with errno set.
int Poll(pollfd* fds, size_t n, int timeout_ms);

// A close-on-exec epoll(7) descriptor; -1 with errno set when none can be made.
int NewEpoll();

// epoll_ctl(2) of fd on the epoll descriptor ep: op is EPOLL_CTL_ADD, _MOD or _DEL; events and data
// are the event's mask and pointer (unused for _DEL). 0 or the errno value.
int EpollControl(int ep, int op, int fd, uint32_t events, void* data);

// One epoll_wait(2) on ep for at most timeout_ms: the count of events put in out (at most n), or -1
// with errno set (EINTR included: the caller waits again when it is due).
int EpollWait(int ep, epoll_event* out, int n, int timeout_ms);

}  // namespace mesh::sys
