// The process-wide logger.
//
// Every component logs through these functions. A line carries its level, the time, the mesh name,
// the position of the statement that logged it ("ref") and the trace and span ids of the given
// call context (empty without one). Formats are printf-style (see mesh/cause/format.h); a text that
// is logged unchanged is an argument, never a format. A `Pair` among the arguments (made with `KV`)
// is not consumed by the format: it becomes a field of the structured line.
//
// The logger starts at its first line: it reads the mesh name, the log-file setting and the run
// mode then, and opens the rolling log file (see zero.h). The signal watchers are the process's
// own (see shutdown.h): its entry point starts them, before the logger.
//
// Thread-safe: any task may log at any time; each line reaches its writers in one write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/cause/format.h"
#include "mesh/log/crash.h"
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

// "fatal", "error", "warn", "info", "debug", "stack"; "all" for every other value.
std::string_view String(Level level);
// Every bit of level is set in x.
constexpr bool Is(Level level, int64_t x) {
  return (static_cast<int64_t>(level) & x) == static_cast<int64_t>(level);
}
// %v of a level is its name.
void FormatValue(std::string& out, Level level);

// A JSON text given as a field value, written as it stands.
struct RawJson {
  std::string text;
};

// A key/value field of a structured line.
struct Pair {
  using ValueType = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, RawJson>;
  std::string Key;
  ValueType Value;
};

// One Pair. Texts and numbers are written as JSON values, an error as its text (null for none),
// a RawJson as it stands, any other value as the text of its %v form.
template <class T>
Pair KV(std::string_view key, const T& value) {
  using D = std::decay_t<T>;
  Pair p{std::string(key), nullptr};
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
  } else if constexpr (std::is_same_v<D, bool>) {
    p.Value = value;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    p.Value = static_cast<int64_t>(value);
  } else if constexpr (std::is_integral_v<D>) {
    p.Value = static_cast<uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    p.Value = static_cast<double>(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    p.Value = std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<D, cause::Error>) {
    if (value) p.Value = value.Text();
  } else if constexpr (std::is_same_v<D, RawJson>) {
    p.Value = value;
  } else {
    p.Value = cause::Sprintf("%v", value);
  }
  return p;
}

namespace internal {
// The writer of a Pair argument; its address marks an argument as a Pair.
void WritePair(std::string& out, const void* pair);

template <class T>
cause::Arg ToArg(const T& v) {
  return cause::MakeArg(v);
}
inline cause::Arg ToArg(const Pair& p) {
  cause::Arg a;
  a.kind = cause::Arg::Kind::kOther;
  a.type = "log.Pair";
  a.p = &p;
  a.writer = &WritePair;
  return a;
}
}  // namespace internal

// The arguments of a line, split into format arguments and fields. Moves, never copies: pairs
// may point into vars.
struct Fields {
  std::vector<cause::Arg> args;
  std::vector<const Pair*> pairs;
  std::vector<Pair> vars;  // the entries of the context's "vars"

  Fields() = default;
  Fields(Fields&&) = default;
  Fields& operator=(Fields&&) = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
};
// Every Pair argument goes, in order, to the pairs; every other argument to the format arguments.
// Then, when ctx holds a map from text to any value under "vars" (Value of the text key), each
// entry becomes a pair too: texts, booleans and numbers as they are, an absent value as null,
// any other value as its %v text.
Fields Split0(const macro::ContextPtr& ctx, std::span<const cause::Arg> args);
// Split0 into fields, which is emptied first and keeps its room.
void Split0Into(Fields& fields, const macro::ContextPtr& ctx, std::span<const cause::Arg> args);

// Writes one line at level. A fatal line ends the process with status 1 once written.
void Print(const macro::ContextPtr& ctx, Level level, const cause::Fmt& fmt,
           std::span<const cause::Arg> args);

namespace internal {
template <class... A>
void Emit(const macro::ContextPtr& ctx, Level level, const cause::Fmt& fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    Print(ctx, level, fmt, {});
  } else {
    const cause::Arg list[] = {ToArg(args)...};
    Print(ctx, level, fmt, list);
  }
}
}  // namespace internal

template <class... A>
void Info(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kInfo, fmt, args...);
}
template <class... A>
void Warn(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kWarn, fmt, args...);
}
template <class... A>
void Error(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kError, fmt, args...);
}
template <class... A>
void Debug(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kDebug, fmt, args...);
}
// Written at debug level.
template <class... A>
void Stack(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kStack, fmt, args...);
}
// Writes the line, then ends the process with status 1; no shutdown callbacks run.
template <class... A>
[[noreturn]] void Fatal(const macro::ContextPtr& ctx, cause::Fmt fmt, const A&... args) {
  internal::Emit(ctx, Level::kFatal, fmt, args...);
  Exit(1);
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
template <class... A>
void Stack0(cause::Fmt fmt, const A&... args) {
  internal::Emit(nullptr, Level::kStack, fmt, args...);
}
template <class... A>
[[noreturn]] void Fatal0(cause::Fmt fmt, const A&... args) {
  internal::Emit(nullptr, Level::kFatal, fmt, args...);
  Exit(1);
}

// Logs a present error's text unchanged at error level.
void Catch(const cause::Error& err, cause::Where where = cause::Where::current());

// Changes the minimum level: the first of the masks 127, 63, 31, 15, 7, 3, 1 whose bits are all
// set in level picks debug (127, 63, 31), info (15), warn (7), error (3) or fatal (1); none of
// them (an even value) picks info.
void SetLevel(Level level);

// On return every line issued before the call has been written by the process's logger (nothing
// to do before it is made).
void Flush();

// Starts the logging layer: the process logger and the redirect of std::clog into it (each line
// written to std::clog becomes the message of one structured entry once the logger has started;
// before that it goes to standard output unchanged). Runs once.
void Init();

// ---- Guarded runs --------------------------------------------------------------------------

namespace internal {
// Turns the exception being handled into an error (code E0000000500, "%v" of its reason) and logs
// its text and the current stack trace at error level with ctx.
cause::Error Recover(const macro::ContextPtr& ctx, const cause::Where& where);
}  // namespace internal

// Runs fn, which returns a cause::Result<T>, and returns its result; an exception escaping fn is
// logged (its text, then the stack trace, at error level with ctx) and gives T{} with the error.
template <class F>
auto Try1(const macro::ContextPtr& ctx, F&& fn, cause::Where where = cause::Where::current())
    -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    decltype(fn()) r{};
    r.err = internal::Recover(ctx, where);
    return r;
  }
}

// Runs fn, which returns a cause::Error, through Try1 and returns the error.
template <class F>
cause::Error Try0(const macro::ContextPtr& ctx, F&& fn, cause::Where where = cause::Where::current()) {
  return Try1(
             ctx,
             [&]() {
               return cause::Result<bool>{true, std::forward<F>(fn)()};
             },
             where)
      .err;
}

// Runs fn, which returns nothing, through Try0 and returns the error.
template <class F>
cause::Error Try(const macro::ContextPtr& ctx, F&& fn, cause::Where where = cause::Where::current()) {
  return Try0(
      ctx,
      [&]() {
        std::forward<F>(fn)();
        return cause::Error();
      },
      where);
}

}  // namespace mesh::log
