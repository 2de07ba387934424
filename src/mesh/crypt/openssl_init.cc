/*
 * Initialises OpenSSL once through a function-local static, whose thread-safe set-up makes later
 * calls do nothing.
 */
#include "mesh/crypt/openssl_init.h"

#include <openssl/crypto.h>

namespace mesh::crypt {

void InitOpenSsl() {
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
}

}  // namespace mesh::crypt
