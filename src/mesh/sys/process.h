// The process's own facts: its heap and the advice on its memory, its threads, its descriptors and
// their limit, its command line, its host's name and its user's home.
//
// Each is one function, with the form for other hosts beside the Linux one under #if; where POSIX
// has none, the function says what it gives without one. Only the Linux forms are built and
// tested here.
//
// Thread-safe: each function is a system call or a read of the process's own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/sys/fd.h"

namespace mesh::sys {

// Gives the heap's free memory back to the system where the C library can (glibc's malloc_trim);
// nothing elsewhere. May take a while: it walks the heap.
void TrimHeap();

// The C library allocator's statistics, named as the library names them, in its order.
struct HeapStatistics {
  std::string_view source;  // where they come from ("mallinfo2"), "none" without any
  std::vector<std::pair<std::string_view, size_t>> fields;
};
HeapStatistics Heap();

// Advises the kernel to back the whole pages inside [begin, begin + size) with huge pages
// (MADV_HUGEPAGE, where the host has them). Advice only: a refusal changes nothing.
void AdviseHugePages(void* begin, size_t size);

// How many processors the process may run on (its affinity mask); 0 where the host does not say.
size_t AllowedProcessors();

// How many descriptors the process has open; -1 when they cannot be counted (no descriptor is
// left for the count, or the host has no directory of them).
int64_t OpenDescriptors();

// The limit on open files before and after a raise.
struct DescriptorLimit {
  uint64_t before = 0;  // the soft limit at start
  uint64_t soft = 0;    // the soft limit now
  uint64_t hard = 0;
  int error = 0;  // errno of a failed raise; 0 when the raise succeeded or was not needed
};

// Raises the soft limit on open files to the hard limit.
DescriptorLimit RaiseDescriptorLimit();

// The soft limit on open files; INT64_MAX when there is none or it cannot be read.
int64_t DescriptorSoftLimit();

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

// The host's name as the system gives it (gethostname(2)), or the errno value of the failure.
Sys<std::string> HostName();

// The home directory of the process's user in the user database; empty when it names none.
std::string UserHome();

}  // namespace mesh::sys
