// The structured logger.
#include "mesh/log/zero.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>

#include "mesh/dsa/kept.h"
#include "mesh/log/console.h"
#include "mesh/log/json.h"
#include "mesh/macro/env.h"
#include "mesh/sys/file.h"

namespace mesh::log {
namespace {

// Turns a log call into one JSON line and sends it to standard output and a rolling file. The
// first Print runs Start, which takes the first candidate path that parses and can be opened,
// builds the writers and sets started_ last; until then Write goes straight to standard output,
// and Close and Flush do nothing. Print filters by level, limits repeated errors, cuts long texts
// and builds the line in per-thread buffers. The line goes to the batch writer when there is one,
// else to the writers in the calling thread. Queued lines must be flushed before the writers close
// or the process exits.
constexpr std::string_view kOwnOptions = "size=100&backups=120&age=28&compress=1";

// Bytes that a log-file setting may hold but a strict URL may not: percent-encoded before the URL
// is parsed, so that "/var/log/my app/x.log" names that file.
bool NeedsEscape(unsigned char c) {
  // '%' is not in the list, so an escape already present in the setting passes through unchanged.
  return c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
         c == '|' || c == '}' || c >= 0x80;
}

// The number parser's text for a value that is not a signed decimal 64-bit integer.
std::string NumberError(std::string_view value) {
  // One sign is skipped and the rest must be digits: "99999999999999999999" is out of range, while
  // "12x", "+" and the empty text are invalid syntax.
  std::string_view digits = value;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  return cause::Sprintf("strconv.Atoi: parsing %q: %s", value,
                        all_digits ? "value out of range" : "invalid syntax");
}

// The comma comes first, so the line must already hold a member when this is called.
void AppendPair(std::string& line, const Pair& p) {
  line += ',';
  AppendJsonString(line, p.Key);
  line += ':';
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          line += "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          line += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          line += std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          AppendJsonFloat(line, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          AppendJsonString(line, v);
        } else {
          std::vector<JsonMember> ignored;
          // A RawJson that is not JSON is written as a text, so the line stays one JSON object.
          std::string probe = "{\"v\":" + v.text + "}";
          if (DecodeJsonObject(probe, &ignored, nullptr)) {
            line += v.text;
          } else {
            AppendJsonString(line, v.text);
          }
        }
      },
      p.Value);
}

// Writes a batch of the writer thread to the writers; each failed line that asked for it is
// reported on err, as its caller reports it when it writes the line itself.
void DeliverBatch(Sink& writers, Sink& err, const BatchWriter::Batch& batch) {
  // The views point into batch, which outlives this call, so no line is copied.
  std::vector<std::string_view> lines;
  lines.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) lines.push_back(batch[i]);
  std::vector<Written> results(batch.size());
  writers.WriteEach(lines, results);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (results[i].err && batch.report(i)) {
      (void)err.Write("log: could not write event: " + results[i].err.Text() + "\n");
    }
  }
}

}  // namespace

int64_t LogBufferSetting() {
  return macro::EnvInt(
      int64_t{1} << 20, 0, int64_t{1} << 30,
      {"MESH_LOG_BUFFER", "MESH-LOG-BUFFER", "mesh.log.buffer", "mesh_log_buffer", "mesh-log-buffer"});
}

int64_t LogTextLimitSetting() {
  return macro::EnvInt(1024, 0, int64_t{1} << 30,
                       {"MESH_LOG_TEXT_LIMIT", "MESH-LOG-TEXT-LIMIT", "mesh.log.text.limit",
                        "mesh_log_text_limit", "mesh-log-text-limit"});
}

std::chrono::milliseconds LogRepeatSetting() {
  return std::chrono::milliseconds(macro::EnvInt(
      1000, 0, 3600 * 1000,
      {"MESH_LOG_REPEAT", "MESH-LOG-REPEAT", "mesh.log.repeat", "mesh_log_repeat", "mesh-log-repeat"}));
}

int64_t LogRepeatLinesSetting() {
  return macro::EnvInt(10, 1, 1000000,
                       {"MESH_LOG_REPEAT_LINES", "MESH-LOG-REPEAT-LINES", "mesh.log.repeat.lines",
                        "mesh_log_repeat_lines", "mesh-log-repeat-lines"});
}

std::string ZeroEnv::DefaultHome() {
  const char* home = std::getenv("HOME");
  // getenv gives null when HOME is unset, and a std::string must not be built from null.
  return home ? home : "";
}

ZLevel ToZLevel(log::Level level) {
  // The value must match exactly: 7 is a warning, but a mix such as 5 falls to the default, kInfo.
  switch (static_cast<int64_t>(level)) {
    case 1:
      return ZLevel::kFatal;
    case 3:
      return ZLevel::kError;
    case 7:
      return ZLevel::kWarn;
    case 15:
      return ZLevel::kInfo;
    case 31:
    case 63:
    case 127:
      return ZLevel::kDebug;
    default:
      return ZLevel::kInfo;
  }
}

ZLevel MinimumFor(log::Level level) {
  const int64_t x = static_cast<int64_t>(level);
  static constexpr std::pair<int64_t, ZLevel> kTable[] = {
      {127, ZLevel::kDebug}, {63, ZLevel::kDebug}, {31, ZLevel::kDebug}, {15, ZLevel::kInfo},
      {7, ZLevel::kWarn},    {3, ZLevel::kError},  {1, ZLevel::kFatal},
  };
  // The widest mask comes first, because a wide value contains the narrower ones too. For 15 the
  // masks 127, 63 and 31 do not fit and 15 does, giving kInfo; for 5 only the mask 1 fits, giving
  // kFatal. 0 fits none and gives kInfo.
  for (const auto& [mask, min] : kTable) {
    if ((mask & x) == mask) return min;
  }
  return ZLevel::kInfo;
}

std::vector<std::string> LogCandidates(std::string_view setting, std::string_view name,
                                       std::string_view system_dir, std::string_view home) {
  std::string file = cause::Sprintf("%s.log?%s", name, kOwnOptions);
  return {
      std::string(setting),
      cause::Sprintf("file://%s/%s/%s", system_dir, name, file),
      "file:///" + sys::JoinPath({home, "logs", file}),
  };
}

bool ParseLogUrl(std::string_view text, LogUrl* url, std::string* error) {
  std::string escaped;
  // Unsigned, so that bytes from 0x80 up compare as such and c >> 4 stays within the 16 hex
  // digits. A space (0x20) becomes "%20".
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      *error = cause::Sprintf("parse %q: invalid control character in URL", text);
      return false;
    }
    if (NeedsEscape(c)) {
      escaped += '%';
      escaped += "0123456789ABCDEF"[c >> 4];
      escaped += "0123456789ABCDEF"[c & 15];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  // A URI reference needs no scheme, so a plain path such as "/var/log/x.log" is accepted as well.
  auto r = boost::urls::parse_uri_reference(escaped);
  if (!r) {
    *error = cause::Sprintf("parse %q: %s", text, r.error().message());
    return false;
  }
  // *url is touched only once the parse has succeeded. text keeps the setting as given, while
  // path() undoes the escapes, so the file name has its spaces back.
  url->text = std::string(text);
  url->path = std::string(r->path());
  url->params.clear();
  for (auto p : r->params()) url->params.emplace_back(std::string(p.key), std::string(p.value));
  return true;
}

RollingOptions ReadLogOptions(const LogUrl& url, StdLogger& nop) {
  RollingOptions o;
  o.filename = url.path;
  // These stand in for keys missing from the URL and differ from kOwnOptions: a setting without a
  // query keeps 100 backups and does not compress.
  int64_t size = 100, backups = 100, age = 28, compress = 0;
  auto read = [&](std::string_view key, int64_t* out) {
    for (const auto& [k, value] : url.params) {
      // The search ends at the first pair with this key, even if its number is bad:
      // "size=abc&size=5" logs an error and leaves size at 100.
      if (k != key) continue;
      if (value.empty()) return;  // the first value counts; empty gives the default
      int64_t v = 0;
      if (macro::ParseInt64(value, &v)) {
        *out = v;
      } else {
        nop.Error0("%s", NumberError(value));
      }
      return;
    }
  };
  read("size", &size);
  read("backups", &backups);
  read("age", &age);
  read("compress", &compress);
  o.max_size_mb = size;
  o.max_backups = backups;
  o.max_age_days = age;
  o.compress = compress != 0;
  return o;
}

cause::Error MakeLogFile(const std::string& path) {
  std::string dir = sys::DirPath(path);
  // Only a missing directory is made here; another failure of Stat shows up in the Open below.
  if (sys::Stat(dir).err == ENOENT) {
    if (cause::Error err = sys::MakeDirs(dir, 0755)) return err;
  }
  // The file is made when missing, and opened for appending as the writer opens it: a file that
  // this user cannot write is no log file, and the next candidate is tried.
  const sys::Sys<int> fd = sys::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd.err) return sys::SysError("open", path, fd.err);
  (void)sys::Close(fd.value);
  return {};
}

ZeroLogger::ZeroLogger(ZeroEnv env) : env_(std::move(env)) {}

// Counts lines per statement, known by its file and line, in windows that open with a written
// line. With a repeat of 1000 ms and 10 lines, 25 errors within a second give 10 written and 15
// skipped; the first one after the window is written and receives 15 in *skipped. *skipped is set
// only when the result is true.
bool ZeroLogger::WriteDue(const cause::Where& where, uint64_t* skipped) {
  const TimePoint now = env_.clock();
  std::lock_guard l(repeat_mu_);
  Repeat& r = repeats_[{where.file_name(), where.line()}];
  // written is 0 only for a new entry, whose since holds no time yet.
  if (r.written == 0 || now - r.since >= env_.repeat) {
    r.since = now;
    r.written = 0;
  }
  if (r.written >= env_.repeat_lines) {
    ++r.skipped;
    return false;
  }
  // The skipped count is handed over and reset under the lock, so just one line reports it.
  ++r.written;
  *skipped = std::exchange(r.skipped, 0);
  return true;
}

// Runs inside once_, so it gets a single try: when it returns early, started_ stays false and
// later calls of Print write nothing.
void ZeroLogger::Start() {
  const std::string name = macro::Name();
  std::optional<LogUrl> chosen;
  for (const std::string& candidate :
       LogCandidates(macro::LHome(), name, env_.system_log_dir, env_.home ? env_.home() : std::string())) {
    if (candidate.empty()) continue;
    LogUrl url;
    std::string error;
    if (!ParseLogUrl(candidate, &url, &error)) {
      // Messages go to env_.nop, since a Print of this logger from here would enter once_ again
      // while it is still running.
      env_.nop->Warn0("%s", error);
      continue;
    }
    if (cause::Error err = MakeLogFile(url.path)) {
      env_.nop->Warn0("Log file %s cannot be used, %s: the next candidate is tried", url.path, err.Text());
      continue;
    }
    env_.nop->Info0("%s", url.text);
    chosen = std::move(url);
    break;
  }
  if (!chosen) {
    (void)env_.err->Write("Unexpected log path. \n");
    env_.exit(2);
    return;  // only a test's exit returns
  }
  // The descriptor MakeLogFile tried is closed again; the rolling file opens its own at the first
  // write.
  file_ = std::make_shared<RollingFile>(ReadLogOptions(*chosen, *env_.nop), env_.clock);
  name_ = macro::Name();
  const int64_t mode = macro::GetMode().Bits();
  json_ = macro::JsonLogFormat.EnableWith(mode);
  const bool no_color = macro::NoStdColor.EnableWith(mode);
  writers_ = std::make_shared<Writers>(env_.out);
  // In JSON mode the console gets rendered text and the file the raw JSON line. Otherwise one
  // renderer feeds both, so the file holds the same text as the console. In both sets file_ comes
  // last, because a set returns its last member's result and the file's failure is the one to pass
  // on.
  if (json_) {
    writers_->Append(
        std::make_shared<WriterCloser>(std::make_shared<ConsoleRenderer>(env_.out, no_color), nullptr));
    writers_->Append(file_);
  } else {
    auto inner = std::make_shared<Writers>(env_.out);
    inner->Append(env_.out);
    inner->Append(file_);
    // The renderer's closer is file_, so closing writers_ closes the log file in this mode too.
    writers_->Append(
        std::make_shared<WriterCloser>(std::make_shared<ConsoleRenderer>(inner, no_color), file_));
  }
  if (env_.buffer > 0) {
    // The callback holds its own references to the writers and err, not to this logger, so it does
    // not depend on the logger's lifetime.
    batches_ = std::make_shared<BatchWriter>(
        static_cast<size_t>(env_.buffer),
        [writers = writers_, err = env_.err](const BatchWriter::Batch& batch) {
          DeliverBatch(*writers, *err, batch);
        },
        env_.hold_writer);
  }
  if (env_.add_shutdown_hook) {
    env_.add_shutdown_hook([writers = writers_, batches = batches_] {
      // Flush comes before Close: a queued line written afterwards would open the file again.
      if (batches) batches->Flush();
      return writers->Close();
    });
  }
  // Must stay the last step. The release pairs with the acquire loads in Print, Write, Close and
  // Batches, so a thread that sees true also sees the fields set above.
  started_.store(true, std::memory_order_release);
}

std::string ZeroLogger::LevelText(ZLevel level) const {
  std::string text = FormatZLevel(static_cast<int>(level));
  // The text form shows levels in lower case; JSON keeps the case FormatZLevel gives.
  if (!json_) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return text;
}

void ZeroLogger::Print(const macro::ContextPtr& ctx, log::Level level, const cause::Fmt& fmt,
                       std::span<const cause::Arg> args) {
  bool first = false;
  std::call_once(once_, [&] {
    Start();
    first = true;
  });
  if (!started_.load(std::memory_order_acquire)) return;  // a test's exit returned
  // Called after call_once has returned, so that env_.started may itself log; inside, its Print
  // would wait on once_ for ever. Only the thread that ran Start gets here.
  if (first && env_.started) env_.started();
  const ZLevel zl = ToZLevel(level);
  if (static_cast<int>(zl) < min_level_.load(std::memory_order_relaxed)) return;
  uint64_t skipped = 0;
  // Only errors are limited, and a repeat of 0 turns the limit off. Lines below the minimum level
  // have already left, so they do not use up the allowance.
  if (zl == ZLevel::kError && env_.repeat.count() > 0 && !WriteDue(fmt.where, &skipped)) return;
  // The line, its message and its fields are built in buffers of the calling thread, which keep
  // their room from line to line; a line logged while one is being built (by a formatter of its values), or
  // once the thread's own objects are gone (by the handlers of the process's exit), takes buffers
  // of its own.
  struct Buffers {
    std::string line;
    std::string msg;
    Fields fields;
    bool busy = false;
  };
  Buffers own;
  Buffers* kept = dsa::ThreadKept<Buffers>();
  Buffers& buffers = kept && !kept->busy ? *kept : own;
  buffers.busy = true;
  // A destructor, so the buffers are released when a formatter throws too; otherwise busy would
  // stay set and this thread would never use its kept buffers again.
  struct Release {
    Buffers& b;
    ~Release() {
      b.busy = false;
      b.fields.vars.clear();              // no value of this line is held for the next
      constexpr size_t kKeep = 64 << 10;  // a huge line does not hold its room for ever
      if (b.line.capacity() > kKeep) std::string().swap(b.line);
      if (b.msg.capacity() > kKeep) std::string().swap(b.msg);
    }
  } release{buffers};
  Fields& fields = buffers.fields;
  Split0Into(fields, ctx, args);
  // Texts past the limit are cut, each into a text of its own that lives as long as the line.
  std::vector<std::string> cut;
  // A bare "%s" is exempt, so the error texts that Catch and Panic log go out whole.
  if (env_.text_limit > 0 && fmt.text != "%s") {
    const size_t limit = static_cast<size_t>(env_.text_limit);
    size_t long_texts = 0;
    for (const cause::Arg& a : fields.args)
      if (a.kind == cause::Arg::Kind::kString && a.s.size() > limit) ++long_texts;
    // Room for the exact count is needed for correctness: a.s points into these strings, and a
    // push_back that moved them would leave earlier views dangling.
    cut.reserve(long_texts);
    for (cause::Arg& a : fields.args) {
      if (a.kind != cause::Arg::Kind::kString || a.s.size() <= limit) continue;
      // a.s[keep] is the first byte dropped. With a limit of 4, "abcédef" (8 bytes) has the second
      // byte of "é" there, so keep steps back to 3 and the text becomes "abc...(5 bytes cut)".
      size_t keep = limit;
      // Not within a UTF-8 sequence.
      while (keep > 0 && (static_cast<unsigned char>(a.s[keep]) & 0xC0) == 0x80) --keep;
      cut.push_back(std::string(a.s.substr(0, keep)) + "...(" + std::to_string(a.s.size() - keep) +
                    " bytes cut)");
      a.s = cut.back();
    }
  }
  std::string& line = buffers.line;
  line.clear();
  line.reserve(512);  // most lines fit, so the line grows without copies
  line += "{\"level\":";
  AppendJsonString(line, LevelText(zl));
  line += ",\"name\":";
  AppendJsonString(line, name_);
  line += ",\"ref\":";
  AppendJsonString(line, cause::Position(fmt.where));
  line += ",\"trace_id\":";
  // Catch and Panic pass no context; the ids are then empty texts, and the members stay in the
  // line.
  AppendJsonString(line, ctx ? ctx->GetTraceId() : std::string());
  line += ",\"span_id\":";
  AppendJsonString(line, ctx ? ctx->GetSpanId() : std::string());
  for (const Pair* p : fields.pairs) AppendPair(line, *p);
  line += ",\"timestamp\":";
  line += '"';  // the time's text needs no escape
  AppendLocalMillis(line, env_.clock());
  line += '"';
  std::string& msg = buffers.msg;
  msg.clear();
  // Formatting happens after the cut, so the limit applies to each text argument and not to the
  // whole message.
  cause::FormatTo(msg, fmt.text, fields.args);
  if (skipped)
    msg += " (" + std::to_string(skipped) + " more lines of this statement were not written since the last)";
  // A call with fields but no message leaves "msg" out altogether.
  if (!msg.empty()) {
    line += ",\"msg\":";
    AppendJsonString(line, msg);
  }
  line += "}\n";
  if (batches_) {
    batches_->Push(line, true);
    // The exit below would lose lines still in the queue, this one included.
    if (zl == ZLevel::kFatal) batches_->FlushForExit();
  } else {
    // Without a batch writer the caller waits for the write and reports its failure itself, as
    // DeliverBatch does for queued lines.
    Written w = writers_->Write(line);
    if (w.err) (void)env_.err->Write("log: could not write event: " + w.err.Text() + "\n");
  }
  if (zl == ZLevel::kFatal) env_.exit(1);
}

void ZeroLogger::Catch(const cause::Error& err, cause::Where where) {
  if (!err) return;
  std::string text = err.Text();
  // The error's text is an argument and not the format, so a '%' in it is printed as it stands.
  // where makes the line point at the caller, and the repeat limit counts per caller.
  Print(nullptr, log::Level::kError, cause::Fmt("%s", where), std::array{cause::MakeArg(text)});
}

void ZeroLogger::Panic(const cause::Error& err, cause::Where where) {
  std::string text = err.Text();
  Print(nullptr, log::Level::kFatal, cause::Fmt("%s", where), std::array{cause::MakeArg(text)});
  // Reached when Print returned, for instance because Start found no usable file; the process ends
  // all the same.
  Exit(1);
}

void ZeroLogger::Level(log::Level level) {
  // Stores just one number, so the level may change while other threads print; a line under way
  // may still use the old one.
  min_level_.store(static_cast<int>(MinimumFor(level)), std::memory_order_relaxed);
}

Written ZeroLogger::Write(std::string_view bytes) {
  // Does not start the logger: before the first Print the bytes go out unwrapped and count as
  // taken, whatever the outcome.
  if (!started_.load(std::memory_order_acquire)) {
    (void)env_.out->Write(bytes);
    return {static_cast<int64_t>(bytes.size()), {}};
  }
  std::string object = "{\"msg\":";
  AppendHtmlSafeJsonString(object, bytes);
  object += '}';
  if (!batches_) return writers_->Write(object);
  // The count is that of the wrapped object: "hi" becomes {"msg":"hi"}, 12 bytes.
  const auto n = static_cast<int64_t>(object.size());
  // Success here means queued. The false keeps DeliverBatch from reporting a later failure on err.
  batches_->Push(object, false);
  return {n, {}};
}

cause::Error ZeroLogger::Close() {
  if (!started_.load(std::memory_order_acquire)) return {};
  // Queued lines go out first, or they would open the file again after the close.
  if (batches_) batches_->Flush();
  return writers_->Close();
}

void ZeroLogger::Flush() {
  if (BatchWriter* b = Batches()) b->Flush();
}

void ZeroLogger::FlushForExit() {
  if (BatchWriter* b = Batches()) b->FlushForExit();
}

BatchWriter* ZeroLogger::Batches() {
  // Null before the start and when the buffer is 0, so the flushes then do nothing.
  return started_.load(std::memory_order_acquire) ? batches_.get() : nullptr;
}

std::optional<RollingOptions> ZeroLogger::FileOptionsForTest() {
  // file_ is null until Start has made it.
  if (!started_.load(std::memory_order_acquire)) return std::nullopt;
  return file_->options();
}

bool ZeroLogger::JsonModeForTest() { return json_; }

}  // namespace mesh::log
