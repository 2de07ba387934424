// Registration of the cryptors.
//
// Call once during start-up, before other tasks look cryptors up.
#pragma once

namespace mesh::crypt {

// Files "RSA2", "sm2", "sm3", "sm4" and "x509", in this order, under the key "Cryptor".
void RegisterCryptors();

}  // namespace mesh::crypt
