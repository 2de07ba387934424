// The gateway hook "sidecar" on its fixed port 7300, its runtime-aware component and the
// bootstrap's runtime-aware component, through the process registry.
#include "mesh/sidecar/hook.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "../boost/support.h"
#include "../mpc/fakes.h"
#include "../system/support.h"
#include "../types/capture.h"
#include "mesh/boost/tls.h"
#include "mesh/codec/register.h"
#include "mesh/crypt/register.h"
#include "mesh/didor/register.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/sidecar/runtime.h"
#include "mesh/sidecar/service.h"
#include "mesh/system/scheduler.h"
#include "netns.h"
#include "registrations.h"
#include "support.h"

namespace mesh::sidecar {
namespace {

using mpc::testing::FakeScheduler;
using mpc::testing::Unimplemented;

void RegisterOnce() {
  static const bool done = [] {
    codec::RegisterCodecs();
    crypt::RegisterCryptors();
    didor::RegisterModel();
    RegisterDaemon();
    return true;
  }();
  (void)done;
}

std::shared_ptr<didor::RuntimeAware> AwareNamed(const std::string& name) {
  return macro::Load<didor::RuntimeAware>().GetAs<didor::RuntimeAware>(name);
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_OWN_NETWORK();
    RegisterOnce();
    const auto& pki = boost::testing::TestPki();
    ::setenv("MESH_GATEWAY_CERT", pki.cert.c_str(), 1);
    ::setenv("MESH_GATEWAY_KEY", pki.rsa_key.c_str(), 1);
    scheduler_ = std::make_shared<FakeScheduler>();
    replaced_.push_back(macro::ReplaceForTest<didor::Scheduler>(scheduler_));
    replaced_.push_back(
        macro::ReplaceForTest<didor::Registry>(std::make_shared<Unimplemented<didor::Registry>>("mesh-mpi")));
    ASSERT_FALSE(AwareNamed("mesh.sidecar.runtime")->Init());
    hook_ = macro::Load<didor::RuntimeHook>().GetAs<didor::RuntimeHook>("sidecar");
    ASSERT_NE(hook_, nullptr);
  }
  void TearDown() override {
    if (hook_) {
      EXPECT_FALSE(hook_->Stop(mpc::Context(), runtime_));
    }
    while (!replaced_.empty()) replaced_.pop_back();
  }
  size_t Periods() {
    std::lock_guard lock(scheduler_->mu);
    return scheduler_->periods.size();
  }

  std::shared_ptr<FakeScheduler> scheduler_;
  std::vector<macro::Replacement> replaced_;
  std::shared_ptr<didor::RuntimeHook> hook_;
  std::shared_ptr<didor::Runtime> runtime_ = std::make_shared<didor::MeshRuntime>();
};

TEST_F(HookTest, StartListensOn7300AndSchedulesTheRegistrationCheck) {
  types::Capture log;
  ASSERT_FALSE(hook_->Start(mpc::Context(), runtime_));
  EXPECT_TRUE(testing::Connects(7300));
  EXPECT_TRUE(log.HoldsAt("INF", "Listening and serving TCP  1.3 on 0.0.0.0:7300")) << log.Text();
  EXPECT_TRUE(log.HoldsAt("INF", "Health stats with job-1")) << log.Text();
  std::lock_guard lock(scheduler_->mu);
  ASSERT_EQ(scheduler_->periods.size(), 1u);
  EXPECT_EQ(scheduler_->periods[0].first, std::chrono::seconds(30));
  EXPECT_EQ(scheduler_->periods[0].second->Topic, "mesh.tcp.register");
  EXPECT_EQ(scheduler_->periods[0].second->Code, "");
}

TEST_F(HookTest, StopClosesTheListenerAndEveryLaterOrConcurrentStopSucceeds) {
  ASSERT_FALSE(hook_->Start(mpc::Context(), runtime_));
  cause::Error a, b;
  std::thread other([&] { a = hook_->Stop(mpc::Context(), runtime_); });
  b = hook_->Stop(mpc::Context(), runtime_);
  other.join();
  EXPECT_FALSE(a) << a.Text();
  EXPECT_FALSE(b) << b.Text();
  EXPECT_FALSE(testing::Connects(7300));
  EXPECT_FALSE(hook_->Stop(mpc::Context(), runtime_));
  // Started again after its stop, on a fresh gateway.
  ASSERT_FALSE(hook_->Start(mpc::Context(), runtime_));
  EXPECT_TRUE(testing::Connects(7300));
  EXPECT_EQ(Periods(), 2u);
}

TEST_F(HookTest, RefreshStopsThenStartsAFreshGateway) {
  ASSERT_FALSE(hook_->Start(mpc::Context(), runtime_));
  // A second start while listening is refused and leaves the gateway as it is.
  EXPECT_TRUE(hook_->Start(mpc::Context(), runtime_));
  types::Capture log;
  ASSERT_FALSE(hook_->Refresh(mpc::Context(), runtime_));
  EXPECT_TRUE(testing::Connects(7300));
  EXPECT_TRUE(log.Holds("accept tcp 0.0.0.0:7300: use of closed network connection")) << log.Text();
  EXPECT_TRUE(log.Holds("Listening and serving TCP  1.3 on 0.0.0.0:7300")) << log.Text();
  EXPECT_EQ(Periods(), 2u);
}

TEST_F(HookTest, AStartThatCannotLoadItsKeyPairOrScheduleFails) {
  ::setenv("MESH_GATEWAY_KEY", boost::testing::TestPki().other_key.c_str(), 1);
  EXPECT_TRUE(hook_->Start(mpc::Context(), runtime_));
  EXPECT_FALSE(testing::Connects(7300));
  EXPECT_EQ(Periods(), 0u);

  ::setenv("MESH_GATEWAY_KEY", boost::testing::TestPki().rsa_key.c_str(), 1);
  scheduler_->PeriodFail = cause::Errorf("scheduler %s", "refused");
  cause::Error err = hook_->Start(mpc::Context(), runtime_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("scheduler refused"));
}

// The hook with the process's scheduler, on a clock moved by hand, and the "sidecar" listener: the
// check runs at the start and then every 30 seconds, registers only while the sidecar is active,
// and a failing registration is logged by the scheduler as "Pub <topic>:<code>, <error>".
TEST_F(HookTest, WithTheRealSchedulerTheCheckRunsAtTheStartThenEveryThirtySeconds) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<system::testing::ManualClock>();
  system::SystemScheduler::Options options;
  options.jobs.clock = clock;
  // The registry is told of a run before that run has returned: room for three runs in flight,
  // so that moving the clock at once never finds the last run still going and skips the next.
  options.jobs.workers = 4;
  auto scheduler = std::make_shared<system::SystemScheduler>(options);
  auto registry = std::make_shared<testing::Registrations>();
  std::unique_ptr<boost::Selectors> table = testing::TestTable();
  auto check = std::make_shared<TcpRegister>(table.get());
  MeshSidecar service(table.get());
  const size_t fixture = replaced_.size();
  replaced_.push_back(macro::ReplaceForTest<didor::Scheduler>(scheduler));
  replaced_.push_back(macro::ReplaceForTest<didor::Registry>("mesh-mpi", registry));
  replaced_.push_back(macro::ReplaceForTest<didor::Listener>(check));
  replaced_.push_back(
      macro::ReplaceForTest<didor::Network>("mesh-sys", std::make_shared<mpc::testing::FakeNetwork>()));
  ASSERT_FALSE(AwareNamed("mesh.sidecar.runtime")->Init());

  types::StdoutFile out;
  ASSERT_FALSE(hook_->Start(mpc::Context(), runtime_));
  ASSERT_TRUE(out.Await("Sidecar register is inactive.")) << out.Text();
  EXPECT_TRUE(registry->All().empty());
  ASSERT_FALSE(service.Allocate(mpc::Context(), "a").err);
  ASSERT_EQ(registry->All().size(), 1u);
  clock->Advance(30s);
  ASSERT_EQ(registry->WaitFor(2), 2u);
  EXPECT_TRUE(registry->All()[1].put);
  EXPECT_TRUE(registry->All()[1].ignore_isolate);
  registry->SetFail(cause::Error::Plain("registry down"));
  clock->Advance(30s);
  ASSERT_EQ(registry->WaitFor(3), 3u);
  EXPECT_TRUE(out.Await("Pub mesh.tcp.register:, registry down")) << out.Text();
  registry->SetFail({});
  ASSERT_FALSE(service.Finalize(mpc::Context(), "a"));
  clock->Advance(30s);
  EXPECT_TRUE(out.Await("Sidecar register is inactive.", 2)) << out.Text();
  EXPECT_EQ(registry->All().size(), 4u);

  // The scheduler ends before the table its listener uses: its threads are joined once the last
  // reference (the runtime-aware component's) goes.
  EXPECT_FALSE(scheduler->Shutdown(mpc::Context(), 3s));
  EXPECT_FALSE(hook_->Stop(mpc::Context(), runtime_));
  while (replaced_.size() > fixture) replaced_.pop_back();
  ASSERT_FALSE(AwareNamed("mesh.sidecar.runtime")->Init());
  std::weak_ptr<system::SystemScheduler> gone = scheduler;
  scheduler.reset();
  EXPECT_TRUE(gone.expired());
}

TEST(SidecarAwareTest, InitNamesTheMissingSchedulerOrRegistry) {
  RegisterOnce();
  auto aware = AwareNamed("mesh.sidecar.runtime");
  ASSERT_NE(aware, nullptr);
  cause::Error err = aware->Init();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("No Scheduler provider named mesh-sys exist "));
  auto scheduler = macro::ReplaceForTest<didor::Scheduler>(std::make_shared<FakeScheduler>());
  err = aware->Init();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("No Registry provider named mesh-mpi exist "));
  auto registry =
      macro::ReplaceForTest<didor::Registry>(std::make_shared<Unimplemented<didor::Registry>>("mesh-mpi"));
  EXPECT_FALSE(aware->Init());
  EXPECT_NE(Aware()->Scheduler, nullptr);
  EXPECT_NE(Aware()->Registry, nullptr);
}

class FakeDispatcher final : public didor::Dispatcher, public macro::SPI {
 public:
  explicit FakeDispatcher(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  didor::Outcome<types::AnyList> Invoke(const macro::ContextPtr&, const std::string&,
                                        const types::AnyMap&) const override {
    return {};
  }
  didor::Outcome<types::AnyList> Invoke0(const macro::ContextPtr&, const std::string&,
                                         const macro::Any&) const override {
    return {};
  }
  didor::Outcome<macro::Any> InvokeLR(const macro::ContextPtr&, const std::string&,
                                      const types::AnyMap&) const override {
    return {};
  }
  didor::Outcome<macro::Any> InvokeLRG(const macro::ContextPtr&, const std::string&,
                                       const macro::Any&) const override {
    return {};
  }

 private:
  std::string name_;
};

// The six bindings are taken in order; the first missing one is named, and the Singularity falls
// back to "mesh-nop".
TEST(BoostAwareTest, InitBindsTheSixCollaboratorsInOrder) {
  RegisterOnce();
  auto aware = AwareNamed("mesh.client.boost.runtime");
  ASSERT_NE(aware, nullptr);
  cause::Error err = aware->Init();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("No KMS provider named mesh-sys exist "));
  auto kms = macro::ReplaceForTest<didor::KMS>(std::make_shared<Unimplemented<didor::KMS>>("mesh-sys"));
  err = aware->Init();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("No Dispatcher provider named mesh-spi exist "));
  // A dispatcher of another name does not count.
  auto other = macro::ReplaceForTest<didor::Dispatcher>(std::make_shared<FakeDispatcher>("mesh-mpi"));
  EXPECT_TRUE(aware->Init());
  auto dispatcher = macro::ReplaceForTest<didor::Dispatcher>(std::make_shared<FakeDispatcher>("mesh-spi"));
  EXPECT_FALSE(aware->Init());
}

}  // namespace
}  // namespace mesh::sidecar

namespace mesh::sidecar {
namespace {

// The development certificate that `make run` makes when none is configured.
TEST(DevCertTest, MakesARootAndAGatewayCertificateForThePlaceholderIdentityKeptUntilExpired) {
  testing::TempDir dir;
  const std::string out = dir.Path() + "/settings";
  ASSERT_EQ(boost::testing::Shell(std::string(DEV_CERT_SCRIPT) + " " + dir.Path() + "/dev > " + out), 0);
  const std::string settings = testing::ReadAll(out);
  const std::string cert = dir.Path() + "/dev/gateway.pem", key = dir.Path() + "/dev/gateway.key",
                    root = dir.Path() + "/dev/root.pem";
  EXPECT_EQ(settings,
            "MESH_GATEWAY_CERT=" + cert + "\nMESH_GATEWAY_KEY=" + key + "\nMESH_GATEWAY_CA=" + root + "\n");
  // A target of the placeholder node and institution is verified against the root.
  EXPECT_EQ(
      boost::testing::Shell("openssl verify -CAfile " + root +
                            " -verify_hostname zuvado.QV0000000000000.JG0000000000000000.mesh.internal " +
                            cert + " > /dev/null"),
      0);
  EXPECT_NE(boost::testing::Shell("openssl verify -CAfile " + root + " -verify_hostname other.example " +
                                  cert + " > /dev/null 2>&1"),
            0);
  EXPECT_EQ(testing::ReadAll(key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  auto tls = boost::NewServerTls(cert, key);
  EXPECT_FALSE(tls.err) << tls.err.Text();
  // A second run keeps what is there.
  const std::string first = testing::ReadAll(cert);
  ASSERT_EQ(boost::testing::Shell(std::string(DEV_CERT_SCRIPT) + " " + dir.Path() + "/dev > /dev/null"), 0);
  EXPECT_EQ(testing::ReadAll(cert), first);

  // An expired gateway certificate (signed by the same root, valid in 2000 only) is made anew.
  ASSERT_EQ(
      boost::testing::Shell(
          "cd " + dir.Path() +
          "/dev && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index\\n"
          "new_certs_dir=.\\nserial=serial\\npolicy=p\\ndefault_md=sha256\\n[p]\\ncommonName=supplied\\n' "
          "> ca.cnf && : > index && echo 01 > serial && "
          "openssl req -new -key gateway.key -subj /CN=old -out old.csr && "
          "openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in old.csr -out gateway.pem "
          "-startdate 20000101000000Z -enddate 20010101000000Z -notext > /dev/null 2>&1"),
      0);
  const std::string checkend = "openssl x509 -checkend 0 -noout -in " + cert + " > /dev/null";
  ASSERT_NE(boost::testing::Shell(checkend), 0);
  ASSERT_EQ(boost::testing::Shell(std::string(DEV_CERT_SCRIPT) + " " + dir.Path() + "/dev > /dev/null"), 0);
  EXPECT_EQ(boost::testing::Shell(checkend), 0);
  EXPECT_EQ(boost::testing::Shell("openssl verify -CAfile " + root + " " + cert + " > /dev/null"), 0);
}

}  // namespace
}  // namespace mesh::sidecar
