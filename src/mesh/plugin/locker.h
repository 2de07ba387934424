// An advisory lock on a file, held through one descriptor that stays open while the lock is held.
//
// The lock is flock(2)'s: it belongs to the open file description, so it is held for as long as
// the descriptor stays open and ends with the process, whatever way the process ends. Another
// descriptor of the same file (in this process or another) is refused while the lock is held.
//
// Thread-safe: one mutex guards the descriptor; any task may call any operation.
#pragma once

#include <mutex>
#include <string>

#include "mesh/cause/error.h"

namespace mesh::plugin {

class Locker {
 public:
  // A lock on the file at path; nothing is opened before the first try.
  explicit Locker(std::string path);
  // Releases the lock (closing the descriptor) when it is held.
  ~Locker();
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // Tries an exclusive lock without waiting: true when it is held now (also when it already
  // was), false when another holder has it. Opening the file (which must exist) or any other
  // failure is an error. A lock is taken on the file that is at the path once it is held: one
  // taken on a file that was meanwhile removed or replaced there is dropped and the try repeated.
  cause::Result<bool> TryLock();
  // The same for a shared lock, which other shared holders may hold at once.
  cause::Result<bool> TryRLock();
  // Releases the lock and closes the descriptor; no error when nothing is held.
  cause::Error Unlock();

  const std::string& Path() const { return path_; }

 private:
  cause::Result<bool> Try(int operation);

  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_: open while a lock is held
};

}  // namespace mesh::plugin
