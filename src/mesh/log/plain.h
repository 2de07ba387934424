// The plain logger: one fixed-format text line per call on standard output.
//
// A line reads "[mesh] <local time> [<level>] <trace id>#<span id> <message> <position>". Only
// lines whose level bits are all set in the logger's mask are written; key/value pairs are
// dropped. The process instance `Nop()` has mask 15 (fatal, error, warn and info); the structured
// logger reports its own start-up through it.
//
// Thread-safe: the mask is atomic; each line is one write.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/log/clock.h"
#include "mesh/log/logger.h"

namespace mesh::log {

// The plain line form.
class Stringify {
 public:
  // "[mesh] %s [%s] %s#%s %s %s": the time (YYYY-MM-DD hh:mm:ss, local), the level name, the
  // trace id, the span id, the message and the position.
  std::string Format(const macro::ContextPtr& ctx, TimePoint t, log::Level level, std::string_view msg,
                     std::string_view position) const;
  // Format followed by a line feed.
  std::string Formatln(const macro::ContextPtr& ctx, TimePoint t, log::Level level, std::string_view msg,
                       std::string_view position) const;
};

class StdLogger final : public Logger {
 public:
  StdLogger(log::Level mask, std::shared_ptr<Sink> out = Stdout(), Clock clock = SystemClock())
      : mask_(static_cast<int64_t>(mask)), out_(std::move(out)), clock_(std::move(clock)) {}

  // The error's text at level all (not written under mask 15).
  void Catch(const cause::Error& err, cause::Where where) override;
  // Replaces the mask.
  void Level(log::Level level) override {
    mask_.store(static_cast<int64_t>(level), std::memory_order_relaxed);
  }
  std::string_view Name() const override { return "std"; }
  // The error's text at level all, then throws it as a std::runtime_error.
  [[noreturn]] void Panic(const cause::Error& err, cause::Where where) override;
  // A fatal line is written like any other; the process goes on.
  void Print(const macro::ContextPtr& ctx, log::Level level, const cause::Fmt& fmt,
             std::span<const cause::Arg> args) override;
  // Puts bytes on standard output unchanged.
  Written Write(std::string_view bytes) override;

 private:
  std::atomic<int64_t> mask_;
  const std::shared_ptr<Sink> out_;
  const Clock clock_;
};

// The process's plain logger, mask 15 (created on first use, never destroyed).
StdLogger& Nop();

}  // namespace mesh::log
