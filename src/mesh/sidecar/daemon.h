// The daemon: the PID lock file, the start of the daemon's hooks and the wait for the interrupt.
//
// `Run` refuses to start while another instance holds the lock on the PID file (the lock is an
// advisory one on a descriptor that stays open for the life of the process). Otherwise it
// registers the removal of that file and then the release of its lock with the logging layer's
// shutdown callbacks, writes its own process identifier into the file (decimal, no line end),
// starts every hook in order, logs that it has started and blocks in its waiter until an
// interrupt has stopped the runtime.
//
// Thread-safe: Run is called once, from the main task; the shutdown callback it registers runs
// in the logging layer's signal task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/didor/runtime.h"
#include "mesh/macro/context.h"

namespace mesh::sidecar {

struct Daemon {
  std::string PIDFd;  // the PID and lock file
  std::string Name;   // the name in the daemon's log lines
  std::vector<std::shared_ptr<didor::RuntimeHook>> Hooks;
  std::shared_ptr<didor::Waiter> Waiter;
  std::shared_ptr<didor::Runtime> Runtime;

  // Locks, records and starts (see the file comment). A failure to make, read or parse the PID
  // file, to try the lock or to start a hook is returned; a refused lock is logged
  // ("%s cant lock %s, already boot with pid %d. ", warning level) and gives success without
  // starting anything. REQUIRES: Runtime is set.
  cause::Error Run(const macro::ContextPtr& ctx);

  // Whether Run has returned from the waiter (the runtime has been stopped after an interrupt).
  bool Waited() const { return waited_; }

 private:
  bool waited_ = false;
};

// Sends standard error into the file at path (created when missing, appended to, mode 0666),
// making its directory first. Every failure is logged ("Redirect stderr with error, %s" for the
// file itself) and standard error stays as it was. The file stays open for the life of the
// process.
void RedirectStderrFile(const macro::ContextPtr& ctx, const std::string& path);

// The process identifier that a PID file's content holds: -1 for an empty content; an error for
// any content that is not a bare decimal number (digits only: a sign, a blank or a line end is an
// error) or whose value is above INT_MAX, the largest process identifier there can be.
cause::Result<int64_t> ParsePID(std::string_view content);

// Whether a process with identifier pid exists and this user may signal it. No identifier at or
// below 0 is ever live (a signal to one of them would reach a process group), nor one beyond the
// range of process identifiers.
bool isProcessLive(int64_t pid);

}  // namespace mesh::sidecar
