// System calls on descriptors and files: each retried on interruption, each failure mapped once.
//
// The retry on EINTR is written here once, for every folder. The descriptor calls give the errno
// value of their failure beside their result, so that each layer maps it into its own error in one
// place (a socket's `NetError`, a request body file's text); the file calls below them map it as
// `SysError` does, "<operation> <path>: <reason>", a plain error for the caller to wrap. Every
// descriptor opened here is close-on-exec.
//
// Thread-safe: single system calls on descriptors that the caller owns.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::log {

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

// Open with a failure as "open <path>: <reason>".
cause::Result<int> OpenFile(const std::string& path, int flags, unsigned mode = 0);

// The first limit bytes of the file at path (all of it when shorter); failures as "open" or "read".
cause::Result<std::string> ReadFile(const std::string& path, size_t limit);

// Replaces the content of the file at path (made with mode, before the file-creation mask, when
// missing) with bytes; failures as "open", "write" or "close".
cause::Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode);

// Close of fd, the file at path, with a failure as "close <path>: <reason>".
cause::Error CloseFile(int fd, std::string_view path);

}  // namespace mesh::log
