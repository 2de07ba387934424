// The daemon and the redirect of standard error.
#include "mesh/sidecar/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "mesh/log/log.h"
#include "mesh/log/shutdown.h"
#include "mesh/macro/env.h"
#include "mesh/plugin/locker.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"
#include "mesh/tool/util.h"

namespace mesh::sidecar {
namespace {

// A PID file longer than this holds no process identifier (the longest, INT_MAX, has 10 digits;
// leading zeros are let through up to this length).
constexpr size_t kMaxPIDText = 32;

// The PID file made when missing, then its recorded identifier (from at most kMaxPIDText + 1 bytes).
cause::Result<int64_t> tryLockEvenIfAbsent(const std::string& path) {
  if (cause::Error err = tool::MakeDir(sys::DirPath(path))) return {-1, err};
  if (cause::Error err = tool::MakeFile(path)) return {-1, err};
  auto text = sys::ReadFile(path, kMaxPIDText + 1);
  if (text.err) return {-1, cause::ErrorOf(text.err)};
  return ParsePID(text.value);
}

// Replaces the file's content with the identifier, in decimal without a line end.
cause::Error WriteText(const std::string& path, const std::string& text) {
  if (cause::Error err = sys::WriteFile(path, text, 0644)) return cause::ErrorOf(err);
  return {};
}

void writePID(const macro::ContextPtr& ctx, const Daemon& daemon, int64_t previous, int64_t own) {
  if (isProcessLive(previous)) log::Warn(ctx, "%s already boot with pid %d. ", daemon.Name, previous);
  if (cause::Error err = WriteText(daemon.PIDFd, std::to_string(own))) log::Error(ctx, "%s", err.Text());
}

}  // namespace

cause::Result<int64_t> ParsePID(std::string_view content) {
  if (content.empty()) return {-1, {}};
  int64_t pid = 0;
  // A leading digit leaves no room for a sign; no process identifier is beyond INT_MAX.
  if (content.size() > kMaxPIDText || content[0] < '0' || content[0] > '9' ||
      !macro::ParseInt64(content, &pid) || pid > INT_MAX) {
    return {-1, cause::Errorf("parsing %q: invalid process identifier", content.substr(0, kMaxPIDText))};
  }
  return {pid, {}};
}

bool isProcessLive(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

cause::Error Daemon::Run(const macro::ContextPtr& ctx) {
  auto [previous, err] = tryLockEvenIfAbsent(PIDFd);
  if (err) return err;
  auto locker = std::make_shared<plugin::Locker>(PIDFd);
  auto locked = locker->TryLock();
  if (locked.err) return locked.err;
  if (!locked.value) {
    // Whoever holds the lock runs, whatever the file says: its content may not be written yet
    // (an empty file reads -1), or its process may have left a child holding the descriptor.
    log::Warn(ctx, "%s cant lock %s, already boot with pid %d. ", Name, PIDFd, previous);
    return {};
  }
  // The file is removed while the lock is still held, and only then is the lock released: with
  // the lock released first, a new instance could lock the old file in the gap, the removal
  // would take that file from under it, and a third instance would start on a fresh file.
  log::AddProcessShutdownHook([ctx, locker, path = PIDFd]() -> cause::Error {
    if (const int err = sys::Remove(path)) log::Error(ctx, "%s", sys::SysError("remove", path, err).Text());
    if (cause::Error err = locker->Unlock()) log::Error(ctx, "%s", err.Text());
    return {};
  });
  const int64_t own = ::getpid();
  writePID(ctx, *this, previous, own);
  for (const auto& hook : Hooks) {
    if (cause::Error err = hook->Start(ctx, Runtime)) return err;
  }
  log::Info(ctx, "%s has been started with %d. ", Name, own);
  if (Waiter) {
    Waiter->Wait(ctx, Runtime);
    waited_ = true;
  }
  return {};
}

void RedirectStderrFile(const macro::ContextPtr& ctx, const std::string& path) {
  if (cause::Error err = tool::MakeDir(sys::DirPath(path))) {
    log::Error(ctx, "%s", err.Text());
    return;
  }
  auto [opened, err] = sys::OpenFile(path, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (err) {
    log::Error(ctx, "Redirect stderr with error, %s", err.Text());
    return;
  }
  const int fd = opened;
  std::fflush(stderr);
  if (sys::Retried([&] { return ::dup2(fd, STDERR_FILENO); }) < 0) {
    log::Error(ctx, "Redirect stderr with error, %s", sys::SysError("dup2", path, errno).Text());
    (void)sys::Close(fd);
    return;
  }
  // The descriptor stays open with the process (stderrFd): standard error refers to its file.
}

}  // namespace mesh::sidecar
