// The plain logger.
#include "mesh/log/plain.h"

#include <array>
#include <stdexcept>

namespace mesh::log {

// Formats an accepted call as a single text line and hands it to the sink in one write. Print does
// the filtering and formatting; Catch feeds an error's text through Print, and Panic goes through
// Catch before it throws. Write takes bytes past both the mask and the line format.
std::string Stringify::Format(const macro::ContextPtr& ctx, TimePoint t, log::Level level,
                              std::string_view msg, std::string_view position) const {
  std::string trace = ctx ? ctx->GetTraceId() : std::string();
  std::string span = ctx ? ctx->GetSpanId() : std::string();
  return cause::Sprintf("[mesh] %s [%s] %s#%s %s %s", LocalSeconds(t), String(level), trace, span, msg,
                        position);
}

std::string Stringify::Formatln(const macro::ContextPtr& ctx, TimePoint t, log::Level level,
                                std::string_view msg, std::string_view position) const {
  return Format(ctx, t, level, msg, position) + "\n";
}

void StdLogger::Print(const macro::ContextPtr& ctx, log::Level level, const cause::Fmt& fmt,
                      std::span<const cause::Arg> args) {
  // With mask 15 a warning passes (7 & 15 is 7), but a debug line does not (31 & 15 is 15, not
  // 31).
  if (!Is(level, mask_.load(std::memory_order_relaxed))) return;
  Fields fields = Split0(ctx, args);
  std::string msg;
  cause::FormatTo(msg, fmt.text, fields.args);
  (void)out_->Write(Stringify().Formatln(ctx, clock_(), level, msg, cause::Position(fmt.where)));
}

void StdLogger::Catch(const cause::Error& err, cause::Where where) {
  if (!err) return;
  std::string text = err.Text();
  // The text is an argument of %s, so a percent sign inside it is not read as a format.
  Print(nullptr, log::Level::kAll, cause::Fmt("%s", where), std::array{cause::MakeArg(text)});
}

void StdLogger::Panic(const cause::Error& err, cause::Where where) {
  Catch(err, where);
  throw std::runtime_error(err.Text());
}

Written StdLogger::Write(std::string_view bytes) {
  (void)out_->Write(bytes);
  return {static_cast<int64_t>(bytes.size()), {}};
}

StdLogger& Nop() {
  static StdLogger* nop = new StdLogger(log::Level::kInfo);
  return *nop;
}

}  // namespace mesh::log
