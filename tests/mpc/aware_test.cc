// The runtime binding of the call core: a collaborator that is missing, or not of its interface,
// ends the process with a fatal line naming the interface.
#include "mesh/mpc/aware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../log/testing.h"
#include "fakes.h"
#include "mesh/codec/codec.h"
#include "mesh/macro/env.h"

namespace mesh::mpc {
namespace {

enum class Missing { kNetwork, kRegistry, kScheduler, kJSON, kBuiltin };

// Files every collaborator but one, which is filed as a provider of no interface (or, with
// unfiled, not at all), and runs the call core's Init.
void BindWithout(Missing missing, bool unfiled) {
  testing::MeshSys sys;
  std::vector<macro::Replacement> hidden;
  auto hide = [&](macro::ServiceLoader& loader, const std::string& name) {
    if (!unfiled) hidden.push_back(loader.ReplaceForTest(name, std::make_shared<testing::Stranger>(name)));
  };
  switch (missing) {
    case Missing::kNetwork:
      sys.network_r.Restore();
      hide(macro::Load<didor::Network>(), "mesh-sys");
      break;
    case Missing::kRegistry:
      sys.registry_r.Restore();
      hide(macro::Load<didor::Registry>(), "mesh-sys");
      break;
    case Missing::kScheduler:
      sys.scheduler_r.Restore();
      hide(macro::Load<didor::Scheduler>(), "mesh-sys");
      break;
    case Missing::kJSON:
      hidden.push_back(
          macro::Load<codec::Codec>().ReplaceForTest("json", std::make_shared<testing::Stranger>("json")));
      break;
    case Missing::kBuiltin:
      sys.builtin_r.Restore();
      hide(macro::Load<didor::Builtin>(), "mesh-sys");
      break;
  }
  sys.Bind();
}

TEST(AwareTest, AMissingCollaboratorIsFatal) {
  struct Case {
    Missing missing;
    bool unfiled;
    std::string line;
  };
  const Case cases[] = {
      {Missing::kNetwork, true, "FATAL No Network provider named mesh-sys exist "},
      {Missing::kNetwork, false, "FATAL No Network provider named mesh-sys exist "},
      {Missing::kRegistry, false, "FATAL No Registry provider named mesh-sys exist "},
      {Missing::kScheduler, false, "FATAL No Scheduler provider named mesh-sys exist "},
      {Missing::kJSON, false, "FATAL No Codec provider named json exist "},
      {Missing::kBuiltin, true, "FATAL No Builtin provider named mesh-sys exist "},
  };
  for (const Case& c : cases) {
    auto r = log::testing::RunChild([&] {
      macro::SetMode(macro::NoStdColor);
      BindWithout(c.missing, c.unfiled);
      std::_Exit(0);  // Init returned: the failure went unnoticed
    });
    ASSERT_TRUE(r.exited) << c.line << "\n" << r.out << r.err;
    EXPECT_EQ(r.status, 1) << c.line << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\n" << r.out;
  }
}

}  // namespace
}  // namespace mesh::mpc
