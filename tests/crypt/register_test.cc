// Registration of the cryptors in the process registry (its own executable: it fills the
// process-wide registry).
#include "mesh/crypt/register.h"

#include <gtest/gtest.h>

#include "mesh/crypt/cryptor.h"
#include "mesh/crypt/rsa2.h"
#include "mesh/macro/registry.h"

namespace mesh::crypt {
namespace {

TEST(RegisterCryptorsTest, EveryNameUnderCryptor) {
  RegisterCryptors();
  macro::ServiceLoader& loader = macro::Load<Cryptor>();
  EXPECT_EQ(macro::Inspect<Cryptor>(), "Cryptor");
  EXPECT_EQ(loader.Name(), "RSA2");  // the first registered names the loader's default
  EXPECT_NE(std::dynamic_pointer_cast<RSA2>(loader.Default()), nullptr);
  for (const char* name : {"RSA2", "sm2", "sm3", "sm4", "x509"}) {
    auto c = loader.GetAs<Cryptor>(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(loader.Get(name)->Att()->Name, name);
  }
  EXPECT_EQ(loader.List().size(), 5u);
  auto sm4 = loader.GetAs<Cryptor>("sm4");
  EXPECT_EQ(cause::Coder(sm4->Encrypt(nullptr, "x", {}).err), "E0000000600");
}

}  // namespace
}  // namespace mesh::crypt
