// The calls that differ between POSIX hosts: one function each, with the form for other hosts
// beside the Linux one.
//
// Code outside this file calls no system function that only some hosts have. Where POSIX has a
// form of its own it stands beside the Linux one under #if (accept, then fcntl; SO_NOSIGPIPE where
// a send cannot say MSG_NOSIGNAL); where it has none, the function says what it gives without
// one. Only the Linux forms are built and tested here.
//
// Thread-safe: each function is a system call or a read of the process's own state.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/log/sys.h"

namespace mesh::tool {

// Accepts one connection on the listening socket fd as a non-blocking, close-on-exec descriptor,
// retried on interruption; peer and len as accept(2) takes them (both may be null).
log::Sys<int> AcceptNonBlocking(int fd, sockaddr* peer, socklen_t* len);

// Marks the socket fd so that a Send to a peer that has gone raises no SIGPIPE, on hosts that mark
// this per socket (SO_NOSIGPIPE); nothing on hosts where each send says it.
void NoSigPipe(int fd);

// One send(2) of at most n bytes on the connected socket fd, raising no SIGPIPE, retried on
// interruption.
log::Sys<size_t> Send(int fd, const void* bytes, size_t n);

// Gives the heap's free memory back to the system where the C library can (glibc's malloc_trim);
// nothing elsewhere. May take a while: it walks the heap.
void TrimHeap();

// The C library allocator's statistics, named as the library names them, in its order.
struct HeapStatistics {
  std::string_view source;  // where they come from ("mallinfo2"), "none" without any
  std::vector<std::pair<std::string_view, size_t>> fields;
};
HeapStatistics Heap();

// How many processors the process may run on (its affinity mask); 0 where the host does not say.
size_t AllowedProcessors();

// How many descriptors the process has open; -1 when they cannot be counted (no descriptor is
// left for the count, or the host has no directory of them).
int64_t OpenDescriptors();

// The process's command line as the kernel holds it (each argument followed by a NUL byte), at
// most limit bytes; empty where the host does not say.
std::string CommandLine(size_t limit);

// How many threads the process runs; 0 where the host does not say.
int64_t ThreadCount();

// One thread of the process: its identifier, its name and its state (one letter, "?" when unknown).
struct ThreadState {
  std::string id;
  std::string name;
  std::string state;
};

// The process's threads: how many there are, and the first most of them.
struct ThreadList {
  size_t total = 0;
  std::vector<ThreadState> listed;
};
ThreadList Threads(size_t most);

}  // namespace mesh::tool
