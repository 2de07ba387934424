// Byte writers of the logger: the standard streams, writer sets and writer-closers.
//
// A Sink takes whole log lines. The structured logger writes each line in one Write to a Writers
// set, which hands it to every member in order; its writer thread hands a batch of lines in one
// WriteEach, which gives each line the result its own Write would have had, in as few system calls
// as the sink can.
//
// Thread-safe: FdSink and WriterCloser may be written from any task. A Writers set is filled
// (Append) before it is shared and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"

namespace mesh::log {

// What one write gives: the bytes taken and the failure, if any.
struct Written {
  int64_t n = 0;
  cause::Error err;
  bool reported = false;  // err is on standard output already (by a Writers set inside)
};

// A byte writer with an optional closer.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes bytes whole, or reports why not.
  virtual Written Write(std::string_view bytes) = 0;
  // Releases what the sink holds; success when there is nothing to release.
  virtual cause::Error Close() { return {}; }
  // Writes each of lines in order as Write would, and gives each one's result in results.
  // REQUIRES: results.size() == lines.size().
  virtual void WriteEach(std::span<const std::string_view> lines, std::span<Written> results);
};

// Writes lines to fd in one go (writev) and gives the results of the lines it
// settled: every line when the write succeeds, else the lines before the failure and the line it hit
// (with the failure). Returns how many lines were settled. name is the file's name for the error.
size_t WriteTogether(int fd, std::string_view name, std::span<const std::string_view> lines,
                     std::span<Written> results);

// A descriptor the process keeps open for its whole life; Close does nothing.
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Written Write(std::string_view bytes) override;
  // One write for all the lines; after a failure, one write a line.
  void WriteEach(std::span<const std::string_view> lines, std::span<Written> results) override;

 private:
  const int fd_;
  const std::string name_;
};

// The process's standard output and standard error.
std::shared_ptr<Sink> Stdout();
std::shared_ptr<Sink> Stderr();

// A writer whose Close goes to a separate closer (none: Close succeeds).
class WriterCloser final : public Sink {
 public:
  WriterCloser(std::shared_ptr<Sink> writer, std::shared_ptr<Sink> closer)
      : writer_(std::move(writer)), closer_(std::move(closer)) {}
  Written Write(std::string_view bytes) override { return writer_->Write(bytes); }
  cause::Error Close() override { return closer_ ? closer_->Close() : cause::Error(); }
  void WriteEach(std::span<const std::string_view> lines, std::span<Written> results) override {
    writer_->WriteEach(lines, results);
  }

 private:
  const std::shared_ptr<Sink> writer_;
  const std::shared_ptr<Sink> closer_;
};

// An ordered set of writers. A write goes to each in order, and the result is the last member's.
// A member's failure goes to out (standard output) as a line of its own: "log: " and the failure's
// text, which names the file and the reason. A member that keeps failing the same way is reported
// once, until it writes again, which is said in one more line. With no members the bytes go to
// out.
//
// Thread-safe: what each member last reported is guarded by mu_, which is never held while a
// member writes.
class Writers final : public Sink {
 public:
  explicit Writers(std::shared_ptr<Sink> out = Stdout()) : out_(std::move(out)) {}
  // REQUIRES: the set is not yet shared with other tasks.
  void Append(std::shared_ptr<Sink> writer) {
    writers_.push_back(std::move(writer));
    failing_.emplace_back();
  }
  Written Write(std::string_view bytes) override;
  // The lines go to each member in turn; the failure texts of a member follow its lines.
  void WriteEach(std::span<const std::string_view> lines, std::span<Written> results) override;
  // Closes every member in order; their failures are ignored.
  cause::Error Close() override;

 private:
  // Reports the outcome of member i's write: its failure, or its first success after one.
  void Report(size_t i, Written& w);

  // Constant once shared.
  const std::shared_ptr<Sink> out_;
  std::vector<std::shared_ptr<Sink>> writers_;
  std::mutex mu_;
  // Guarded by mu_: the failure text each member last reported; empty while it writes.
  std::vector<std::string> failing_;
};

}  // namespace mesh::log
