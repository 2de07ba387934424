// Test support for the daemon: a temporary directory, file contents, a probe of the PID file's
// lock from another process, and runtime hooks, waiters and task starters that record what they
// are asked to do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/hook.h"
#include "mesh/didor/runtime.h"
#include "mesh/macro/annotation.h"
#include "mesh/plugin/locker.h"

namespace mesh::sidecar::testing {

// A directory under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sidecar_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Whether another process could take the exclusive lock on path now.
inline bool LockIsFree(const std::string& path) {
  // The child makes only async-signal-safe calls: this process has threads.
  const char* file = path.c_str();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
inline bool Connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The identifier of a process that has ended and been reaped.
inline pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

using mesh::support::FakeHook;
using mesh::support::Journal;

// A runtime that keeps each routine for the test to run, in submission order.
class HeldRuntime final : public didor::Runtime {
 public:
  void Submit(const std::function<void()>& routine) const override {
    std::lock_guard lock(mu_);
    routines_.push_back(routine);
  }
  std::vector<std::function<void()>> Routines() const {
    std::lock_guard lock(mu_);
    return routines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::function<void()>> routines_;
};

}  // namespace mesh::sidecar::testing
