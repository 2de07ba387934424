// The metadata registration with the subset and group settings set: a process of its own, since
// settings that are not empty are kept for the life of the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "eden_fakes.h"
#include "mesh/macro/registry.h"

namespace mesh::mpc::testing {
namespace {

class GroupedProcess final : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("MESH_SUBSET", "canary", 1);
    setenv("mesh.group", "blue", 1);
  }
};

::testing::Environment* const kProcess = ::testing::AddGlobalTestEnvironment(new EdenProcess);
::testing::Environment* const kGrouped = ::testing::AddGlobalTestEnvironment(new GroupedProcess);

TEST(EdenSettingsTest, EveryRecordCarriesTheSubsetAndGroup) {
  MeshSys sys;
  sys.Bind();
  auto proxy = std::make_shared<FakeProxy<didor::Builtin>>();
  auto stub = std::make_shared<FakeStub<didor::Builtin>>();
  auto proxy_r = macro::ReplaceForTest<didor::Builtin>(proxy);
  auto stub_r = macro::ReplaceForTest<didor::Builtin>(stub);
  auto eden = std::make_shared<MeshEden>();
  macro::ContextPtr ctx = Background();
  ASSERT_FALSE(eden->Start(ctx, nullptr));

  // Two runs give the same records: the group is written on what is sent, once per run.
  for (const auto& records : {eden->newRegistration(ctx, false), eden->newRegistration(ctx, false)}) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Name, "mesh");
    EXPECT_EQ(records[0]->Attachments->at("mesh-subset"), "canary");
    EXPECT_EQ(records[0]->Attachments->at("mesh-group"), "blue");
    ASSERT_EQ(ContentOf(*records[0]).Services->size(), 6u);
    for (const auto& service : *ContentOf(*records[0]).Services) {
      EXPECT_EQ(service->Group, "blue");
      EXPECT_EQ(service->Attrs, (std::map<std::string, std::string>{{"mesh-group", "blue"}}));
    }
  }
}

}  // namespace
}  // namespace mesh::mpc::testing
