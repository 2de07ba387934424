// OpenSSL's error queue as text.
#include "mesh/crypt/openssl_error.h"

#include <openssl/err.h>

namespace mesh::crypt {

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();  // NOLINT(runtime/int): OpenSSL's type
  ERR_clear_error();
  if (code == 0) return {};
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace mesh::crypt
