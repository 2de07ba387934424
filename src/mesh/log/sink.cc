// Byte writers of the logger.
#include "mesh/log/sink.h"

#include <unistd.h>

#include "mesh/sys/file.h"

namespace mesh::log {

void Sink::WriteEach(std::span<const std::string_view> lines, std::span<Written> results) {
  for (size_t i = 0; i < lines.size(); ++i) results[i] = Write(lines[i]);
}

size_t WriteTogether(int fd, std::string_view name, std::span<const std::string_view> lines,
                     std::span<Written> results) {
  size_t written = 0;
  cause::Error err = sys::WriteFully(fd, lines, name, &written);
  if (!err) {
    for (size_t i = 0; i < lines.size(); ++i) results[i] = {static_cast<int64_t>(lines[i].size()), {}};
    return lines.size();
  }
  // The lines wholly written before the failure succeeded; the next one (there is one, since not
  // everything was written) is the line it hit.
  size_t i = 0;
  for (; written >= lines[i].size(); ++i) {
    written -= lines[i].size();
    results[i] = {static_cast<int64_t>(lines[i].size()), {}};
  }
  results[i] = {0, err};
  return i + 1;
}

Written FdSink::Write(std::string_view bytes) {
  if (cause::Error err = sys::WriteFully(fd_, bytes, name_)) return {0, err};
  return {static_cast<int64_t>(bytes.size()), {}};
}

void FdSink::WriteEach(std::span<const std::string_view> lines, std::span<Written> results) {
  // After a failure each later line is tried on its own, as its own write would have been.
  for (size_t i = WriteTogether(fd_, name_, lines, results); i < lines.size(); ++i)
    results[i] = Write(lines[i]);
}

std::shared_ptr<Sink> Stdout() {
  static const auto* out = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout"));
  return *out;
}

std::shared_ptr<Sink> Stderr() {
  static const auto* err = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr"));
  return *err;
}

void Writers::Report(size_t i, Written& w) {
  if (w.reported) return;  // by a set inside the member
  std::string line;
  {
    std::lock_guard lock(mu_);
    std::string& failing = failing_[i];
    if (w.err) {
      std::string text = w.err.Text();
      if (text != failing) line = "log: " + text + "\n";
      failing = std::move(text);
    } else if (!failing.empty()) {
      line = "log: writes again after: " + failing + "\n";
      failing.clear();
    }
  }
  w.reported = static_cast<bool>(w.err);
  if (!line.empty()) (void)out_->Write(line);
}

Written Writers::Write(std::string_view bytes) {
  if (writers_.empty()) return out_->Write(bytes);
  Written last;
  for (size_t i = 0; i < writers_.size(); ++i) {
    last = writers_[i]->Write(bytes);
    Report(i, last);
  }
  return last;
}

void Writers::WriteEach(std::span<const std::string_view> lines, std::span<Written> results) {
  if (writers_.empty()) {
    out_->WriteEach(lines, results);
    return;
  }
  for (size_t i = 0; i < writers_.size(); ++i) {
    writers_[i]->WriteEach(lines, results);
    for (Written& r : results) Report(i, r);
  }
}

cause::Error Writers::Close() {
  for (const auto& w : writers_) (void)w->Close();
  return {};
}

}  // namespace mesh::log
