// The console rendering of structured log lines.
//
// The renderer reads each JSON object written to it and writes one human-readable line: the time,
// the level and the message, then every other member as key=value in key order ("error" first),
// then a line feed. With colour, levels, keys and error values carry ANSI colours.
//
// The line is read in place: a key or text that needs no decoding is used as a view of the line,
// and the rendering is appended to the output as it goes.
//
// Thread-safe: Write shares no state; WriteEach renders one batch at a time into buffers that the
// renderer keeps from batch to batch for their room. Those are the renderer's own, not the calling
// thread's: the last batch of the process is written on its way out, after the exiting thread's
// own objects are gone. Writes go to the inner sink, which must be thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mesh/log/sink.h"

namespace mesh::log {

class ConsoleRenderer final : public Sink {
 public:
  ConsoleRenderer(std::shared_ptr<Sink> out, bool no_color);
  ~ConsoleRenderer() override;
  // Renders one JSON object to the inner sink; reports all of bytes written when that succeeds.
  Written Write(std::string_view bytes) override;
  // Renders every line, then writes the renderings to the inner sink in one WriteEach.
  void WriteEach(std::span<const std::string_view> lines, std::span<Written> results) override;

  // The console line of one JSON object; false (and why in *reason) when bytes is not one.
  static bool Render(std::string_view bytes, bool no_color, std::string* line, std::string* reason);

 private:
  struct RenderBuffers;

  const std::shared_ptr<Sink> out_;
  const bool no_color_;
  std::mutex mu_;
  const std::unique_ptr<RenderBuffers> buffers_;  // under mu_
};

// The level text of the line form of the JSON-log mode for a structured level number (trace -1,
// debug 0, info 1, warn 2, error 3, fatal 4, panic 5, no level 6, disabled 7).
std::string FormatZLevel(int level);

}  // namespace mesh::log
