// Registration of the cryptors.
#include "mesh/crypt/register.h"

#include "mesh/crypt/openssl_init.h"
#include "mesh/crypt/rsa2.h"
#include "mesh/crypt/unimplemented.h"
#include "mesh/macro/registry.h"

namespace mesh::crypt {

void RegisterCryptors() {
  InitOpenSsl();
  macro::Provide<Cryptor>(std::make_shared<RSA2>());
  // These names resolve to a cryptor whose operations all return NotImplementError, so a caller
  // fails at the operation, not at the look-up.
  for (const char* name : {"sm2", "sm3", "sm4", "x509"})
    macro::Provide<Cryptor>(std::make_shared<Unimplemented>(name));
}

}  // namespace mesh::crypt
