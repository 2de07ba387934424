// Tests of the sidecar's mesh service: the registration it sends, the activity flag, the
// listeners it opens and closes, the periodic check, and the method table of its proxy.
#include "mesh/sidecar/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "../types/capture.h"
#include "mesh/macro/env.h"
#include "mesh/macro/method.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/sidecar/aware.h"
#include "mesh/sys/process.h"
#include "mesh/tool/settings.h"
#include "registrations.h"

namespace mesh::sidecar {
namespace {

using testing::Registrations;

class SidecarServiceTest : public ::testing::Test {
 protected:
  SidecarServiceTest()
      : network_(std::make_shared<mpc::testing::FakeNetwork>()),
        registry_(std::make_shared<Registrations>()),
        net_(macro::ReplaceForTest<didor::Network>("mesh-sys", network_)),
        reg_(macro::ReplaceForTest<didor::Registry>("mesh-mpi", registry_)),
        sched_(macro::ReplaceForTest<didor::Scheduler>("mesh-sys",
                                                       std::make_shared<mpc::testing::FakeScheduler>())) {
    // The service sends through the registry that the runtime-aware component binds.
    EXPECT_FALSE(SidecarRuntimeAware().Init());
    table_ = testing::TestTable();
    service_ = std::make_shared<MeshSidecar>(table_.get());
  }

  std::shared_ptr<mpc::testing::FakeNetwork> network_;
  std::shared_ptr<Registrations> registry_;
  macro::Replacement net_;
  macro::Replacement reg_;
  macro::Replacement sched_;
  std::unique_ptr<boost::Selectors> table_;
  std::shared_ptr<MeshSidecar> service_;
};

TEST_F(SidecarServiceTest, AllocateRegistersTheTunnelThenHandsOutTheListeners) {
  types::Capture logs;
  auto addresses = service_->Allocate(mpc::Context(), "inst");
  ASSERT_FALSE(addresses.err) << addresses.err.Text();
  ASSERT_TRUE(addresses.value.has_value());
  EXPECT_EQ(addresses.value->size(), 3u);  // the default targets
  for (const char* name : {"zuvado", "vedaz", "zazovav"}) EXPECT_EQ(addresses.value->count(name), 1u) << name;
  EXPECT_TRUE(table_->active.load());
  EXPECT_TRUE(logs.HoldsAt("INF", "Listening and serving TCP  1.3 on " + addresses.value->at("zuvado")));

  auto sent = registry_->All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].put);
  EXPECT_TRUE(sent[0].ignore_isolate);
  const auto& r = *sent[0].registration;
  const std::string gateway = tool::Runtime().Host + ":7300";
  EXPECT_EQ(r.Kind, "transport");
  EXPECT_EQ(r.Name, tool::Name());
  EXPECT_EQ(r.InstanceId, tool::InstanceId());
  EXPECT_EQ(r.Address, gateway);
  EXPECT_GT(r.Timestamp, 0);
  ASSERT_TRUE(r.Attachments.has_value());
  EXPECT_TRUE(r.Attachments->empty());
  const auto* metadata = r.Content.As<std::shared_ptr<types::Metadata>>();
  ASSERT_NE(metadata, nullptr);
  ASSERT_TRUE((*metadata)->References.has_value());
  EXPECT_TRUE((*metadata)->References->empty());
  ASSERT_TRUE((*metadata)->Services.has_value());
  ASSERT_EQ((*metadata)->Services->size(), 3u);
  for (const auto& service : *(*metadata)->Services) {
    EXPECT_EQ(addresses.value->count(service->Name), 1u) << service->Name;
    EXPECT_EQ(service->Kind, "TCPService");
    EXPECT_EQ(service->Address, gateway);
    EXPECT_EQ(service->Node, "LX0000000000000");
    EXPECT_EQ(service->Inst, "JG0100000000000000");
    EXPECT_EQ(service->Sets, tool::Name());
    EXPECT_EQ(service->Lang, "C++");
    EXPECT_EQ(service->URN, "");
    EXPECT_EQ(service->Flags, 0);
  }

  // Again: a second registration, the same listeners.
  auto again = service_->Allocate(mpc::Context(), "inst");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value, addresses.value);
  EXPECT_EQ(registry_->All().size(), 2u);

  // The registry bound at start-up is the one used, not one filed after it.
  auto later = std::make_shared<Registrations>();
  macro::Replacement filed_later = macro::ReplaceForTest<didor::Registry>("mesh-mpi", later);
  ASSERT_FALSE(service_->Allocate(mpc::Context(), "inst").err);
  EXPECT_EQ(registry_->All().size(), 3u);
  EXPECT_TRUE(later->All().empty());
}

TEST_F(SidecarServiceTest, AnIdThatIsNotALabelIsRefusedBeforeAnythingHappens) {
  auto addresses = service_->Allocate(mpc::Context(), "a.b");
  ASSERT_TRUE(addresses.err);
  ASSERT_NE(addresses.err.As<cause::Cause>(), nullptr);
  EXPECT_EQ(addresses.err.As<cause::Cause>()->GetCode(), "E0000000400");
  EXPECT_FALSE(table_->active.load());
  EXPECT_TRUE(registry_->All().empty());
}

TEST_F(SidecarServiceTest, AFailingRegistryOpensNothingAndKeepsTheListeners) {
  registry_->Fail = cause::Error::Plain("registry down");
  types::Capture logs;
  auto addresses = service_->Allocate(mpc::Context(), "inst");
  ASSERT_TRUE(addresses.err);
  EXPECT_NE(addresses.err.Text().find("registry down"), std::string::npos);
  ASSERT_NE(addresses.err.As<cause::Cause>(), nullptr);
  EXPECT_EQ(addresses.err.As<cause::Cause>()->GetCode(), "E0000000500");  // wrapped as a system error
  EXPECT_TRUE(table_->active.load());                                     // set, and left set
  EXPECT_FALSE(logs.Holds("Listening and serving"));

  registry_->Fail = {};
  auto opened = service_->Allocate(mpc::Context(), "inst");
  ASSERT_FALSE(opened.err);
  // Finalize whose Unregister fails: cleared, and the listeners stay open.
  registry_->Fail = cause::Error::Plain("registry down");
  EXPECT_TRUE(service_->Finalize(mpc::Context(), "inst"));
  EXPECT_FALSE(table_->active.load());
  auto same = table_->Allocate(mpc::Context(), "inst");
  EXPECT_EQ(same.value, *opened.value);
  registry_->Fail = {};
  ASSERT_FALSE(service_->Finalize(mpc::Context(), "inst"));
  auto sent = registry_->All();
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back().put);
  EXPECT_TRUE(sent.back().ignore_isolate);
}

TEST_F(SidecarServiceTest, ThePeriodicCheckRegistersOnlyWhileActiveOrFixed) {
  TcpRegister check(table_.get());
  ASSERT_EQ(check.Btt().size(), 1u);
  EXPECT_EQ(check.Btt()[0]->Topic, "mesh.tcp.register");
  EXPECT_EQ(check.Btt()[0]->Code, "");
  EXPECT_EQ(check.Att()->Name, "sidecar");
  {
    types::Capture logs;
    ASSERT_FALSE(check.Listen(mpc::Context(), nullptr));
    EXPECT_TRUE(logs.HoldsAt("WRN", "Sidecar register is inactive."));
  }
  EXPECT_TRUE(registry_->All().empty());

  ASSERT_FALSE(service_->Allocate(mpc::Context(), "a").err);
  ASSERT_FALSE(service_->Allocate(mpc::Context(), "b").err);
  ASSERT_FALSE(check.Listen(mpc::Context(), nullptr));
  EXPECT_EQ(registry_->All().size(), 3u);
  // Finalize of one institution ends the activity of the whole sidecar.
  ASSERT_FALSE(service_->Finalize(mpc::Context(), "a"));
  ASSERT_FALSE(check.Listen(mpc::Context(), nullptr));
  EXPECT_EQ(registry_->All().size(), 4u);  // only the Unregister

  const macro::Modes before = macro::GetMode();
  macro::SetMode(before | macro::FixedSidecar);
  ASSERT_FALSE(check.Listen(mpc::Context(), nullptr));
  macro::SetMode(before);
  ASSERT_EQ(registry_->All().size(), 5u);
  EXPECT_TRUE(registry_->All().back().put);
  // A failing registry: the check returns the error.
  registry_->Fail = cause::Error::Plain("registry down");
  macro::SetMode(before | macro::FixedSidecar);
  EXPECT_TRUE(check.Listen(mpc::Context(), nullptr));
  macro::SetMode(before);
}

// The institutions that hold listeners at once are bounded: a new one past the bound is refused
// with code E0000000503 before anything is sent, set or opened, told once as the refusals begin
// and once as a Finalize ends them; an institution that holds its listeners is still served.
TEST_F(SidecarServiceTest, AllocatePastTheBoundOnInstitutionsOpensNothing) {
  auto table = testing::TestTable(2);
  MeshSidecar service(table.get());
  types::Capture logs;
  auto a = service.Allocate(mpc::Context(), "a");
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(service.Allocate(mpc::Context(), "b").err);
  ASSERT_FALSE(service.Finalize(mpc::Context(), "b"));
  ASSERT_FALSE(service.Allocate(mpc::Context(), "b").err);
  const size_t sent = registry_->All().size();
  const int64_t open = sys::OpenDescriptors();
  // Through the service, and through the table alone.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    table->active.store(false);
    const cause::Error refused =
        i < 2 ? service.Allocate(mpc::Context(), "c").err : table->Allocate(mpc::Context(), "c").err;
    ASSERT_TRUE(refused);
    EXPECT_EQ(cause::Coder(refused), "E0000000503") << refused.Text();
    EXPECT_FALSE(table->active.load());
  }
  EXPECT_EQ(registry_->All().size(), sent);
  EXPECT_EQ(sys::OpenDescriptors(), open);
  // An institution that holds its listeners gets them again; a Finalize makes room.
  auto again = service.Allocate(mpc::Context(), "a");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value, a.value);
  ASSERT_FALSE(service.Finalize(mpc::Context(), "a"));
  ASSERT_FALSE(service.Allocate(mpc::Context(), "c").err);
  EXPECT_EQ(logs.CountAt("WRN", "Allocate: 2 institutions hold listeners, the most at once"), 1);
  EXPECT_EQ(
      logs.CountAt("INF", "Allocate: 1 institutions hold listeners, under the most of 2; 3 were refused"), 1);
}

TEST(SidecarProxyTest, TheMethodTableNamesTheSidecarAndItsServices) {
  auto proxy = proxy::NewProxy<Sidecar>();
  auto* methods = dynamic_cast<macro::Interface*>(proxy.get());
  ASSERT_NE(methods, nullptr);
  const macro::MethodTable table = methods->GetMethods();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("Allocate")->GetTName(), "Sidecar");
  EXPECT_EQ(table.at("Allocate")->GetMPI()->Rtt()->Name, "${mesh.name}.sidecar.allocate");
  EXPECT_EQ(table.at("Finalize")->GetTName(), "Sidecar");
  EXPECT_EQ(table.at("Finalize")->GetMPI()->Rtt()->Name, "${mesh.name}.sidecar.finalize");
  EXPECT_NE(table.at("Allocate")->NewInbound(), nullptr);
}

}  // namespace
}  // namespace mesh::sidecar
