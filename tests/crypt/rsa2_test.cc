// Tests of the "RSA2" cryptor and the cryptors without working operations. Keys are made here.
#include "mesh/crypt/rsa2.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <thread>

#include "mesh/crypt/base64.h"
#include "mesh/crypt/unimplemented.h"
#include "rsa2_vectors.h"

namespace mesh::crypt {
namespace {

using Features = Cryptor::Features;

// Makes RSA keys with OpenSSL, exports them in several encodings and passes them to the cryptor as
// byte strings in a Features map, under "public_key", "private_key" and "signature". Most checks
// are round trips or deliberate failures; the fixed vectors then compare the results with those of
// the openssl command. The fields of a KeyPair are encodings of one key, so a test can swap the
// encoding without changing the key. One 2048-bit pair is shared by the fixture's tests, and tests
// that need another size or an unrelated key make their own. The last tests cover names and the
// cryptors whose operations only fail.
struct KeyPair {
  std::string public_der;     // PKCS #1 RSAPublicKey
  std::string private_der;    // PKCS #1 RSAPrivateKey
  std::string public_pem;     // PKCS #1 in PEM armour
  std::string public_spki;    // X.509 SubjectPublicKeyInfo, DER
  std::string private_pkcs8;  // PKCS #8 PrivateKeyInfo, DER
};

// The selection picks the public part or the whole pair, and the structure picks the layout around
// it; "type-specific" means PKCS #1 for an RSA key. Failures are reported with EXPECT because the
// ASSERT macros return without a value and so cannot be used in a function that returns a string.
std::string Encode(EVP_PKEY* key, int selection, const char* type, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  // The encoder allocated the buffer because data was null, so it is copied by length, as DER may
  // hold zero bytes, and then released with OPENSSL_free.
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

KeyPair MakeKeys(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  EXPECT_NE(key, nullptr);
  // The order must follow the fields of KeyPair: they are all strings, so a swapped pair would
  // still compile.
  KeyPair k{Encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "DER", "type-specific"),
            Encode(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific"),
            Encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific"),
            Encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo"),
            Encode(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "PrivateKeyInfo")};
  EVP_PKEY_free(key);
  return k;
}

const KeyPair& Keys2048() {
  // Key generation is slow, so it runs once, on first use. Initialization of a local static is
  // thread-safe, which ConcurrentUse needs if it runs alone. The pair is never deleted, so it
  // stays valid until the process ends.
  static const KeyPair* keys = new KeyPair(MakeKeys(2048));
  return *keys;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The bytes run 7, 38, 69 and so on, and repeat only after 256, so chunks of 244 differ and a
  // swapped or repeated chunk shows up. Byte 231 is zero, so longer patterns also catch code that
  // stops at a terminator.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

class RSA2Test : public ::testing::Test {
 protected:
  Cryptor::Features Public() const { return {{"public_key", Keys2048().public_der}}; }
  Cryptor::Features Private() const { return {{"private_key", Keys2048().private_der}}; }
  RSA2 rsa_;
  macro::ContextPtr ctx_;
};

TEST_F(RSA2Test, EncryptsInChunksOf244AndDecryptsBack) {
  // A 2048-bit block is 256 bytes, and PKCS #1 v1.5 padding leaves room for 245. The cryptor still
  // cuts at 244, so 245 bytes become 244 + 1 and give two blocks, and 489 become 244 + 244 + 1 and
  // give three.
  const std::pair<size_t, size_t> cases[] = {{1, 256}, {244, 256}, {245, 512}, {488, 512}, {489, 768}};
  for (const auto& [plain_size, cipher_size] : cases) {
    const std::string plain = Pattern(plain_size);
    auto cipher = rsa_.Encrypt(ctx_, plain, Public());
    ASSERT_FALSE(cipher.err) << cipher.err.Text();
    EXPECT_EQ(cipher.value.size(), cipher_size) << plain_size;
    auto back = rsa_.Decrypt(ctx_, cipher.value, Private());
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(std::string(back.value), plain);
  }
}

TEST_F(RSA2Test, ChunksAreSeparateBlocks) {
  const std::string plain = Pattern(245);
  auto cipher = rsa_.Encrypt(ctx_, plain, Public());
  ASSERT_FALSE(cipher.err);
  // Either block decrypts without the other: the first gives 244 bytes, the second the one byte
  // left.
  auto first = rsa_.Decrypt(ctx_, cipher.value.substr(0, 256), Private());
  auto second = rsa_.Decrypt(ctx_, cipher.value.substr(256), Private());
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(std::string(first.value), plain.substr(0, 244));
  EXPECT_EQ(std::string(second.value), plain.substr(244));
  // Fresh random padding in every block: the same plaintext never gives the same ciphertext.
  EXPECT_NE(rsa_.Encrypt(ctx_, plain, Public()).value, cipher.value);
}

TEST_F(RSA2Test, EmptyBufferGivesEmptyResult) {
  // No input means no chunks, so not even a block of padding comes out.
  auto cipher = rsa_.Encrypt(ctx_, "", Public());
  EXPECT_FALSE(cipher.err);
  EXPECT_TRUE(cipher.value.empty());
  auto plain = rsa_.Decrypt(ctx_, "", Private());
  EXPECT_FALSE(plain.err);
  EXPECT_TRUE(plain.value.empty());
}

TEST_F(RSA2Test, OnlyPkcs1DerKeysAreAccepted) {
  const KeyPair& k = Keys2048();
  const std::pair<const char*, std::string> bad_public[] = {
      {"missing", ""},
      {"PEM", k.public_pem},
      {"SubjectPublicKeyInfo", k.public_spki},
      {"private key", k.private_der},
      {"trailing byte", k.public_der + '\0'},
      {"truncated", k.public_der.substr(0, k.public_der.size() - 1)},
  };
  for (const auto& [what, key] : bad_public) {
    // One map serves both calls. The signature has the full 256 bytes of a 2048-bit key, so its
    // length is no reason for Verify to fail.
    const Features f = {{"public_key", key}, {"signature", std::string(256, 'x')}};
    auto cipher = rsa_.Encrypt(ctx_, "data", f);
    ASSERT_TRUE(cipher.err) << what;
    EXPECT_EQ(cause::Coder(cipher.err), "E0000000500") << what;
    EXPECT_NE(cipher.err.As<cause::Cause>(), nullptr) << what;
    EXPECT_TRUE(cipher.value.empty()) << what;
    auto verified = rsa_.Verify(ctx_, "data", f);
    // An unusable key sets err, unlike a signature that does not match, which leaves err clear and
    // gives false.
    EXPECT_TRUE(verified.err) << what;
    EXPECT_FALSE(verified.value) << what;
  }
  const std::pair<const char*, std::string> bad_private[] = {{"missing", ""},
                                                             {"public key", k.public_der},
                                                             {"PKCS #8", k.private_pkcs8},
                                                             {"trailing byte", k.private_der + '\0'}};
  for (const auto& [what, key] : bad_private) {
    const Features f = {{"private_key", key}};
    EXPECT_EQ(cause::Coder(rsa_.Decrypt(ctx_, std::string(256, 'x'), f).err), "E0000000500") << what;
    EXPECT_EQ(cause::Coder(rsa_.Sign(ctx_, "data", f).err), "E0000000500") << what;
  }
}

TEST_F(RSA2Test, BadCiphertextFails) {
  auto cipher = rsa_.Encrypt(ctx_, Pattern(300), Public());
  ASSERT_FALSE(cipher.err);
  const std::string cases[] = {
      Pattern(300),                                     // a second block of 44 bytes
      cipher.value.substr(0, cipher.value.size() - 1),  // truncated
      std::string(256, '\xff'),                         // larger than the modulus
  };
  for (const auto& bad : cases) {
    auto plain = rsa_.Decrypt(ctx_, bad, Private());
    ASSERT_TRUE(plain.err) << bad.size();
    EXPECT_EQ(cause::Coder(plain.err), "E0000000500");
    // In the truncated case the first 256 bytes are a valid block and only the 255 after them are
    // bad, so the plaintext already recovered must be dropped.
    EXPECT_TRUE(plain.value.empty()) << "no partial result";
  }
}

TEST_F(RSA2Test, LargerKeyDecryptsInItsOwnBlockSize) {
  const KeyPair k = MakeKeys(3072);
  const std::string plain = Pattern(600);
  auto cipher = rsa_.Encrypt(ctx_, plain, {{"public_key", k.public_der}});
  ASSERT_FALSE(cipher.err) << cipher.err.Text();
  // Chunks stay at 244 bytes whatever the key size: 600 is 244 + 244 + 112. Only the output block
  // grows, to 3072 / 8 = 384 bytes.
  EXPECT_EQ(cipher.value.size(), 3u * 384u);
  auto back = rsa_.Decrypt(ctx_, cipher.value, {{"private_key", k.private_der}});
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(std::string(back.value), plain);
}

TEST_F(RSA2Test, KeyTooSmallForAChunkFails) {
  const KeyPair k = MakeKeys(1024);  // takes at most 117 bytes per block
  auto small = rsa_.Encrypt(ctx_, Pattern(100), {{"public_key", k.public_der}});
  EXPECT_FALSE(small.err);
  // 200 bytes are below 244 and so form a single chunk, which exceeds the 117 bytes this key can
  // take. Encrypt fails rather than cutting smaller chunks.
  auto cipher = rsa_.Encrypt(ctx_, Pattern(200), {{"public_key", k.public_der}});
  ASSERT_TRUE(cipher.err);
  EXPECT_EQ(cause::Coder(cipher.err), "E0000000500");
  EXPECT_TRUE(cipher.value.empty());
}

TEST_F(RSA2Test, SignAndVerify) {
  const std::string data = Pattern(1000);
  auto sig = rsa_.Sign(ctx_, data, Private());
  ASSERT_FALSE(sig.err) << sig.err.Text();
  // The signature is as long as the modulus, however long the data is.
  EXPECT_EQ(sig.value.size(), 256u);
  Features f = Public();
  f["signature"] = sig.value;
  auto ok = rsa_.Verify(ctx_, data, f);
  EXPECT_FALSE(ok.err);
  EXPECT_TRUE(ok.value);

  std::string changed = data;
  changed[500] ^= 1;
  auto bad = rsa_.Verify(ctx_, changed, f);
  // A mismatch is an answer, not an error, so callers must look at value as well as err. The same
  // holds below for an empty signature and for another valid key.
  EXPECT_FALSE(bad.err);
  EXPECT_FALSE(bad.value);

  f["signature"] = "";
  bad = rsa_.Verify(ctx_, data, f);
  EXPECT_FALSE(bad.err);
  EXPECT_FALSE(bad.value);

  const KeyPair other = MakeKeys(2048);
  auto wrong = rsa_.Verify(ctx_, data, {{"public_key", other.public_der}, {"signature", sig.value}});
  EXPECT_FALSE(wrong.err);
  EXPECT_FALSE(wrong.value);
}

// The vectors of rsa2_vectors.h, made by the openssl command: our signature of the message is
// byte for byte the one openssl made with SHA-256 (PKCS #1 v1.5 signatures are deterministic), a
// SHA-1 signature of it does not verify, and blocks that openssl encrypted decrypt.
TEST(RSA2VectorsTest, AgreesWithTheOpensslCommand) {
  // The vectors contain line breaks, including one right after the opening of the raw string,
  // which the decoder skips.
  auto bytes = [](std::string_view base64) {
    auto b = Base64Decode(base64);
    EXPECT_FALSE(b.err) << b.err.Text();
    return b.value;
  };
  const std::string private_key = bytes(vectors::kPrivateKey);
  const std::string public_key = bytes(vectors::kPublicKey);
  const std::string sha256 = bytes(vectors::kSignatureSha256);
  const std::string sha1 = bytes(vectors::kSignatureSha1);
  const macro::ContextPtr ctx;
  const RSA2 rsa;

  auto sig = rsa.Sign(ctx, std::string(vectors::kMessage), {{"private_key", private_key}});
  ASSERT_FALSE(sig.err) << sig.err.Text();
  // Compared inside EXPECT_TRUE so that a failure prints base64 instead of raw bytes.
  EXPECT_TRUE(std::string(sig.value) == sha256) << Base64Encode(sig.value);

  auto ok =
      rsa.Verify(ctx, std::string(vectors::kMessage), {{"public_key", public_key}, {"signature", sha256}});
  EXPECT_FALSE(ok.err);
  EXPECT_TRUE(ok.value);
  auto other_digest =
      rsa.Verify(ctx, std::string(vectors::kMessage), {{"public_key", public_key}, {"signature", sha1}});
  EXPECT_FALSE(other_digest.err);
  EXPECT_FALSE(other_digest.value);

  std::string plain(300, '\0');
  // Rebuilds the text that was encrypted: i * 7 % 26 runs 0, 7, 14, 21, 2, giving "ahovc" and so
  // on. Its 300 bytes were encrypted as 244 + 56, so Decrypt has to join two blocks.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i * 7 % 26);
  auto back = rsa.Decrypt(ctx, bytes(vectors::kCiphertext), {{"private_key", private_key}});
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(std::string(back.value), plain);
}

TEST_F(RSA2Test, HashComputesNothing) {
  // Hash reports success with an empty value, whereas the unimplemented cryptors return an error
  // for it.
  auto h = rsa_.Hash(ctx_, "anything", {});
  EXPECT_FALSE(h.err);
  EXPECT_TRUE(h.value.empty());
}

TEST_F(RSA2Test, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; failures can be
    // captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Sizes run from 0 to 304, so the threads mix empty input, single blocks and, for t = 3,
        // two blocks.
        const std::string plain = Pattern(static_cast<size_t>(100 * t + i));
        auto c = rsa_.Encrypt(ctx_, plain, Public());
        auto p = rsa_.Decrypt(ctx_, c.value, Private());
        if (c.err || p.err || std::string(p.value) != plain) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CryptorNamesTest, Annotations) {
  EXPECT_EQ(RSA2().Att()->Name, "RSA2");
  // The cryptor is a temporary that is gone after this line, so what Att returns must stay usable
  // without it.
  const auto att = Unimplemented("sm4").Att();
  EXPECT_EQ(att->Name, "sm4");
  EXPECT_EQ(att->Priority, 0);
  EXPECT_FALSE(att->Prototype);
  EXPECT_TRUE(att->Alias.empty());
}

TEST(CryptorNamesTest, UnimplementedOperationsFail) {
  const macro::ContextPtr ctx;
  const Cryptor::Features f = {{"public_key", "k"}};
  for (const char* name : {"sm2", "sm3", "sm4", "x509"}) {
    const Unimplemented c(name);
    // These four share one signature and can be looped over; Verify yields a bool and is checked
    // separately. The code differs from the E0000000500 that RSA2 gives for bad keys or data.
    for (auto op : {&Cryptor::Decrypt, &Cryptor::Encrypt, &Cryptor::Hash, &Cryptor::Sign}) {
      auto r = (c.*op)(ctx, "data", f);
      EXPECT_EQ(cause::Coder(r.err), "E0000000600") << name;
      EXPECT_TRUE(r.value.empty()) << name;
    }
    auto v = c.Verify(ctx, "data", f);
    EXPECT_EQ(cause::Coder(v.err), "E0000000600") << name;
    EXPECT_FALSE(v.value) << name;
  }
}

}  // namespace
}  // namespace mesh::crypt
