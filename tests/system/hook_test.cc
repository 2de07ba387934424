// The "mesh-sys" runtime hook over the process registry: the consumers it starts, the shutdown
// callback that stops every hook, and the system clock period. A process of its own: it files
// providers and sets MESH_SYSTEM_CLOCK.
#include "../support/hook.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "../support/consumer.h"
#include "../types/capture.h"
#include "mesh/log/log.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/reference.h"
#include "mesh/system/scheduler.h"
#include "support.h"

namespace mesh::system {
namespace {

using namespace std::chrono_literals;

using mesh::support::FakeConsumer;
using mesh::support::FakeHook;

// Records the Period calls; every other operation fails.
class PeriodRecorder final : public didor::Scheduler {
 public:
  cause::Result<std::string> Timeout(const macro::ContextPtr&, const std::shared_ptr<types::Timeout>&,
                                     const std::chrono::nanoseconds&) const override {
    return {"", cause::Errorf("no")};
  }
  cause::Result<std::string> Cron(const macro::ContextPtr&, const std::string&,
                                  const std::shared_ptr<types::Topic>&) const override {
    return {"", cause::Errorf("no")};
  }
  // The call is noted before the answer is given, so a refused call is recorded too. The id is
  // empty in either case, and with fail unset the call counts as a success.
  cause::Result<std::string> Period(const macro::ContextPtr& ctx, const std::chrono::nanoseconds& duration,
                                    const std::shared_ptr<types::Topic>& topic) const override {
    periods.push_back(duration);
    topics.push_back(topic);
    contexts.push_back(ctx);
    return {"", fail};
  }
  // From here on the stubs give an empty or false value without an error; only Timeout and Cron
  // refuse.
  cause::Result<types::Strings> Dump(const macro::ContextPtr&) const override { return {{}, {}}; }
  cause::Result<bool> Cancel(const macro::ContextPtr&, const std::string&) const override {
    return {false, {}};
  }
  cause::Result<bool> Stop(const macro::ContextPtr&, const std::string&) const override {
    return {false, {}};
  }
  cause::Error Emit(const macro::ContextPtr&, const std::shared_ptr<types::Topic>&) const override {
    return {};
  }
  cause::Error Shutdown(const macro::ContextPtr&, const std::chrono::nanoseconds&) const override {
    return {};
  }

  // What Period answers with; left empty, it means success.
  cause::Error fail;
  // The three lists grow together, so one index describes one call in all of them. They are
  // mutable because Period is const.
  mutable std::vector<std::chrono::nanoseconds> periods;
  mutable std::vector<std::shared_ptr<types::Topic>> topics;
  mutable std::vector<macro::ContextPtr> contexts;
};

// The providers are static and shared by the tests of this process, so their counters carry over
// from one test to the next; callbacks starts empty for each test, since the framework builds a
// new fixture every time.
class HookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Filed once for the whole process; the test registry has no other consumers or hooks.
    ok_consumer = std::make_shared<FakeConsumer>("ok", cause::Error());
    failing_consumer = std::make_shared<FakeConsumer>("broken", cause::Errorf("consumer broken"));
    macro::Provide<mpc::Consumer>(ok_consumer);
    macro::Provide<mpc::Consumer>(failing_consumer);
    first_hook = std::make_shared<FakeHook>("first", cause::Errorf("hook refused"));
    second_hook = std::make_shared<FakeHook>("second", cause::Error());
    macro::Provide<didor::RuntimeHook>(first_hook);
    macro::Provide<didor::RuntimeHook>(second_hook);
  }

  // The shutdown callback is kept in the fixture rather than run at process exit, so a test can
  // count it and call it itself. It captures this, so a hook made here must not be started after
  // its fixture is gone.
  DevKitsHook MakeHook(std::shared_ptr<const didor::Scheduler> scheduler) {
    DevKitsHook::Options options;
    options.scheduler = std::move(scheduler);
    options.add_shutdown_hook = [this](std::function<cause::Error()> callback) {
      callbacks.push_back(std::move(callback));
    };
    return DevKitsHook(options);
  }

  static inline std::shared_ptr<FakeConsumer> ok_consumer;
  static inline std::shared_ptr<FakeConsumer> failing_consumer;
  static inline std::shared_ptr<FakeHook> first_hook;
  static inline std::shared_ptr<FakeHook> second_hook;
  std::vector<std::function<cause::Error()>> callbacks;
};

TEST_F(HookTest, StartStartsEveryConsumerAndNeverFails) {
  auto recorder = std::make_shared<PeriodRecorder>();
  // With the broken consumer this makes two failures inside one Start; both must show up in the
  // log while Start itself still succeeds.
  recorder->fail = cause::Errorf("clock refused");
  DevKitsHook hook = MakeHook(recorder);
  types::Capture log;
  auto runtime = std::make_shared<didor::MeshRuntime>();
  macro::ContextPtr ctx = macro::PlainContext::Background();
  EXPECT_FALSE(hook.Start(ctx, runtime));
  // The exact count of 1 holds only if no earlier test in this process has started a hook; the
  // shared counter is never reset here.
  EXPECT_EQ(ok_consumer->starts, 1);
  EXPECT_EQ(failing_consumer->starts, 1);
  EXPECT_TRUE(log.HoldsAt("ERR", "consumer broken")) << log.Text();
  EXPECT_TRUE(log.HoldsAt("ERR", "clock refused")) << log.Text();
  EXPECT_FALSE(hook.Stop(ctx, runtime));
  EXPECT_FALSE(hook.Refresh(ctx, runtime));
  EXPECT_EQ(hook.Att()->Name, "mesh-sys");
}

TEST_F(HookTest, TheShutdownCallbackStopsEveryHookWithTheStartArguments) {
  DevKitsHook hook = MakeHook(std::make_shared<PeriodRecorder>());
  auto runtime = std::make_shared<didor::MeshRuntime>();
  // A context of its own, distinct from the shared background one, so the pointer comparison below
  // proves that the argument of Start was handed on.
  macro::ContextPtr ctx = macro::PlainContext::WithCancel(nullptr);
  ASSERT_FALSE(hook.Start(ctx, runtime));
  ASSERT_EQ(callbacks.size(), 1u);
  // Taken as a baseline because the hooks outlive single tests; only the growth by one is checked.
  int first_before = first_hook->stops;
  int second_before = second_hook->stops;
  types::Capture log;
  // The first hook refuses to stop, yet the callback reports no error and the second hook is
  // stopped as well; the refusal appears only in the log.
  EXPECT_FALSE(callbacks[0]());
  EXPECT_EQ(first_hook->stops, first_before + 1);
  EXPECT_EQ(second_hook->stops, second_before + 1);
  EXPECT_EQ(second_hook->stopped_with_ctx, ctx);
  EXPECT_EQ(second_hook->stopped_with_runtime, runtime);
  EXPECT_TRUE(log.HoldsAt("ERR", "Shutdown hook exec with error, hook refused")) << log.Text();
}

TEST_F(HookTest, TheClockPeriodComesFromTheSettingElseOneSecond) {
  struct Case {
    const char* value;  // null: unset
    std::chrono::nanoseconds period;
  };
  // Zero, negative, unreadable, empty and unset values all give one second. The last case is
  // 99999999999999 s, about 1e23 ns, far above the 64-bit limit of about 9.2e18 ns, so the longest
  // duration is expected instead of a wrapped one.
  for (const Case& c : {Case{"5", 5s}, Case{"0", 1s}, Case{"-3", 1s}, Case{"abc", 1s}, Case{"", 1s},
                        Case{nullptr, 1s}, Case{"99999999999999", std::chrono::nanoseconds::max()}}) {
    if (c.value) {
      setenv("MESH_SYSTEM_CLOCK", c.value, 1);
    } else {
      unsetenv("MESH_SYSTEM_CLOCK");
    }
    // A new recorder for each case, so index 0 is always the call of this case.
    auto recorder = std::make_shared<PeriodRecorder>();
    DevKitsHook hook = MakeHook(recorder);
    ASSERT_FALSE(
        hook.Start(macro::PlainContext::WithCancel(nullptr), std::make_shared<didor::MeshRuntime>()));
    ASSERT_EQ(recorder->periods.size(), 1u);
    EXPECT_EQ(recorder->periods[0], c.period) << (c.value ? c.value : "unset");
    EXPECT_EQ(recorder->topics[0]->Topic, "mesh.schedule.system.clock");
    EXPECT_EQ(recorder->topics[0]->Code, "*");
    // Start got a cancellable context, but the clock is scheduled on the background one, so it is
    // not tied to the caller's context.
    EXPECT_EQ(recorder->contexts[0], macro::PlainContext::Background());
  }
  unsetenv("MESH_SYSTEM_CLOCK");
}

TEST_F(HookTest, TheDefaultHookSchedulesTheClockOnTheRegisteredScheduler) {
  // The emit line checked at the end is logged at debug level.
  log::SetLevel(log::Level::kDebug);
  auto clock = std::make_shared<testing::ManualClock>();
  auto listener =
      std::make_shared<testing::RecordingListener>("mesh.schedule.system.clock", "*", "clock-watch");
  // Filed before Start, because the first event comes without any advance of the clock.
  macro::Provide<didor::Listener>(listener);
  SystemScheduler::Options options;
  options.jobs.clock = clock;
  // Three runs in flight at once: the clock's next run is never skipped beside one still ending.
  options.jobs.workers = 4;
  options.environ = [] { return std::shared_ptr<const types::Environ>(); };
  auto scheduler = std::make_shared<SystemScheduler>(options);
  macro::Provide<didor::Scheduler>(scheduler);
  setenv("MESH_SYSTEM_CLOCK", "2", 1);

  // Made without options, so it has to find the scheduler filed in the registry above.
  DevKitsHook hook;
  types::Capture log;
  ASSERT_FALSE(hook.Start(macro::PlainContext::Background(), std::make_shared<didor::MeshRuntime>()));
  ASSERT_EQ(listener->WaitFor(1), 1u);
  auto [tags, err] = scheduler->Dump(macro::PlainContext::Background());
  ASSERT_FALSE(err);
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[1], "mesh.schedule.system.clock:*");
  // Exactly one period of the 2 s set above, which brings the second event.
  clock->Advance(2s);
  ASSERT_EQ(listener->WaitFor(2), 2u);
  // Without a node environment the events carry the placeholder identity.
  EXPECT_EQ(*listener->Events()[1]->Source, (types::Principal{"QV0000000000000", "JG0000000000000000"}));
  EXPECT_TRUE(log.HoldsAt("DBG", "Scheduler emit mesh.schedule.system.clock.*")) << log.Text();
  EXPECT_FALSE(scheduler->Shutdown(macro::PlainContext::Background(), 3s));
  unsetenv("MESH_SYSTEM_CLOCK");
}

}  // namespace
}  // namespace mesh::system
