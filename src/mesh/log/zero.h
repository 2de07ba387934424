// The structured logger: JSON lines with typed fields, rendered for the console, in a rolling file.
//
// It starts at its first line. Then it reads the mesh name, the log-file setting and the run mode,
// picks the log file from the candidates (the setting, the system log directory of the mesh name,
// "logs" under the home directory), opens the rolling file on it and fixes where lines go: in the
// JSON-log run mode standard output gets the console rendering and the file the JSON lines; else
// both get the console rendering (without colour under NoStdColor). It registers the closing of
// its writers as a shutdown callback. Without a usable candidate it writes "Unexpected log path. "
// to standard error and ends the process with status 2.
//
// A line is one JSON object: "level", "name", "ref", "trace_id", "span_id", the pairs,
// "timestamp" (local time with milliseconds) and "msg" (left out when empty).
//
// The process's logger writes its lines on a writer thread (batch.h): a line costs its caller the
// formatting and a place in the buffer, whose bound is the log-buffer setting; a full buffer makes
// the caller wait. Every way out of the process (a fatal line, Exit, the stop signals, a return from
// main or std::exit) writes the buffered lines first.
//
// What outside text can make of the log is bounded: a text argument of a line past the text limit
// shows its first bytes and how many were cut (a text logged alone, with the format "%s", such as a
// stack, stays whole), and the error lines of one statement past the first few of a repeat span are
// counted instead of written; the first one written after the span says how many were not.
//
// Thread-safe: the start runs once and lines issued meanwhile wait for it; afterwards the writers
// are only read, and the minimum level is atomic; the counts of repeated lines are guarded by a
// mutex of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/log/batch.h"
#include "mesh/log/clock.h"
#include "mesh/log/crash.h"
#include "mesh/log/logger.h"
#include "mesh/log/plain.h"
#include "mesh/log/rolling.h"
#include "mesh/log/shutdown.h"

namespace mesh::log {

// What the structured logger takes from the process. Tests replace parts of it.
struct ZeroEnv {
  std::shared_ptr<Sink> out = Stdout();
  std::shared_ptr<Sink> err = Stderr();
  Clock clock = SystemClock();
  // The plain logger for the start-up messages.
  StdLogger* nop = &Nop();
  // The system log directory; the system candidate is "file://<dir>/<name>/<name>.log?...".
  std::string system_log_dir = "/var/log/qo";
  // The user's home directory (empty when the system reports none).
  std::function<std::string()> home = [] { return DefaultHome(); };
  // Where the closing of the writers is registered.
  std::function<void(ShutdownCallback)> add_shutdown_hook = [](ShutdownCallback cb) {
    AddProcessShutdownHook(std::move(cb));
  };
  // Ends the process (no shutdown callbacks): after a fatal line, and without a usable log file.
  std::function<void(int)> exit = [](int status) { Exit(status); };
  // The bound in bytes of the lines waiting for the writer thread; 0: each line is written on its
  // caller's thread. The process's logger takes the log-buffer setting (LogBufferSetting).
  int64_t buffer = 0;
  // Tests: the writer thread writes nothing by itself, so lines wait for a flush.
  bool hold_writer = false;
  // Runs once the start is over, on the thread of the first line and before that line is written;
  // it may log. The process's logger takes the settings reader's refusals then (macro/env.h).
  std::function<void()> started;
  // The longest text argument of a line, in bytes; 0 cuts none. The process's logger takes the
  // text-limit setting (LogTextLimitSetting).
  int64_t text_limit = 0;
  // The span from an error line that is written in which the error lines of the same statement
  // past the first repeat_lines are counted, not written; 0 writes every one. The process's logger
  // takes the repeat settings (LogRepeatSetting, LogRepeatLinesSetting).
  std::chrono::milliseconds repeat{0};
  int64_t repeat_lines = 1;

  static std::string DefaultHome();
};

// The log-buffer setting: MESH_LOG_BUFFER and its spellings, bytes up to 1 GiB, 1 MiB by default; 0
// turns the writer thread off (each line is written by its caller).
int64_t LogBufferSetting();
// The text-limit setting: MESH_LOG_TEXT_LIMIT and its spellings, bytes up to 1 GiB, 1024 by
// default; 0 cuts no text.
int64_t LogTextLimitSetting();
// The repeat setting: MESH_LOG_REPEAT and its spellings, whole milliseconds up to an hour, 1000 by
// default; 0 writes every repeated line.
std::chrono::milliseconds LogRepeatSetting();
// The lines of one statement written in each repeat span: MESH_LOG_REPEAT_LINES and its
// spellings, 1 to 1000000, 10 by default.
int64_t LogRepeatLinesSetting();

// Structured levels, as numbers: trace -1, debug 0, info 1, warn 2, error 3, fatal 4.
enum class ZLevel : int { kTrace = -1, kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPanic = 5 };

// The structured level of a mask value (any value not in the level table: info).
ZLevel ToZLevel(log::Level level);
// The minimum level that SetLevel gives for a value.
ZLevel MinimumFor(log::Level level);

// The log-file candidates in order: the setting (may be empty), the system one, the home one.
std::vector<std::string> LogCandidates(std::string_view setting, std::string_view name,
                                       std::string_view system_dir, std::string_view home);

// The parts of a candidate URL that count: the file path and the query.
struct LogUrl {
  std::string text;                                         // as given
  std::string path;                                         // decoded
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order
};
// Parses a candidate; false with the parser's error text.
bool ParseLogUrl(std::string_view text, LogUrl* url, std::string* error);
// The rolling-file options of a candidate's query; a bad number is reported on nop at error level
// and gives the default.
RollingOptions ReadLogOptions(const LogUrl& url, StdLogger& nop);
// Prepares the log file: creates its directory (0755, with parents) and the empty file (0666)
// when missing, and opens the file for appending; a failure of either is the error. Other failures
// to examine the directory count as success.
cause::Error MakeLogFile(const std::string& path);

class ZeroLogger final : public Logger {
 public:
  explicit ZeroLogger(ZeroEnv env = {});

  // The error's text at error level, with the logger's own context.
  void Catch(const cause::Error& err, cause::Where where) override;
  // Sets the minimum level (see SetLevel in log.h).
  void Level(log::Level level) override;
  std::string_view Name() const override { return "zero"; }
  // The error's text at fatal level, then the process ends with status 1.
  [[noreturn]] void Panic(const cause::Error& err, cause::Where where) override;
  // The structured line; starts the logger first. A fatal line ends the process with status 1.
  void Print(const macro::ContextPtr& ctx, log::Level level, const cause::Fmt& fmt,
             std::span<const cause::Arg> args) override;
  // Before the start the bytes go to standard output unchanged; afterwards they become the
  // message of a JSON object {"msg": ...} written to the writers with no line break.
  Written Write(std::string_view bytes) override;
  // Writes the buffered lines, then closes the writers (nothing before the start).
  cause::Error Close() override;

  // On return every line issued before the call has been written.
  void Flush();
  // Flush, and write every later line on its caller's thread: the process is ending.
  void FlushForExit();
  // The writer thread's buffer; null before the start or when lines are written by their callers.
  BatchWriter* Batches();

  // What the start chose (tests): the log file's options, and whether the JSON-log mode is on.
  std::optional<RollingOptions> FileOptionsForTest();
  bool JsonModeForTest();

 private:
  void Start();
  std::string LevelText(ZLevel level) const;
  // Whether an error line of the statement at where is to be written now; when it is, skipped
  // gives the lines of that statement that were not written since the last one that was.
  bool WriteDue(const cause::Where& where, uint64_t* skipped);

  const ZeroEnv env_;
  std::once_flag once_;
  std::atomic<bool> started_{false};
  std::atomic<int> min_level_{static_cast<int>(ZLevel::kInfo)};
  // Fixed by the start, read only afterwards.
  std::shared_ptr<Writers> writers_;
  std::shared_ptr<RollingFile> file_;
  std::shared_ptr<BatchWriter> batches_;  // after writers_: stopped before they go
  std::string name_;
  bool json_ = false;

  // The error lines of each statement: when the last one was written, and how many were not since.
  struct Repeat {
    TimePoint since{};     // the start of the span
    int64_t written = 0;   // lines written in the span
    uint64_t skipped = 0;  // lines not written since the last that was
  };
  std::mutex repeat_mu_;
  // Guarded by repeat_mu_; a statement's position is its key, so the map is bounded by the code.
  std::map<std::pair<const char*, unsigned>, Repeat> repeats_;
};

// Replaces the environment of the process's structured logger (tests in a child process).
// REQUIRES: nothing has used Mog() yet.
void SetProcessLoggerEnvForTest(ZeroEnv env);

}  // namespace mesh::log
