// Helpers of the logger's tests: a capturing sink, a fixed clock, temporary directories and
// child processes whose exit status and output are read back.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mesh/log/clock.h"
#include "mesh/log/sink.h"
#include "mesh/macro/plain_context.h"

namespace mesh::log::testing {

// A context whose trace and span ids are fixed ("T1", "0.1" unless given), for the lines that
// print them.
class Ids final : public macro::ChildContext {
 public:
  explicit Ids(std::string trace = "T1", std::string span = "0.1")
      : macro::ChildContext(nullptr), trace_(std::move(trace)), span_(std::move(span)) {}
  std::string GetSpanId() const override { return span_; }
  int64_t GetTimestamp() const override { return 0; }
  std::string GetTraceId() const override { return trace_; }

 private:
  const std::string trace_;
  const std::string span_;
};

// Keeps every byte written to it.
class CaptureSink final : public Sink {
 public:
  Written Write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    data_.append(bytes);
    return {static_cast<int64_t>(bytes.size()), {}};
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// A sink that always fails with text.
class FailingSink final : public Sink {
 public:
  explicit FailingSink(std::string text) : text_(std::move(text)) {}
  Written Write(std::string_view) override { return {0, cause::Error::Plain(text_)}; }

 private:
  std::string text_;
};

// 2024-05-01 08:30:00.123 UTC, and a clock that tests move.
inline TimePoint May1() {
  return TimePoint(std::chrono::seconds(1714552200)) + std::chrono::milliseconds(123);
}
class ManualClock {
 public:
  explicit ManualClock(TimePoint t = May1()) : now_(std::make_shared<TimePoint>(t)) {}
  Clock AsClock() const {
    auto now = now_;
    return [now] { return *now; };
  }
  void Advance(std::chrono::milliseconds d) { *now_ += d; }

 private:
  std::shared_ptr<TimePoint> now_;
};

// Local time is UTC+8 in these tests ("CST-8" in POSIX form needs no zone database).
inline void UseFixedZone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (getenv("TMPDIR") && *getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "/tmp") + "/mesh-log-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// A sink on a real file (created, appended to), whose descriptor stays open for the test binary.
std::shared_ptr<Sink> FileSink(const std::string& path);
// The (thread, index) pairs of the marks "t=<thread> i=<index>" in text, in order.
std::vector<std::pair<int, int>> Marks(const std::string& text);
void WriteFile(const std::string& path, std::string_view text);
std::vector<std::string> ListDir(const std::string& dir);  // sorted names, without . and ..
bool FileExists(const std::string& path);

struct ChildResult {
  bool exited = false;  // ended by exit (else by a signal, or killed at the deadline)
  int status = -1;      // the exit status
  int signal = 0;       // the signal that ended it
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs body in a forked child with its standard output and error captured. A body that returns
// ends the child with status 99. The child is killed after limit.
ChildResult RunChild(const std::function<void()>& body,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace mesh::log::testing
