// Byte writers of the logger: the standard streams, writer sets and writer-closers.
//
// A Sink takes whole log lines. The structured logger writes each line in one Write to a Writers
// set, which hands it to every member in order.
//
// Thread-safe: FdSink and WriterCloser may be written from any task. A Writers set is filled
// (Append) before it is shared and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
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
};

// A descriptor the process keeps open for its whole life; Close does nothing.
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Written Write(std::string_view bytes) override;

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
  // Closes every member in order; their failures are ignored.
  cause::Error Close() override;

 private:
  const std::shared_ptr<Sink> out_;
  std::vector<std::shared_ptr<Sink>> writers_;
};

}  // namespace mesh::log
