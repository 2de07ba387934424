// The "RSA2" cryptor: RSA with PKCS #1 keys, PKCS #1 v1.5 encryption and SHA-256 signatures.
//
// Keys are PKCS #1 DER: "public_key" an RSAPublicKey, "private_key" an RSAPrivateKey (PEM armour
// and X.509 SubjectPublicKeyInfo wrappers are refused). Encrypt cuts the buffer into chunks of
// 244 bytes and concatenates one block per chunk; Decrypt cuts it into blocks of the key's own
// size, so a ciphertext made with a key of any size decrypts with the matching key. Sign and
// Verify use RSASSA-PKCS1-v1_5 over the SHA-256 digest. Hash computes nothing and gives no bytes.
// Every failure is an error of code E0000000500 with the underlying error's text.
//
// Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <memory>

#include "mesh/crypt/cryptor.h"
#include "mesh/macro/annotation.h"

namespace mesh::crypt {

class RSA2 final : public macro::SPI, public Cryptor {
 public:
  // Plaintext bytes per encrypted block: one less than a 2048-bit key takes.
  static constexpr size_t kChunk = 244;

  std::shared_ptr<macro::Att> Att() const override;
  cause::Result<macro::Bytes> Decrypt(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                      const Features& features) const override;
  cause::Result<macro::Bytes> Encrypt(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                      const Features& features) const override;
  cause::Result<macro::Bytes> Hash(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                   const Features& features) const override;
  cause::Result<macro::Bytes> Sign(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                                   const Features& features) const override;
  cause::Result<bool> Verify(const macro::ContextPtr& ctx, const macro::Bytes& buff,
                             const Features& features) const override;
};

}  // namespace mesh::crypt
