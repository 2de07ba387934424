// The process-wide logger.
#include "mesh/log/log.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace mesh::log {

void Print(const macro::Context* ctx, Level level, const cause::Fmt& fmt, std::span<const cause::Arg> args) {
  (void)ctx;
  std::string line = "[mesh] ";
  cause::FormatTo(line, fmt.text, args);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (level == Level::kFatal) std::exit(1);
}

void Catch(const cause::Error& err, cause::Where where) {
  if (err) Print(nullptr, Level::kError, cause::Fmt("%s", where), std::array{cause::MakeArg(err.Text())});
}

void SetLevel(Level) {}

}  // namespace mesh::log
