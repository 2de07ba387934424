#include "mesh/sidecar/register.h"

#include <gtest/gtest.h>

#include "mesh/codec/codec.h"
#include "mesh/crypt/cryptor.h"
#include "mesh/didor/singularity.h"
#include "mesh/macro/registry.h"

namespace mesh::sidecar {
namespace {

// Every provider is filed by the one ordered registration, and the defaults follow from it.
TEST(RegisterAllTest, FilesEveryComponentInOrder) {
  RegisterAll();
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

}  // namespace
}  // namespace mesh::sidecar
