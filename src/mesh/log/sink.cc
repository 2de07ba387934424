// Byte writers of the logger.
#include "mesh/log/sink.h"

#include <unistd.h>

#include "mesh/log/fs.h"

namespace mesh::log {

Written FdSink::Write(std::string_view bytes) {
  if (cause::Error err = WriteFully(fd_, bytes, name_)) return {0, err};
  return {static_cast<int64_t>(bytes.size()), {}};
}

std::shared_ptr<Sink> Stdout() {
  static const auto* out = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout"));
  return *out;
}

std::shared_ptr<Sink> Stderr() {
  static const auto* err = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr"));
  return *err;
}

Written Writers::Write(std::string_view bytes) {
  if (writers_.empty()) return out_->Write(bytes);
  Written last;
  for (const auto& w : writers_) {
    last = w->Write(bytes);
    if (last.err) (void)out_->Write(last.err.Text());
  }
  return last;
}

cause::Error Writers::Close() {
  for (const auto& w : writers_) (void)w->Close();
  return {};
}

}  // namespace mesh::log
