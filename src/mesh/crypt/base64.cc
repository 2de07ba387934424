// Standard padded base64: encoding through OpenSSL, a strict decoder of our own.
//
// OpenSSL's block decoder accepts blanks and does not insist on padding or on the end of the
// text, so the decoder is written here to check exactly what a valid text is.
#include "mesh/crypt/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace mesh::crypt {
namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

cause::Error Corrupt(size_t at) {
  return cause::Error::Plain(cause::Sprintf("illegal base64 data at input byte %d", at));
}

class B64 final : public Format {
 public:
  cause::Result<std::string> FormCipher(std::string_view bytes,
                                        std::initializer_list<std::string_view>) const override {
    return {Base64Encode(bytes), {}};
  }
  cause::Result<std::string> FormKey(std::string_view bytes,
                                     std::initializer_list<std::string_view>) const override {
    return {Base64Encode(bytes), {}};
  }
  cause::Result<std::string> FormPlain(std::string_view bytes,
                                       std::initializer_list<std::string_view>) const override {
    return {Base64Encode(bytes), {}};
  }
  cause::Result<std::string> FormSIG(std::string_view bytes,
                                     std::initializer_list<std::string_view>) const override {
    return {Base64Encode(bytes), {}};
  }
  cause::Result<std::string> InformCipher(std::string_view text) const override { return Base64Decode(text); }
  cause::Result<std::string> InformKey(std::string_view text) const override { return Base64Decode(text); }
  cause::Result<std::string> InformPlain(std::string_view text) const override { return Base64Decode(text); }
  cause::Result<std::string> InformSIG(std::string_view text) const override { return Base64Decode(text); }
};

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock takes an int length; encode in slices that stay well inside it.
  constexpr size_t kSlice = 3 * (size_t{1} << 28);
  size_t written = 0;
  for (size_t done = 0; done < bytes.size(); done += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - done);
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + done), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

cause::Result<std::string> Base64Decode(std::string_view text) {
  cause::Result<std::string> result;
  std::string& out = result.value;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    // Gather one quantum of up to four symbols, skipping line breaks.
    uint8_t sym[4];
    size_t count = 0;
    size_t last = 0;  // offset of the last symbol read
    bool padded = false;
    while (count < 4) {
      while (i < n && IsNewline(text[i])) ++i;
      if (i == n) break;
      const char c = text[i];
      if (c == '=') {
        // Padding may only finish a quantum of two or three symbols.
        if (count < 2) {
          result.err = Corrupt(i);
          return result;
        }
        if (count == 2) {
          ++i;
          while (i < n && IsNewline(text[i])) ++i;
          if (i == n || text[i] != '=') {
            result.err = Corrupt(i == n ? n : i);
            return result;
          }
        }
        ++i;
        padded = true;
        break;
      }
      const uint8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v == kInvalid) {
        result.err = Corrupt(i);
        return result;
      }
      sym[count++] = v;
      last = i;
      ++i;
    }
    if (count == 0) return result;  // clean end between quanta
    if (count < 4 && !padded) {
      // The text ended inside a quantum without its padding.
      result.err = Corrupt(last + 1 - count);
      return result;
    }
    const uint32_t bits = (uint32_t{sym[0]} << 18) | (uint32_t{sym[1]} << 12) |
                          (count > 2 ? uint32_t{sym[2]} << 6 : 0) | (count > 3 ? uint32_t{sym[3]} : 0);
    out.push_back(static_cast<char>(bits >> 16));
    if (count > 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (count > 3) out.push_back(static_cast<char>(bits & 0xFF));
    if (padded) {
      while (i < n && IsNewline(text[i])) ++i;
      if (i < n) result.err = Corrupt(i);  // characters after the padding
      return result;
    }
  }
}

const Format& Base64() {
  static const B64* const instance = new B64();
  return *instance;
}

}  // namespace mesh::crypt
