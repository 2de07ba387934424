// The process-wide logger.
//
// Every component logs through these functions. A line carries its level, the time, the mesh name,
// the position of the statement that logged it ("ref") and the trace and span ids of the given
// call context (empty without one). Formats are printf-style (see mesh/cause/format.h); a text that
// is logged unchanged is an argument, never a format.
//
// Thread-safe: any task may log at any time.
#pragma once

#include <cstdint>
#include <span>

#include "mesh/cause/error.h"
#include "mesh/cause/format.h"
#include "mesh/macro/context.h"

namespace mesh::log {

// Each level's mask holds the bits of every more severe level.
enum class Level : int64_t {
  kFatal = 1,
  kError = 3,
  kWarn = 7,
  kInfo = 15,
  kDebug = 31,
  kStack = 63,
  kAll = 127,
};

// Writes one line at level. A fatal line ends the process with status 1 once written.
void Print(const macro::Context* ctx, Level level, const cause::Fmt& fmt, std::span<const cause::Arg> args);

namespace internal {
template <class... A>
void Emit(const macro::Context* ctx, Level level, const cause::Fmt& fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    Print(ctx, level, fmt, {});
  } else {
    const cause::Arg list[] = {cause::MakeArg(args)...};
    Print(ctx, level, fmt, list);
  }
}
}  // namespace internal

template <class... A>
void Info(const macro::Context* ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kInfo, fmt, args...);
}
template <class... A>
void Warn(const macro::Context* ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kWarn, fmt, args...);
}
template <class... A>
void Error(const macro::Context* ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kError, fmt, args...);
}
template <class... A>
void Debug(const macro::Context* ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kDebug, fmt, args...);
}
template <class... A>
void Stack(const macro::Context* ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kStack, fmt, args...);
}
template <class... A>
[[noreturn]] void Fatal(const macro::Context* ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kFatal, fmt, args...);
  __builtin_unreachable();
}

// The same, with the logger's own context (no identifiers).
template <class... A>
void Info0(cause::Fmt fmt, const A&... args) {
  internal::Emit(nullptr, Level::kInfo, fmt, args...);
}
template <class... A>
void Warn0(cause::Fmt fmt, const A&... args) {
  internal::Emit(nullptr, Level::kWarn, fmt, args...);
}
template <class... A>
void Error0(cause::Fmt fmt, const A&... args) {
  internal::Emit(nullptr, Level::kError, fmt, args...);
}
template <class... A>
void Debug0(cause::Fmt fmt, const A&... args) {
  internal::Emit(nullptr, Level::kDebug, fmt, args...);
}

// Logs a present error's text unchanged at error level.
void Catch(const cause::Error& err, cause::Where where = cause::Where::current());

// Changes the minimum level.
void SetLevel(Level level);

}  // namespace mesh::log
