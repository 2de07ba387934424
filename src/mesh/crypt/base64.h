// The text form of keys, signatures, ciphertexts and plaintexts: standard padded base64.
//
// `Base64Encode` writes the RFC 4648 alphabet with "=" padding on one line. `Base64Decode` skips
// CR and LF anywhere in the text and otherwise requires valid padded standard base64 up to the
// end of the text; a bad text gives a plain error (not a Cause) naming the offending input byte.
// `Format` is the interface over these forms and `Base64()` its one process-wide instance.
//
// Thread-safe: stateless.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::crypt {

// The standard base64 text of bytes, padded, on one line.
std::string Base64Encode(std::string_view bytes);

// The bytes of a standard padded base64 text; CR and LF are skipped. A text that is not valid
// (wrong characters, missing padding, characters after the padding) gives the plain error
// "illegal base64 data at input byte N"; the bytes that come with it are not meaningful.
cause::Result<std::string> Base64Decode(std::string_view text);

// A text form for keys, signatures, ciphertexts and plaintexts. The header texts given to the
// Form operations are accepted for the form's sake; the base64 form ignores them.
class Format {
 public:
  virtual ~Format() = default;
  virtual cause::Result<std::string> FormCipher(
      std::string_view bytes, std::initializer_list<std::string_view> headers = {}) const = 0;
  virtual cause::Result<std::string> FormKey(std::string_view bytes,
                                             std::initializer_list<std::string_view> headers = {}) const = 0;
  virtual cause::Result<std::string> FormPlain(
      std::string_view bytes, std::initializer_list<std::string_view> headers = {}) const = 0;
  virtual cause::Result<std::string> FormSIG(std::string_view bytes,
                                             std::initializer_list<std::string_view> headers = {}) const = 0;
  virtual cause::Result<std::string> InformCipher(std::string_view text) const = 0;
  virtual cause::Result<std::string> InformKey(std::string_view text) const = 0;
  virtual cause::Result<std::string> InformPlain(std::string_view text) const = 0;
  virtual cause::Result<std::string> InformSIG(std::string_view text) const = 0;
};

// The process-wide base64 form: every Form operation is `Base64Encode`, every Inform operation
// `Base64Decode`.
const Format& Base64();

}  // namespace mesh::crypt
