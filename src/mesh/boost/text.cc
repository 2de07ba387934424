// Texts that the tunnel writes into log lines.
#include "mesh/boost/text.h"

namespace mesh::boost {

// Renders client bytes and socket endpoints as log text, each call building a new string from its
// argument alone.
std::string LogText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The cut counts input bytes before escaping, so 256 shown bytes can grow to 1024 characters.
  const std::string_view shown = bytes.substr(0, kLogTextLimit);
  std::string out;
  out.reserve(shown.size() + 16);
  for (const char ch : shown) {
    // Unsigned, so that 0xe9 indexes kHex with 14 and 9 rather than a negative number.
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

std::string AddressText(const ::boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out;
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    out += '[';
    out += address.to_string();
    out += ']';
  } else if (address.is_v6()) {
    out += address.to_v6().to_v4().to_string();
  } else {
    out += address.to_string();
  }
  out += ':';
  out += std::to_string(endpoint.port());
  return out;
}

}  // namespace mesh::boost
