// The interface of the process's two loggers: the plain logger and the structured logger.
//
// The plain logger (plain.h) writes one fixed-format text line per call to standard output and
// serves the structured logger for its own messages; the structured logger (zero.h) is the one
// every component reaches through the functions of log.h. Both are also byte writers: Writer()
// gives the logger itself.
//
// Thread-safe: every operation may be called from any task.
#pragma once

#include <span>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/cause/format.h"
#include "mesh/log/log.h"
#include "mesh/log/sink.h"
#include "mesh/macro/context.h"

namespace mesh::log {

class Logger : public Sink {
 public:
  // Reports err's text (nothing for no error).
  virtual void Catch(const cause::Error& err, cause::Where where) = 0;
  // Sets the level: the mask of the plain logger, the minimum level of the structured one.
  virtual void Level(log::Level level) = 0;
  virtual std::string_view Name() const = 0;
  // Reports err's text, then the plain logger throws it to the caller as a std::runtime_error and
  // the structured logger ends the process with status 1.
  [[noreturn]] virtual void Panic(const cause::Error& err, cause::Where where) = 0;
  // Writes one line at level; ctx may be null (no identifiers).
  virtual void Print(const macro::ContextPtr& ctx, log::Level level, const cause::Fmt& fmt,
                     std::span<const cause::Arg> args) = 0;
  // The logger as a byte writer.
  Sink& Writer() { return *this; }

  template <class... A>
  void Debug(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
    Emit(ctx, log::Level::kDebug, fmt, args...);
  }
  template <class... A>
  void Debug0(cause::Fmt fmt, const A&... args) {
    Emit(nullptr, log::Level::kDebug, fmt, args...);
  }
  template <class... A>
  void Error(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
    Emit(ctx, log::Level::kError, fmt, args...);
  }
  template <class... A>
  void Error0(cause::Fmt fmt, const A&... args) {
    Emit(nullptr, log::Level::kError, fmt, args...);
  }
  template <class... A>
  void Fatal(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
    Emit(ctx, log::Level::kFatal, fmt, args...);
  }
  template <class... A>
  void Fatal0(cause::Fmt fmt, const A&... args) {
    Emit(nullptr, log::Level::kFatal, fmt, args...);
  }
  template <class... A>
  void Info(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
    Emit(ctx, log::Level::kInfo, fmt, args...);
  }
  template <class... A>
  void Info0(cause::Fmt fmt, const A&... args) {
    Emit(nullptr, log::Level::kInfo, fmt, args...);
  }
  template <class... A>
  void Stack(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
    Emit(ctx, log::Level::kStack, fmt, args...);
  }
  template <class... A>
  void Stack0(cause::Fmt fmt, const A&... args) {
    Emit(nullptr, log::Level::kStack, fmt, args...);
  }
  template <class... A>
  void Warn(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
    Emit(ctx, log::Level::kWarn, fmt, args...);
  }
  template <class... A>
  void Warn0(cause::Fmt fmt, const A&... args) {
    Emit(nullptr, log::Level::kWarn, fmt, args...);
  }

 private:
  template <class... A>
  void Emit(const macro::ContextPtr& ctx, log::Level level, const cause::Fmt& fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      Print(ctx, level, fmt, {});
    } else {
      const cause::Arg list[] = {internal::ToArg(args)...};
      Print(ctx, level, fmt, list);
    }
  }
};

// The structured logger that the functions of log.h use (created on first use, never destroyed).
Logger& Mog();

}  // namespace mesh::log
