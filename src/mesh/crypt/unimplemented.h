// Cryptors that are registered by name but have no working operations: "sm2", "sm3", "sm4" and
// "x509". Every operation fails with the not-implemented error (code E0000000600).
//
// Thread-safe: stateless.
#pragma once

#include <memory>
#include <string>

#include "mesh/crypt/cryptor.h"
#include "mesh/macro/annotation.h"

namespace mesh::crypt {

class Unimplemented final : public macro::SPI, public Cryptor {
 public:
  explicit Unimplemented(std::string name) : name_(std::move(name)) {}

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

 private:
  const std::string name_;
};

}  // namespace mesh::crypt
