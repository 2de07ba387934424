// Runs in a process of its own: it fills the process-wide registry.
#include "mesh/codec/register.h"

#include <gtest/gtest.h>

#include "mesh/codec/codec.h"
#include "mesh/macro/registry.h"

namespace mesh::codec {
namespace {

TEST(RegisterCodecsTest, SixCodecsUnderCodecWithJsonAsDefault) {
  RegisterCodecs();
  RegisterCodecs();  // a second call changes nothing
  macro::ServiceLoader& loader = macro::Load<Codec>();
  EXPECT_EQ(macro::Inspect<Codec>(), "Codec");
  ASSERT_TRUE(loader.Default());
  EXPECT_EQ(loader.Default()->Att()->Name, "json");
  EXPECT_EQ(loader.List().size(), 6u);
  for (const char* name : {"json", "protobuf", "protobuf4", "toml", "xml", "yaml"}) {
    auto c = loader.GetAs<Codec>(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->Att()->Name, name);
    EXPECT_EQ(c->Att()->Priority, 0);
    EXPECT_TRUE(c->Att()->Alias.empty());
    EXPECT_EQ(c, loader.GetAs<Codec>(name));  // one shared instance
  }
  EXPECT_FALSE(loader.Get("thrift"));
  auto json = loader.GetAs<Codec>("json");
  EXPECT_EQ(json->EncodeString(macro::Any::Of<std::string>("<")).value, "\"\\u003c\"");
}

}  // namespace
}  // namespace mesh::codec
