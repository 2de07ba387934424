// The process's own facts.
#include "mesh/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"

namespace mesh::sys {
namespace {

// The longest line read of a file of the process's own state.
constexpr size_t kMaxLine = 4096;

#if defined(__linux__)
// The first line of a small file of /proc, at most kMaxLine bytes.
std::string FirstLine(const std::string& path) {
  // A file that cannot be opened, such as that of a thread that ended after it was listed, gives
  // an empty string, which the caller must take as unknown.
  std::ifstream in(path);
  std::string line;
  if (!in) return line;
  std::getline(in, line);
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return line;
}
#endif

}  // namespace

void TrimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

HeapStatistics Heap() {
#if defined(__GLIBC__)
  // The fields of mallinfo2 are size_t, where those of the older mallinfo are int and wrap on a
  // heap past 2 GiB.
  const struct mallinfo2 m = mallinfo2();
  return {"mallinfo2",
          {{"arena", m.arena},
           {"ordblks", m.ordblks},
           {"smblks", m.smblks},
           {"hblks", m.hblks},
           {"hblkhd", m.hblkhd},
           {"fsmblks", m.fsmblks},
           {"uordblks", m.uordblks},
           {"fordblks", m.fordblks},
           {"keepcost", m.keepcost}}};
#else
  return {"none", {}};
#endif
}

size_t AllowedProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is wider than cpu_set_t. That case falls through to 0,
  // so a caller must take 0 as unknown and not as a count.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
#endif
  return 0;
}

int64_t OpenDescriptors() {
#if defined(__linux__)
  // The directory is read with the raw system call into a stack buffer, so no heap is taken for a
  // DIR stream. The descriptor opened here is itself listed in the directory.
  const auto [dir, err] = Open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  if (err) return -1;
  int64_t entries = 0;
  // The buffer is read in place as dirent64 records, whose first fields are 64 bits wide, hence
  // the alignment.
  alignas(8) char buf[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);  // NOLINT(runtime/int): the call's type
    if (n <= 0) break;
    for (long at = 0; at < n;) {  // NOLINT(runtime/int)
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      // Descriptors are named by digits, so the test leaves out just "." and "..".
      if (entry->d_name[0] != '.') ++entries;
      // Records vary in length with their names, so the step is the record's own d_reclen and not
      // the size of dirent64.
      at += entry->d_reclen;
    }
  }
  (void)Close(dir);
  // With 0, 1 and 2 open, the directory takes 3, four entries are counted and 3 is returned.
  return entries - 1;  // the directory's own
#else
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return -1;
  int64_t entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(dir);
  return entries - 1;  // the directory's own
#endif
}

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit out;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.error = errno;
    return out;
  }
  // Both are set before the raise is tried, so after a failed raise soft still tells the limit in
  // force.
  out.before = out.soft = static_cast<uint64_t>(limit.rlim_cur);
  out.hard = static_cast<uint64_t>(limit.rlim_max);
  // RLIM_INFINITY is the largest rlim_t, so the comparison holds for unlimited values too. A soft
  // limit already at the hard one returns with error 0.
  if (limit.rlim_cur >= limit.rlim_max) return out;
  rlimit raised = limit;
  // Only the soft value changes; raising it up to an unchanged hard limit needs no privilege. A
  // soft limit of 1024 under a hard one of 4096 ends as before 1024, soft 4096, hard 4096.
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.error = errno;
    return out;
  }
  out.soft = out.hard;
  return out;
}

int64_t DescriptorSoftLimit() {
  rlimit limit{};
  // Infinity is tested before the cast below, which could turn it into a negative number and make
  // "no limit" look like the smallest one.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return static_cast<int64_t>(limit.rlim_cur);
}

std::string CommandLine(size_t limit) {
  std::string args;
#if defined(__linux__)
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  char buf[4096];
  while (in && args.size() < limit) {
    // The last read is cut to what limit leaves: with a limit of 5000 the reads ask for 4096 and
    // then 904 bytes.
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - args.size())));
    // The read that meets the end of the file marks the stream as failed but may still have
    // brought bytes; gcount tells how many, so they are appended before the loop tests the stream.
    args.append(buf, static_cast<size_t>(in.gcount()));
  }
#else
  (void)limit;
#endif
  return args;
}

int64_t ThreadCount() {
#if defined(__linux__)
  std::ifstream in("/proc/self/status");
  std::string line;
  for (int i = 0; i < 256 && std::getline(in, line); ++i) {
    if (line.rfind("Threads:", 0) != 0) continue;
    int64_t n = 0;
    // Offset 8 is just past "Threads:". from_chars skips no blanks itself, so the tab has to be
    // stepped over first: "Threads:\t12" is parsed from offset 9 and gives 12. Without digits n
    // stays 0.
    if (const size_t at = line.find_first_not_of(" \t", 8); at != std::string::npos)
      std::from_chars(line.data() + at, line.data() + line.size(), n);
    return n;
  }
#endif
  return 0;
}

void AdviseHugePages([[maybe_unused]] void* begin, [[maybe_unused]] size_t size) {
#if defined(MADV_HUGEPAGE)
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so no page shared with neighbouring memory is
  // advised. With 4096-byte pages, begin 6144 and size 10000 give from 8192 and to 12288, one
  // page. The masks rely on the page size being a power of two.
  const auto from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<uintptr_t>(begin) + size) & ~(page - 1);
  // A range that holds no whole page can leave to below from, and the unsigned difference would
  // then wrap to a huge length. Begin 6144 with size 1000 gives from 8192 and to 4096.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

Sys<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The call gets one byte less than the array, since a name that is cut may come back without its
  // NUL; the zeroed last byte then ends it.
  if (::gethostname(name, sizeof name - 1) != 0) return {{}, errno};
  return {name, 0};
}

std::string UserHome() {
  passwd pw{};
  passwd* found = nullptr;
  // The strings that pw points to lie in this buffer, so it must live until the home directory has
  // been copied into the result.
  std::vector<char> buf(16384);
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so both
  // are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr) {
    return pw.pw_dir;
  }
  return {};
}

ThreadList Threads([[maybe_unused]] size_t most) {
  ThreadList list;
#if defined(__linux__)
  const Sys<std::vector<std::string>> ids = DirNames("/proc/self/task");
  for (const std::string& id : ids.value) {
    // The total is counted before the cap is tested: ten threads with most 3 give total 10 and
    // three entries.
    ++list.total;
    if (list.listed.size() == most) continue;
    const std::string base = "/proc/self/task/" + id;
    // The state is the field after the parenthesised name of the stat line.
    const std::string stat = FirstLine(base + "/stat");
    // The last parenthesis is sought because a thread's name may hold some itself: in "12 (a) b) S
    // 1" the name is "a) b", and the state S stands two places after the last one. An empty stat
    // line, as of a thread that has ended, gives "?".
    const size_t close = stat.rfind(')');
    list.listed.push_back(
        {id, FirstLine(base + "/comm"),
         close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?"});
  }
#endif
  return list;
}

}  // namespace mesh::sys
