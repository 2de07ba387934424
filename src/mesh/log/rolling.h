// The rolling log file: one file that is renamed aside when it grows past its rotation size.
//
// A rotated file is named after the log file, the rotation time in UTC and the extension
// ("mesh-2024-05-01T08-30-00.000.log"), and is compressed to ".gz" when asked. Rotated files beyond
// the kept number or older than the kept days are deleted. Compression and deletion run on a
// background cleaner, so a write never waits for them; a rotated file that was left uncompressed
// (the process ended first) is compressed at the next rotation.
//
// Thread-safe: writes, rotation and Close are serialised by one lock; the cleaner works on rotated
// files only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "mesh/log/clock.h"
#include "mesh/log/sink.h"

namespace mesh::log {

struct RollingOptions {
  std::string filename;
  int64_t max_size_mb = 100;  // rotation size in megabytes; 0 (or less) means 100
  int64_t max_backups = 0;    // rotated files kept; 0 (or less) keeps all
  int64_t max_age_days = 0;   // days a rotated file stays; 0 (or less) keeps them for ever
  bool compress = false;      // gzip rotated files
  bool operator==(const RollingOptions&) const = default;
};

class RollingFile final : public Sink {
 public:
  explicit RollingFile(RollingOptions options, Clock clock = SystemClock());
  // Stops the cleaner (after the work it has in hand) and closes the file.
  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Appends bytes, rotating first when they would take the file past the rotation size. A write
  // larger than the rotation size fails. Opens the file when it is not open.
  Written Write(std::string_view bytes) override;
  // The same for each line, rotating at the same lines; the lines between two rotations go in one
  // write.
  void WriteEach(std::span<const std::string_view> lines, std::span<Written> results) override;
  // Closes the file; a later write opens it again.
  cause::Error Close() override;

  const RollingOptions& options() const { return options_; }
  // The rotation size in bytes.
  int64_t MaxBytes() const { return max_bytes_; }
  // Blocks until the cleaner has handled every rotation so far.
  void WaitForCleanerForTest();

 private:
  Written WriteLocked(std::string_view bytes);
  cause::Error OpenLocked(size_t write_len);
  cause::Error RotateLocked();
  void CloseLocked();
  std::string BackupName(TimePoint t) const;
  void Clean();
  void RunCleaner();

  // Constant after construction.
  const RollingOptions options_;
  const Clock clock_;
  const int64_t max_bytes_;
  std::string dir_;
  std::string prefix_;  // base name without extension, then "-"
  std::string ext_;

  // State protected by mu_.
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;

  // The cleaner, protected by clean_mu_.
  std::mutex clean_mu_;
  std::condition_variable clean_cv_;
  uint64_t clean_requested_ = 0;
  uint64_t clean_done_ = 0;
  bool stopping_ = false;
  std::thread cleaner_;
};

// Gzips src into dst (created with mode), then removes src. On failure dst is removed.
cause::Error GzipFile(const std::string& src, const std::string& dst, unsigned mode);

}  // namespace mesh::log
