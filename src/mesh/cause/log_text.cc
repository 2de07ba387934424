// Outside text made safe for a log line.
#include "mesh/cause/log_text.h"

namespace mesh::cause {

std::string LogText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = bytes.substr(0, kLogTextLimit);
  std::string out;
  out.reserve(shown.size() + 16);
  for (const char ch : shown) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '\\' && b != ',') {
      out += ch;
    } else {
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
