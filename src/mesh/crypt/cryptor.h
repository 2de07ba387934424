// The cryptor extension interface: encrypt, decrypt, hash, sign and verify a byte buffer.
//
// Keys and signatures arrive as raw bytes in a feature map: "public_key" (read by Encrypt and
// Verify), "private_key" (Decrypt and Sign) and "signature" (Verify); a missing key counts as
// empty. Providers register under the key "Cryptor" and are picked by name ("RSA2", ...).
//
// Thread-safe: providers hold no state; any number of tasks may call them at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/macro/context.h"
#include "mesh/macro/type.h"

namespace mesh::crypt {

// Feature names read by the cryptors.
inline constexpr std::string_view kPublicKey = "public_key";
inline constexpr std::string_view kPrivateKey = "private_key";
inline constexpr std::string_view kSignature = "signature";

class Cryptor {
 public:
  static constexpr std::string_view kTypeName = "didor.Cryptor";
  using Features = std::map<std::string, macro::Bytes>;

  virtual ~Cryptor() = default;

  // The plaintext of buff. On failure no bytes and the error.
  virtual cause::Result<macro::Bytes> Decrypt(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                              const Features& features) const = 0;
  // The ciphertext of buff. On failure no bytes and the error.
  virtual cause::Result<macro::Bytes> Encrypt(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                              const Features& features) const = 0;
  // The digest of buff.
  virtual cause::Result<macro::Bytes> Hash(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                           const Features& features) const = 0;
  // The signature of buff.
  virtual cause::Result<macro::Bytes> Sign(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                           const Features& features) const = 0;
  // Whether features["signature"] signs buff. A signature that does not verify is false with no
  // error; an error means the check could not be made.
  virtual cause::Result<bool> Verify(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                     const Features& features) const = 0;
};

}  // namespace mesh::crypt
