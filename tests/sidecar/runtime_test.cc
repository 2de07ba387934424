// The runtime's start and stop through the process registry, with fakes for every provider.
#include "mesh/sidecar/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "../types/capture.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "support.h"

namespace mesh::sidecar {
namespace {

using testing::FakeHook;
using testing::HeldRuntime;
using testing::Journal;

// Stands in for one runtime-aware component. It is filed without a separate name argument, so the
// name in Att is the one it brings along. Init only notes itself in the shared journal, which lets
// a test compare its place against the hooks and providers writing to the same journal.
class FakeAware final : public didor::RuntimeAware, public macro::SPI {
 public:
  FakeAware(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  cause::Error Init() const override {
    journal_->Add("init " + name_);
    return error;
  }
  // Empty means Init succeeds. The fixture keeps a pointer to the filed object, so a test can set
  // this after SetUp and before Start.
  cause::Error error;

 private:
  const std::string name_;
  const std::shared_ptr<Journal> journal_;
};

// A transport provider that serves from Start until Close.
class FakeProvider final : public mpc::Provider {
 public:
  FakeProvider(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  cause::Error Start(const macro::ContextPtr&, const std::string& address,
                     const std::shared_ptr<const mpc::ServerTLS>& tls) const override {
    // The entry is written before start_error is looked at, so a provider that fails to serve
    // still produces the event that Serve waits for.
    journal_->Add("serve " + name_ + " " + address + (tls ? " with TLS" : ""));
    if (start_error) return start_error;
    std::unique_lock lock(mu_);
    // The predicate form matters: a Close that runs before this thread gets here has already set
    // closed_, and the wait then returns at once instead of missing the notification.
    cv_.wait(lock, [&] { return closed_; });
    return {};
  }
  cause::Error Close() const override {
    // Each call is noted, including a repeated one, so the number of close entries shows how often
    // the runtime really closed the provider.
    journal_->Add("close " + name_);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return close_error;
  }
  cause::Error start_error;
  cause::Error close_error;

 private:
  const std::string name_;
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Goes from false to true once and is not reset, so a Start after Close returns immediately. It
  // is mutable, like the mutex and the condition variable, because Start and Close are const.
  mutable bool closed_ = false;
};

// The names of the system's own awares and hooks, in the order the registry lists them.
const std::vector<std::string> kAwares = {"mesh.client.grpc.runtime",  "mesh.client.http.runtime",
                                          "mesh.client.boost.runtime", "mesh.client.system.runtime",
                                          "mesh.client.mpc.runtime",   "mesh.sidecar.runtime"};
// This order serves for both directions: the tests expect the hooks to be stopped in the order
// they were started, not in reverse.
const std::vector<std::string> kHooks = {"mesh-sys", "mesh-spi", "sidecar"};

class MooterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MESH_RUNTIME", "127.0.0.1:7204", 1);
    // A new journal for each SetUp. The fakes built below share it, so it must exist before them.
    journal_ = std::make_shared<Journal>();
    // Filed in reverse, so that only the registry's listing gives the order.
    for (auto it = kAwares.rbegin(); it != kAwares.rend(); ++it) {
      auto aware = std::make_shared<FakeAware>(*it, journal_);
      // Inserting at the front undoes the reversed loop, so awares_ and hooks_ match kAwares and
      // kHooks index by index: awares_[1] is "mesh.client.http.runtime" and hooks_[2] is
      // "sidecar".
      awares_.insert(awares_.begin(), aware);
      replaced_.push_back(macro::ReplaceForTest<didor::RuntimeAware>(aware));
    }
    for (auto it = kHooks.rbegin(); it != kHooks.rend(); ++it) {
      auto hook = std::make_shared<FakeHook>(*it, journal_);
      hooks_.insert(hooks_.begin(), hook);
      replaced_.push_back(macro::ReplaceForTest<didor::RuntimeHook>(hook));
    }
    grpc_ = std::make_shared<FakeProvider>("grpc", journal_);
    http_ = std::make_shared<FakeProvider>("http", journal_);
  }
  // Drops the replacements last filed first, so they unwind like a stack. It leaves the vector
  // empty, which makes a second call harmless; one test calls this itself between rounds.
  void TearDown() override {
    while (!replaced_.empty()) replaced_.pop_back();
  }
  // Kept apart from SetUp so that a test can leave a provider out and see what Start does without
  // it.
  void FileProviders(bool grpc = true, bool http = true) {
    if (grpc) replaced_.push_back(macro::ReplaceForTest<mpc::Provider>(grpc_));
    if (http) replaced_.push_back(macro::ReplaceForTest<mpc::Provider>(http_));
  }
  std::vector<std::string> Starts() const {
    std::vector<std::string> events;
    for (const auto& a : kAwares) events.push_back("init " + a);
    for (const auto& h : kHooks) events.push_back("start " + h);
    return events;
  }
  // Runs each held routine in a thread of its own, in order, each after the one before has
  // noted its start.
  void Serve() {
    for (const auto& routine : runtime_->Routines()) {
      const size_t before = journal_->Events().size();
      threads_.emplace_back(routine);
      // Without this wait the two threads could write their entries in either order. It polls
      // every millisecond, for about ten seconds at least, and then goes on without failing, so a
      // routine that notes nothing shows up in the later journal comparison.
      for (int i = 0; i < 10000 && journal_->Events().size() == before; ++i) ::usleep(1000);
    }
  }
  // Call this after Stop: a provider that is serving leaves its Start only once it is closed, so
  // an earlier join would block. Threads must be joined before the fixture goes, as destroying a
  // joinable std::thread terminates the process.
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::shared_ptr<Journal> journal_;
  std::vector<std::shared_ptr<FakeAware>> awares_;
  std::vector<std::shared_ptr<FakeHook>> hooks_;
  std::shared_ptr<FakeProvider> grpc_, http_;
  std::vector<macro::Replacement> replaced_;
  // Made with the fixture and not by SetUp, so a test that calls SetUp again keeps the same
  // runtime and any routines it already holds.
  std::shared_ptr<HeldRuntime> runtime_ = std::make_shared<HeldRuntime>();
  std::vector<std::thread> threads_;
  Mooter mooter_;
};

TEST_F(MooterTest, StartInitialisesEveryAwareThenStartsEveryHookThenServesHttpBeforeGrpc) {
  FileProviders();
  ASSERT_FALSE(mooter_.Start(mpc::Context(), runtime_));
  // No serve entry yet: Start has only submitted the two routines, and HeldRuntime keeps them
  // until Serve runs them.
  EXPECT_EQ(journal_->Events(), Starts());
  ASSERT_EQ(runtime_->Routines().size(), 2u);
  Serve();
  std::vector<std::string> expected = Starts();
  expected.push_back("serve http 0.0.0.0:7205");
  expected.push_back("serve grpc 0.0.0.0:7204");
  EXPECT_EQ(journal_->Events(), expected);

  ASSERT_FALSE(mooter_.Stop(mpc::Context(), runtime_));
  Join();
  for (const auto& h : kHooks) expected.push_back("stop " + h);
  // Providers are closed after the hooks have stopped, and in the opposite order to serving: http
  // was submitted first, yet grpc is closed first.
  expected.push_back("close grpc");
  expected.push_back("close http");
  EXPECT_EQ(journal_->Events(), expected);
}

TEST_F(MooterTest, AProviderThatCannotServeIsLoggedAndTheOtherServes) {
  FileProviders();
  http_->start_error = cause::Errorf("listen tcp %s: bind: address already in use", "0.0.0.0:7205");
  ASSERT_FALSE(mooter_.Start(mpc::Context(), runtime_));
  types::Capture log;
  Serve();
  ASSERT_EQ(runtime_->Routines().size(), 2u);
  // The first routine is http's, and its Start returns the error without waiting, so this join
  // ends without a Stop. It also makes sure the error has been logged before the log is read.
  threads_.front().join();
  // Join would otherwise join this finished thread a second time, which throws. The grpc thread
  // stays in the list, blocked until Stop closes it.
  threads_.erase(threads_.begin());
  EXPECT_TRUE(log.HoldsAt("ERR", "listen tcp 0.0.0.0:7205: bind: address already in use")) << log.Text();
  ASSERT_FALSE(mooter_.Stop(mpc::Context(), runtime_));
  Join();
}

// Round one files neither provider and the error names grpc; round two files grpc alone and the
// error names http. So grpc is looked up first, although http is the first to serve.
TEST_F(MooterTest, AMissingProviderIsReturnedWithAwaresAndHooksUp) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc);
    TearDown();
    awares_.clear();
    hooks_.clear();
    SetUp();
    FileProviders(grpc, false);
    cause::Error err = mooter_.Start(mpc::Context(), runtime_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::StartsWith(grpc ? "No Provider named http exist "
                                                       : "No Provider named grpc exist "));
    EXPECT_EQ(journal_->Events(), Starts());
    // In round two grpc was found, and still nothing was submitted: both providers must be there
    // before either one is served.
    EXPECT_TRUE(runtime_->Routines().empty());
  }
}

// The waiter and a shutdown callback may stop at once, and the local system hook's callback stops
// the hooks too: each hook is stopped once, and no provider is closed twice.
TEST_F(MooterTest, RepeatedAndConcurrentStopsStopEachHookAndCloseEachProviderOnce) {
  FileProviders();
  ASSERT_FALSE(mooter_.Start(mpc::Context(), runtime_));
  Serve();
  std::thread other([&] { EXPECT_FALSE(mooter_.Stop(mpc::Context(), runtime_)); });
  EXPECT_FALSE(mooter_.Stop(mpc::Context(), runtime_));
  other.join();
  EXPECT_FALSE(mooter_.Stop(mpc::Context(), runtime_));
  // Goes past the Mooter to the hooks themselves. A hook that is already stopped gives no error
  // and adds no journal entry.
  for (const auto& hook : hooks_) EXPECT_FALSE(didor::StopHook(hook, mpc::Context(), runtime_));
  Join();
  int closes = 0, stops = 0;
  for (const auto& e : journal_->Events()) {
    closes += e.rfind("close ", 0) == 0;
    stops += e.rfind("stop ", 0) == 0;
  }
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(stops, 3);
  // Started again, each hook is stopped again, once.
  for (const auto& hook : hooks_) EXPECT_FALSE(didor::StartHook(hook, mpc::Context(), runtime_));
  // The hooks were restarted directly, without mooter_.Start, and Stop still reaches them. The
  // second call adds nothing.
  EXPECT_FALSE(mooter_.Stop(mpc::Context(), runtime_));
  EXPECT_FALSE(mooter_.Stop(mpc::Context(), runtime_));
  stops = 0;
  for (const auto& e : journal_->Events()) stops += e.rfind("stop ", 0) == 0;
  // The journal covers the whole test: three stops from the first round and three from this one.
  EXPECT_EQ(stops, 6);
}

// Both providers are filed here, so the absence of close entries comes from Start not having run,
// not from a lack of providers.
TEST_F(MooterTest, AStopBeforeAnyStartStopsTheHooksAndClosesNothing) {
  FileProviders();
  ASSERT_FALSE(mooter_.Stop(mpc::Context(), runtime_));
  std::vector<std::string> expected;
  for (const auto& h : kHooks) expected.push_back("stop " + h);
  EXPECT_EQ(journal_->Events(), expected);
}

// Fatal lines go to standard output; the death test reads standard error.
#define TO_STDERR(statement) \
  do {                       \
    ::dup2(2, 1);            \
    statement;               \
  } while (0)

TEST_F(MooterTest, AFailingAwareEndsTheProcessBeforeAnyHookStarts) {
  FileProviders();
  awares_[1]->error = cause::Errorf("No %s provider named %s exist ", "Eden", "mesh-spi");
  EXPECT_EXIT(TO_STDERR((void)mooter_.Start(mpc::Context(), runtime_)), ::testing::ExitedWithCode(1),
              "Aware mesh.client.http.runtime exec, No Eden provider named mesh-spi exist ");
}

// Each death test runs its statement in a child process, so the Start that exits there leaves this
// process's mooter_ unstarted. The later Stop still reaches the hooks, since stopping them needs
// no earlier Start.
TEST_F(MooterTest, AFailingHookEndsTheProcessAtItsStartOrStop) {
  FileProviders();
  hooks_[2]->start_error = cause::Errorf("listen tcp %s: bind: address already in use", "0.0.0.0:7300");
  EXPECT_EXIT(TO_STDERR((void)mooter_.Start(mpc::Context(), runtime_)), ::testing::ExitedWithCode(1),
              "Hook sidecar exec, listen tcp 0.0.0.0:7300: bind: address already in use");
  hooks_[2]->start_error = {};
  hooks_[1]->stop_error = cause::Errorf("boom");
  EXPECT_EXIT(TO_STDERR((void)mooter_.Stop(mpc::Context(), runtime_)), ::testing::ExitedWithCode(1),
              "Hook mesh-spi exec, boom");
}

}  // namespace
}  // namespace mesh::sidecar
