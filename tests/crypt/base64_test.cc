// Tests of the base64 text form.
#include "mesh/crypt/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace mesh::crypt {
namespace {

// Drives Base64Encode and Base64Decode with fixed pairs, random bytes and malformed texts, then
// repeats a short check through the Format object that Base64() returns. Decoding gives a result
// with err and value, and a rejected text must set err. The tests share no state, so they can run
// in any order.
TEST(Base64Test, EncodesRfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each padding form. The last pair reaches
  // the two symbols outside letters and digits: bits 111110 111111 1111(00) are 62, 63 and 60,
  // which give "+/8" and one "=".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text) << plain;
    auto back = Base64Decode(text);
    EXPECT_FALSE(back.err) << text;
    EXPECT_EQ(back.value, plain) << text;
  }
}

TEST(Base64Test, LongInputStaysOnOneLine) {
  const std::string bytes(1000, '\x7f');
  const std::string text = Base64Encode(bytes);
  // 1000 bytes are 333 full groups and one byte over, so 334 groups of 4 symbols.
  EXPECT_EQ(text.size(), 1336u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Base64Test, RoundTripsWithLineBreaksAnywhere) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 100, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text = Base64Encode(bytes);
    const int breaks = static_cast<int>(rng() % 5);
    // The + 1 allows a break at the very end and keeps the divisor above zero for empty text. A
    // later break may split an earlier "\r\n", so the decoder must also skip a "\r" that no "\n"
    // follows.
    for (int k = 0; k < breaks; ++k) text.insert(rng() % (text.size() + 1), (rng() & 1) ? "\r\n" : "\n");
    auto back = Base64Decode(text);
    ASSERT_FALSE(back.err) << text << " " << back.err.Text();
    EXPECT_EQ(back.value, bytes);
  }
}

TEST(Base64Test, RejectsInvalidTextWithPlainError) {
  // Offsets count from 0. An unpadded last group is reported at its start, but "Zg=" at 3, where
  // the second "=" should stand.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},         // missing padding
      {"Zm8", "illegal base64 data at input byte 0"},        // missing padding
      {"Zg=", "illegal base64 data at input byte 3"},        // half the padding
      {"Z===", "illegal base64 data at input byte 1"},       // padding after one symbol
      {"Zg==Zg==", "illegal base64 data at input byte 4"},   // characters after the padding
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},  // blanks are not skipped
      {"Zm9*", "illegal base64 data at input byte 3"},       // wrong character
      {"Zm-_", "illegal base64 data at input byte 2"},       // URL alphabet is not standard
      {"=", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, message] : cases) {
    auto got = Base64Decode(text);
    ASSERT_TRUE(got.err) << text;
    EXPECT_EQ(got.err.Text(), message) << text;
    EXPECT_EQ(got.err.As<cause::Cause>(), nullptr) << text;
  }
}

TEST(Base64Test, FormatInstanceUsesTheSameForm) {
  const Format& f = Base64();
  for (auto form : {&Format::FormPlain, &Format::FormKey, &Format::FormSIG, &Format::FormCipher}) {
    // The header argument must leave no trace in the text.
    auto text = (f.*form)("foob", {"HEADER"});
    EXPECT_FALSE(text.err);
    EXPECT_EQ(text.value, "Zm9vYg==");
  }
  for (auto inform : {&Format::InformPlain, &Format::InformKey, &Format::InformSIG, &Format::InformCipher}) {
    auto bytes = (f.*inform)("Zm9v\r\nYg==\n");
    EXPECT_FALSE(bytes.err);
    EXPECT_EQ(bytes.value, "foob");
    EXPECT_TRUE((f.*inform)("Zm9vYg").err);
  }
}

}  // namespace
}  // namespace mesh::crypt
