#include "mesh/sidecar/register.h"

#include <gtest/gtest.h>

#include "mesh/codec/codec.h"
#include "mesh/crypt/cryptor.h"
#include "mesh/didor/singularity.h"
#include "mesh/macro/registry.h"

namespace mesh::sidecar {
namespace {

// RegisterAll is called once per process.
void RegisterOnce() {
  static const bool done = (RegisterAll(), true);
  (void)done;
}

// Every provider is filed by the one ordered registration, and the defaults follow from it.
TEST(RegisterAllTest, FilesEveryComponentInOrder) {
  RegisterOnce();
  macro::ServiceLoader& codecs = macro::Load<codec::Codec>();
  EXPECT_EQ(codecs.Name(), "json");
  for (const char* name : {"json", "protobuf", "protobuf4", "toml", "xml", "yaml"}) {
    EXPECT_NE(codecs.GetAs<codec::Codec>(name), nullptr) << name;
  }
  macro::ServiceLoader& cryptors = macro::Load<crypt::Cryptor>();
  EXPECT_EQ(cryptors.Name(), "RSA2");
  for (const char* name : {"RSA2", "sm2", "sm3", "sm4", "x509"}) {
    EXPECT_NE(cryptors.GetAs<crypt::Cryptor>(name), nullptr) << name;
  }
  EXPECT_NE(macro::Load<didor::Singularity>().GetAs<didor::Singularity>("mesh-nop"), nullptr);
}

// Every registered provider builds a new Att at each call, with the same fields each time.
TEST(RegisterAllTest, EveryProviderGivesAFreshAttAtEachCall) {
  RegisterOnce();
  const auto loaders = macro::Ark().Loaders();
  ASSERT_GE(loaders.size(), 3u);
  size_t providers = 0;
  for (const auto& loader : loaders) {
    for (const auto& provider : loader->List()) {
      SCOPED_TRACE(loader->Name());
      ASSERT_NE(provider, nullptr);
      const std::shared_ptr<macro::Att> a = provider->Att(), b = provider->Att();
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      SCOPED_TRACE(a->Name);
      EXPECT_NE(a, b);
      EXPECT_NE(a->String(), b->String());
      EXPECT_FALSE(a->Name.empty());
      EXPECT_EQ(a->Name, b->Name);
      EXPECT_EQ(a->Pattern, b->Pattern);
      EXPECT_EQ(a->Priority, b->Priority);
      EXPECT_EQ(a->Prototype, b->Prototype);
      EXPECT_EQ(a->Alias, b->Alias);
      // Changing one leaves the provider's next one as it was.
      a->Name += "-changed";
      a->Alias.push_back("changed");
      const std::shared_ptr<macro::Att> c = provider->Att();
      EXPECT_EQ(c->Name, b->Name);
      EXPECT_EQ(c->Alias, b->Alias);
      ++providers;
    }
  }
  // The six codecs, five cryptors and the model's provider at least.
  EXPECT_GE(providers, 12u);
}

}  // namespace
}  // namespace mesh::sidecar
