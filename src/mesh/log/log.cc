// The process-wide logger: the functions every component logs through, and the start of the layer.
#include "mesh/log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>

#include "mesh/log/logger.h"
#include "mesh/log/zero.h"
#include "mesh/macro/any.h"
#include "mesh/macro/env.h"
#include "mesh/macro/map_any.h"
#include "mesh/macro/type.h"

namespace mesh::log {
namespace {

// A setting's text that its reader could not use: one warn line, when it is first read (or at
// the logger's start, for the settings read before it).
void ReportRefusal(const macro::Refusal& r) {
  Warn0("Setting %s=%q is not %s: using %s", r.key, r.given, r.wanted, r.used);
}

ZeroEnv*& PendingEnv() {
  static ZeroEnv* env = nullptr;
  return env;
}

// The process's structured logger once Mog has made it, for the ways out of the process.
std::atomic<ZeroLogger*> process_zero{nullptr};

// Writes the buffered lines before the process ends: Exit, a return from main, std::exit.
void FlushForExit() {
  if (ZeroLogger* z = process_zero.load(std::memory_order_acquire)) z->FlushForExit();
}

// A forked child has no writer thread: it writes its own lines on their callers' threads. The
// buffer is held across the fork, so that the child finds it whole.
BatchWriter* forking = nullptr;
void PrepareFork() {
  ZeroLogger* z = process_zero.load(std::memory_order_acquire);
  forking = z ? z->Batches() : nullptr;
  if (forking) forking->PrepareFork();
}
void ParentAfterFork() {
  if (forking) forking->ParentAfterFork();
}
void ChildAfterFork() {
  if (forking) forking->ChildAfterFork();
}

// std::clog into the structured logger's writer, one line at a time.
class ClogBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    pending_.append(s, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      (void)Mog().Writer().Write(std::string_view(pending_).substr(0, nl + 1));
      pending_.erase(0, nl + 1);
    }
    return n;
  }
  int sync() override {
    std::lock_guard l(mu_);
    if (!pending_.empty()) {
      (void)Mog().Writer().Write(pending_);
      pending_.clear();
    }
    return 0;
  }

 private:
  std::mutex mu_;
  std::string pending_;
};

// The field value of one entry of a context's "vars".
Pair::ValueType PairValue(const macro::Any& value) {
  if (!value.type() || !value.HasValue()) return nullptr;
  const void* p = value.Ptr();
  switch (value.type()->kind) {
    case macro::Kind::kAny:
      return PairValue(*static_cast<const macro::Any*>(p));
    case macro::Kind::kBool:
      return *static_cast<const bool*>(p);
    case macro::Kind::kInt8:
      return int64_t{*static_cast<const int8_t*>(p)};
    case macro::Kind::kInt16:
      return int64_t{*static_cast<const int16_t*>(p)};
    case macro::Kind::kInt32:
      return int64_t{*static_cast<const int32_t*>(p)};
    case macro::Kind::kInt64:
      return *static_cast<const int64_t*>(p);
    case macro::Kind::kUint8:
      return uint64_t{*static_cast<const uint8_t*>(p)};
    case macro::Kind::kUint16:
      return uint64_t{*static_cast<const uint16_t*>(p)};
    case macro::Kind::kUint32:
      return uint64_t{*static_cast<const uint32_t*>(p)};
    case macro::Kind::kUint64:
      return *static_cast<const uint64_t*>(p);
    case macro::Kind::kFloat32:
      return double{*static_cast<const float*>(p)};
    case macro::Kind::kFloat64:
      return *static_cast<const double*>(p);
    case macro::Kind::kString:
      return *static_cast<const std::string*>(p);
    default: {
      std::string text;
      macro::FormatValue(text, value);
      return text;
    }
  }
}

}  // namespace

std::string_view String(Level level) {
  switch (level) {
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warn";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kStack:
      return "stack";
    default:
      return "all";
  }
}

void FormatValue(std::string& out, Level level) { out += String(level); }

void internal::WritePair(std::string& out, const void* pair) {
  // Only reached when a Pair is formatted as an argument (Split0 takes them out first).
  out += static_cast<const Pair*>(pair)->Key;
}

Fields Split0(const macro::ContextPtr& ctx, std::span<const cause::Arg> args) {
  Fields fields;
  Split0Into(fields, ctx, args);
  return fields;
}

void Split0Into(Fields& fields, const macro::ContextPtr& ctx, std::span<const cause::Arg> args) {
  fields.args.clear();
  fields.pairs.clear();
  fields.vars.clear();
  fields.args.reserve(args.size());
  for (const cause::Arg& a : args) {
    if (a.kind == cause::Arg::Kind::kOther && a.writer == &internal::WritePair) {
      fields.pairs.push_back(static_cast<const Pair*>(a.p));
    } else {
      fields.args.push_back(a);
    }
  }
  if (!ctx) return;
  // Never destroyed: threads of the process may still log while static objects go at exit.
  static const macro::Any& kVars = *new macro::Any(macro::Any::Of(std::string("vars")));
  const macro::Any vars = ctx->Value(kVars);
  const std::map<std::string, macro::Any>* map = vars.As<std::map<std::string, macro::Any>>();
  if (map == nullptr) map = vars.As<macro::MapAny>();
  if (map == nullptr) return;
  fields.vars.reserve(map->size());
  for (const auto& [key, value] : *map) fields.vars.push_back(Pair{key, PairValue(value)});
  for (const Pair& p : fields.vars) fields.pairs.push_back(&p);
}

Logger& Mog() {
  static Logger* mog = [] {
    ZeroEnv env;
    if (ZeroEnv* pending = PendingEnv()) {
      env = std::move(*pending);
    } else {
      env.buffer = LogBufferSetting();
      env.text_limit = LogTextLimitSetting();
      env.repeat = LogRepeatSetting();
      env.repeat_lines = LogRepeatLinesSetting();
    }
    if (!env.started) env.started = [] { macro::ReportRefusalsTo(&ReportRefusal); };
    auto* z = new ZeroLogger(std::move(env));
    process_zero.store(z, std::memory_order_release);
    std::atexit(FlushForExit);
    pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
    return z;
  }();
  return *mog;
}

void SetProcessLoggerEnvForTest(ZeroEnv env) { PendingEnv() = new ZeroEnv(std::move(env)); }

void Print(const macro::ContextPtr& ctx, Level level, const cause::Fmt& fmt,
           std::span<const cause::Arg> args) {
  Mog().Print(ctx, level, fmt, args);
}

void Catch(const cause::Error& err, cause::Where where) { Mog().Catch(err, where); }

void SetLevel(Level level) { Mog().Level(level); }

void Flush() {
  if (ZeroLogger* z = process_zero.load(std::memory_order_acquire)) z->Flush();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)Mog();
    std::clog.rdbuf(new ClogBuffer());  // never freed: std::clog may be used until the end
  });
}

[[noreturn]] void Exit(int status) {
  FlushForExit();
  ::_exit(status);
}

cause::Error internal::Recover(const macro::ContextPtr& ctx, const cause::Where& where) {
  std::string reason = AbortReason();
  cause::Error err = cause::Errorf(cause::Fmt("%v", where), reason);
  std::string text = err.Text();
  std::string stack = StackTrace();
  Print(ctx, Level::kError, cause::Fmt("%s", where), std::array{cause::MakeArg(text)});
  Print(ctx, Level::kError, cause::Fmt("%s", where), std::array{cause::MakeArg(stack)});
  return err;
}

}  // namespace mesh::log
