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

// An ordered set of writers. A write goes to each in order; a member's failure text goes to out
// (standard output) with no line break, and the result is the last member's. With no members the
// bytes go to out.
class Writers final : public Sink {
 public:
  explicit Writers(std::shared_ptr<Sink> out = Stdout()) : out_(std::move(out)) {}
  // REQUIRES: the set is not yet shared with other tasks.
  void Append(std::shared_ptr<Sink> writer) { writers_.push_back(std::move(writer)); }
  Written Write(std::string_view bytes) override;
  // The lines go to each member in turn; the failure texts of a member follow its lines.
  void WriteEach(std::span<const std::string_view> lines, std::span<Written> results) override;
  // Closes every member in order; their failures are ignored.
  cause::Error Close() override;

 private:
  const std::shared_ptr<Sink> out_;
  std::vector<std::shared_ptr<Sink>> writers_;
};

}  // namespace mesh::log
