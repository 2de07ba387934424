// The "RSA2" cryptor on OpenSSL 3.
#include "mesh/crypt/rsa2.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "mesh/crypt/openssl_error.h"

namespace mesh::crypt {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The failure of an OpenSSL step as an error of code E0000000500: what failed and the reason of
// the earliest queued OpenSSL error. Empties this thread's OpenSSL error queue.
cause::Error SslError(std::string_view what, cause::Where where = cause::Where::current()) {
  std::string text(what);
  if (const std::string reason = OpenSslErrorText(); !reason.empty()) {
    text += ": ";
    text += reason;
  }
  return cause::ErrorOf(cause::Error::Plain(std::move(text)), where);
}

const unsigned char* Data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string_view Feature(const Cryptor::Features& features, std::string_view key) {
  const auto it = features.find(std::string(key));
  return it == features.end() ? std::string_view() : std::string_view(it->second);
}

// Whether der is exactly one PKCS #1 structure: RSAPublicKey is a sequence of two integers (n, e),
// RSAPrivateKey one of nine integers or more (version, n, e, d, p, q and the CRT values). This
// tells them from the X.509 and PKCS #8 wrappers, which OpenSSL's decoders would also accept.
bool IsPkcs1(std::string_view der, bool is_public) {
  const unsigned char* p = Data(der);
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (seq == nullptr) return false;
  const int integers = is_public ? 2 : 9;
  const int n = sk_ASN1_TYPE_num(seq);
  bool ok = p == Data(der) + der.size() && (is_public ? n == integers : n >= integers);
  for (int i = 0; ok && i < integers; ++i) ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

// An RSA key from PKCS #1 DER: RSAPublicKey for the public selection, RSAPrivateKey for the
// private one. Nothing may follow the key.
cause::Result<Pkey> ParseKey(std::string_view der, int selection,
                             cause::Where where = cause::Where::current()) {
  const char* what =
      selection == OSSL_KEYMGMT_SELECT_PUBLIC_KEY ? "parse PKCS #1 public key" : "parse PKCS #1 private key";
  const bool is_public = selection == OSSL_KEYMGMT_SELECT_PUBLIC_KEY;
  if (!IsPkcs1(der, is_public)) {
    ERR_clear_error();
    return {nullptr,
            cause::ErrorOf(cause::Error::Plain(cause::Sprintf("%s: not a DER %s structure", what,
                                                              is_public ? "RSAPublicKey" : "RSAPrivateKey")),
                           where)};
  }
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dec(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", selection, nullptr, nullptr));
  if (!dec) return {nullptr, SslError(what, where)};
  const unsigned char* data = Data(der);
  size_t left = der.size();
  if (der.empty() || OSSL_DECODER_from_data(dec.get(), &data, &left) != 1 || raw == nullptr) {
    return {nullptr, SslError(what, where)};
  }
  Pkey key(raw);
  if (left != 0) return {nullptr, SslError(std::string(what) + ": trailing data after the key", where)};
  ERR_clear_error();  // decoders that were tried and did not match leave their errors behind
  return {std::move(key), {}};
}

PkeyCtx ContextOf(const Pkey& key) {
  return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
}

using BlockOp = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// op applied to each consecutive piece of in of size bytes (the last may be shorter unless
// whole_blocks is set), the results concatenated. A failing piece fails the whole, with no
// partial result.
cause::Result<macro::Bytes> EachBlock(EVP_PKEY_CTX* ctx, BlockOp op, std::string_view in, size_t size,
                                      bool whole_blocks, std::string_view what) {
  macro::Bytes out("");
  for (size_t at = 0; at < in.size(); at += size) {
    const std::string_view piece = in.substr(at, size);
    if (whole_blocks && piece.size() != size) {
      return {{},
              cause::ErrorOf(cause::Error::Plain(
                  cause::Sprintf("%s: block of %d bytes, the key takes %d", what, piece.size(), size)))};
    }
    size_t n = 0;
    if (op(ctx, nullptr, &n, Data(piece), piece.size()) != 1) return {{}, SslError(what)};
    const size_t base = out.size();
    out.resize(base + n);
    if (op(ctx, reinterpret_cast<unsigned char*>(out.data() + base), &n, Data(piece), piece.size()) != 1) {
      return {{}, SslError(what)};
    }
    out.resize(base + n);
  }
  return {std::move(out), {}};
}

}  // namespace

std::shared_ptr<macro::Att> RSA2::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "RSA2";
  return att;
}

cause::Result<macro::Bytes> RSA2::Encrypt(const macro::ContextPtr&, const macro::Bytes& buff,
                                          const Features& features) const {
  auto key = ParseKey(Feature(features, kPublicKey), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  if (key.err) return {{}, key.err};
  PkeyCtx ctx = ContextOf(key.value);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {{}, SslError("rsa encrypt")};
  }
  return EachBlock(ctx.get(), EVP_PKEY_encrypt, buff, kChunk, false, "rsa encrypt");
}

cause::Result<macro::Bytes> RSA2::Decrypt(const macro::ContextPtr&, const macro::Bytes& buff,
                                          const Features& features) const {
  auto key = ParseKey(Feature(features, kPrivateKey), OSSL_KEYMGMT_SELECT_PRIVATE_KEY);
  if (key.err) return {{}, key.err};
  PkeyCtx ctx = ContextOf(key.value);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {{}, SslError("rsa decrypt")};
  }
  // A bad block must fail, not decrypt to random bytes (the implicit rejection of newer OpenSSL
  // releases; older ones do not know the parameter and ignore it).
  unsigned int implicit_rejection = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit_rejection),
                               OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx.get(), params);
  ERR_clear_error();
  // Blocks of the key's own size: a ciphertext made with a key of any size decrypts again.
  const auto block = static_cast<size_t>(EVP_PKEY_get_size(key.value.get()));
  return EachBlock(ctx.get(), EVP_PKEY_decrypt, buff, block, true, "rsa decrypt");
}

cause::Result<macro::Bytes> RSA2::Hash(const macro::ContextPtr&, const macro::Bytes&, const Features&) const {
  return {};
}

cause::Result<macro::Bytes> RSA2::Sign(const macro::ContextPtr&, const macro::Bytes& buff,
                                       const Features& features) const {
  auto key = ParseKey(Feature(features, kPrivateKey), OSSL_KEYMGMT_SELECT_PRIVATE_KEY);
  if (key.err) return {{}, key.err};
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  size_t n = 0;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.value.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, Data(buff), buff.size()) != 1) {
    return {{}, SslError("rsa sign")};
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, Data(buff), buff.size()) !=
      1) {
    return {{}, SslError("rsa sign")};
  }
  sig.resize(n);
  return {macro::Bytes(std::move(sig)), {}};
}

cause::Result<bool> RSA2::Verify(const macro::ContextPtr&, const macro::Bytes& buff,
                                 const Features& features) const {
  auto key = ParseKey(Feature(features, kPublicKey), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  if (key.err) return {false, key.err};
  const std::string_view sig = Feature(features, kSignature);
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  const bool ok = md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.value.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestVerify(md.get(), Data(sig), sig.size(), Data(buff), buff.size()) == 1;
  ERR_clear_error();
  return {ok, {}};
}

}  // namespace mesh::crypt
