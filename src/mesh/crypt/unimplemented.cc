// Cryptors without working operations.
#include "mesh/crypt/unimplemented.h"

namespace mesh::crypt {

// One class serves several registrations, told apart only by the name each instance holds. Every
// call builds a new Att.
std::shared_ptr<macro::Att> Unimplemented::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = name_;
  return att;
}

// The arguments are ignored, so a missing key or an empty buffer gives this same error, and the
// empty bytes beside it are no result.
cause::Result<macro::Bytes> Unimplemented::Decrypt(const macro::ContextPtr&, const macro::Bytes&,
                                                   const Features&) const {
  return {{}, cause::NotImplementError()};
}
cause::Result<macro::Bytes> Unimplemented::Encrypt(const macro::ContextPtr&, const macro::Bytes&,
                                                   const Features&) const {
  return {{}, cause::NotImplementError()};
}
cause::Result<macro::Bytes> Unimplemented::Hash(const macro::ContextPtr&, const macro::Bytes&,
                                                const Features&) const {
  return {{}, cause::NotImplementError()};
}
cause::Result<macro::Bytes> Unimplemented::Sign(const macro::ContextPtr&, const macro::Bytes&,
                                                const Features&) const {
  return {{}, cause::NotImplementError()};
}
cause::Result<bool> Unimplemented::Verify(const macro::ContextPtr&, const macro::Bytes&,
                                          const Features&) const {
  // The error matters here: false without one would tell the caller that the signature was checked
  // and did not match.
  return {false, cause::NotImplementError()};
}

}  // namespace mesh::crypt
