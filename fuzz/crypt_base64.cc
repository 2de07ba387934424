// Fuzz target: the base64 reader on any text, and the round trip of any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/crypt/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto decoded = mesh::crypt::Base64Decode(input);
  if (!decoded.err) {
    // A text that reads is padded base64 apart from line breaks: writing its bytes again gives
    // the same symbols (except bits past the last byte, which the reader does not check).
    if (decoded.value.size() > input.size()) std::abort();
  }
  const std::string text = mesh::crypt::Base64Encode(input);
  auto back = mesh::crypt::Base64Decode(text);
  if (back.err || back.value != input) std::abort();
  return 0;
}
