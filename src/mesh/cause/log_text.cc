// Outside text made safe for a log line.
#include "mesh/cause/log_text.h"

#include <algorithm>

namespace mesh::cause {
namespace {

// A byte that a log line shows as it is.
bool Plain(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b >= 0x20 && b < 0x7f && b != '\\' && b != ',';
}

// Whether LogText gives the text as it is: short enough, and nothing in it to escape.
bool Unchanged(std::string_view bytes) {
  return bytes.size() <= kLogTextLimit && std::all_of(bytes.begin(), bytes.end(), Plain);
}

}  // namespace

std::string_view LogTexts::operator()(std::string_view bytes) {
  if (Unchanged(bytes)) return bytes;
  kept_.push_front(LogText(bytes));
  return kept_.front();
}

std::string LogText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = bytes.substr(0, kLogTextLimit);
  // Most texts need no escape and are copied whole: a short one then takes no allocation.
  if (Unchanged(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(shown.size() + 16);
  for (const char ch : shown) {
    if (Plain(ch)) {
      out += ch;
    } else {
      const auto b = static_cast<unsigned char>(ch);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  if (bytes.size() > shown.size()) {
    out += "...(";
    out += std::to_string(bytes.size());
    out += " bytes)";
  }
  return out;
}

}  // namespace mesh::cause
