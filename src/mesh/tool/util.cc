// Small process-wide utilities.
#include "mesh/tool/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "mesh/sys/fd.h"
#include "mesh/sys/file.h"

namespace mesh::tool {
namespace {

// The platform's failure of op on path as an error of code E0000000500.
cause::Error PathError(std::string_view op, std::string_view path, int errnum,
                       cause::Where where = cause::Where::current()) {
  return cause::ErrorOf(sys::SysError(op, path, errnum), where);
}

// Only ENOENT counts as missing. Any other stat failure, such as a denied search permission, reads
// as present, so MakeDir and MakeFile then return without an error.
bool Missing(const std::string& path) { return sys::Stat(path).err == ENOENT; }

}  // namespace

cause::Error MakeDir(const std::string& path) {
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  if (!Missing(path)) return {};
  if (cause::Error err = sys::MakeDirs(path, 0755)) return cause::ErrorOf(err);
  return {};
}

cause::Error MakeFile(const std::string& path) {
  if (!Missing(path)) return {};
  // No O_TRUNC: a file that another task made after the check keeps its content.
  const sys::Sys<int> fd = sys::Open(path, O_RDWR | O_CREAT, 0666);
  if (fd.err) return PathError("open", path, fd.err);
  if (const int err = sys::Close(fd.value)) return PathError("close", path, err);
  return {};
}

std::string Padding(std::string_view value, int64_t length, std::string_view filler) {
  // Must come before the cast, which would turn a negative length into a huge size_t.
  if (length < 0) return {};
  const auto n = static_cast<size_t>(length);
  if (value.size() >= n) return std::string(value.substr(0, n));
  std::string out;
  out.reserve(filler.size() * (n - value.size()) + value.size());
  // One whole filler goes in per missing byte, so the result has exactly length bytes only with a
  // one-byte filler: "7" at length 3 gives "007" with "0", but the five bytes "abab7" with "ab".
  for (size_t i = value.size(); i < n; ++i) out += filler;
  out += value;
  return out;
}

int64_t Int64Text(std::string_view text) {
  if (text.empty()) return 0;
  const bool negative = text[0] == '-';
  std::string_view digits = text[0] == '+' || negative ? text.substr(1) : text;
  if (digits.empty()) return 0;
  // from_chars stops at the first non-digit and would read "12x" as 12; this check makes such text
  // give 0. It also turns down a second sign, as in "+-5".
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // A leading '+' stays stripped because from_chars does not accept one. The '-' goes back in so
  // that the smallest 64-bit value, whose magnitude does not fit in int64_t, still parses.
  if (negative) digits = text;  // from_chars reads the '-' itself
  int64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars leaves v unchanged when out of range, so the sign alone picks the limit.
  if (r.ec == std::errc::result_out_of_range) return negative ? INT64_MIN : INT64_MAX;
  return r.ec == std::errc() ? v : 0;
}

std::string EncodeByteOrderInt64(int64_t v) {
  std::string out(8, '\0');
  // Unsigned, so that the right shift brings in zeros. 258 becomes the bytes 02 01 and six zeros.
  auto u = static_cast<uint64_t>(v);
  for (auto& b : out) {
    b = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  return out;
}

int64_t DecodeByteOrderInt64(std::string_view bytes) {
  uint64_t u = 0;
  // The uint8_t cast keeps a byte of 0x80 or more from sign-extending over the higher bytes, and
  // the widening to 64 bits comes first because the shift reaches 56.
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) u |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  return static_cast<int64_t>(u);
}

}  // namespace mesh::tool
