// The system scheduler on a clock moved by hand: the three kinds of jobs, the period keys, the
// removal and shutdown, the emission to the listeners and the bound on runs in flight.
#include "mesh/system/scheduler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../types/capture.h"
#include "mesh/log/log.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "support.h"

namespace mesh::system {
namespace {

using namespace std::chrono_literals;
using testing::FakeSequence;
using testing::ManualClock;
using testing::RecordingListener;
using testing::TopicOf;

// Runs a real SystemScheduler over fakes: a clock that moves only when told, a counting sequence,
// a fixed environment and a list of recording listeners. A test first registers listeners with
// Listen (and UseProbe if it will advance the clock), then calls Make, then schedules and moves
// time with AdvanceAndSettle. Jobs still run on real worker threads, so a test waits with WaitFor
// before it trusts a count.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local address is learnt by a probe on loop-back: a host without a route (a network
    // namespace of loop-back only) logs no failure of its own into the lines the tests count.
    setenv("MESH_PROBE", "127.0.0.1", 1);
    // Debug level is needed for the tests that look for a debug line, such as the one written when
    // a topic has no listener. The level belongs to the whole process, hence the reset in
    // TearDown.
    log::SetLevel(log::Level::kDebug);
  }
  void TearDown() override { log::SetLevel(log::Level::kInfo); }

  // A scheduler over the listeners given so far (read at each emission).
  SystemScheduler& Make(int max_in_flight = 4, size_t workers = 4) {
    // The callbacks capture the fixture and read its members when they are called, so a sequence
    // failure set after Make still takes effect. The clock pointer is copied here instead: a test
    // that wants another start time must replace `clock` before it calls Make.
    SystemScheduler::Options options;
    options.jobs.clock = clock;
    // A fixed zone keeps cron matches independent of the time zone of the host.
    options.jobs.zone = &UtcZone();
    options.jobs.workers = workers;
    options.jobs.max_in_flight = max_in_flight;
    options.sequence = [this] { return sequence; };
    options.environ = [this] { return environ; };
    options.listeners = [this] {
      // Emissions from jobs call this on worker threads while the test thread may still be in
      // Listen, so the vector is copied out under the lock.
      std::lock_guard l(mu);
      return listeners;
    };
    scheduler = std::make_unique<SystemScheduler>(options);
    return *scheduler;
  }
  // Listeners are kept in the order of these calls, and emissions follow that order. The tests
  // with a failing or a throwing listener depend on it, since they check what happens to the
  // listener registered next.
  std::shared_ptr<RecordingListener> Listen(std::string topic, std::string code) {
    auto listener = std::make_shared<RecordingListener>(std::move(topic), std::move(code));
    std::lock_guard l(mu);
    listeners.push_back(listener);
    return listener;
  }
  std::vector<std::string> Dump() {
    auto [tags, err] = scheduler->Dump(ctx);
    EXPECT_FALSE(err);
    // On an error the check above records the failure and the caller gets an empty list, so the
    // test can go on.
    return tags.value_or(std::vector<std::string>{});
  }
  // Advances the clock and waits until every job due by then has been handed out: a probe
  // time-out at the new moment runs after them (the timer takes equal due times in the order
  // they were armed, and the probe is armed last).
  void AdvanceAndSettle(std::chrono::nanoseconds d) {
    // The probe must be armed before the clock moves, so that it is due exactly at the new moment.
    // Each call also takes one id from the sequence, so tests that compare literal ids such as
    // T0000002 schedule their job before the first advance. Needs UseProbe and Make first, as both
    // pointers are used unchecked.
    auto [id, err] = scheduler->Timeout(ctx, ProbeTimeout(d), d);
    ASSERT_FALSE(err) << err.Text();
    clock->Advance(d);
    // The probe listener is never reset, so the wait is for the running total: the third advance
    // of a test waits for the third probe event. Its arrival shows that earlier jobs were handed
    // to workers, not that they have finished.
    ++probes;
    ASSERT_EQ(probe->WaitFor(probes), probes);
  }
  std::shared_ptr<types::Timeout> ProbeTimeout(std::chrono::nanoseconds) {
    auto timeout = std::make_shared<types::Timeout>();
    timeout->Binding = TopicOf("probe", "p");
    return timeout;
  }
  // The code "*" lets this listener take the probe's "p" events. The separate topic keeps probe
  // events out of the counts of the listeners under test.
  void UseProbe() { probe = Listen("probe", "*"); }

  macro::ContextPtr ctx = macro::PlainContext::Background();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeSequence> sequence = std::make_shared<FakeSequence>();
  std::shared_ptr<const types::Environ> environ = [] {
    auto e = std::make_shared<types::Environ>();
    e->NodeId = "LX1234567890123";
    e->InstId = "JG0100000000000000";
    return e;
  }();
  // Guards `listeners` only; the other members are set up by the test thread before jobs run.
  std::mutex mu;
  std::vector<std::shared_ptr<didor::Listener>> listeners;
  std::shared_ptr<RecordingListener> probe;
  size_t probes = 0;
  // Declared last so that it is destroyed first: its workers call back into the mutex, the
  // listeners and the fakes above, which must outlive them.
  std::unique_ptr<SystemScheduler> scheduler;
};

// With a period of 2 s the runs fall at 0 s, 2 s and 4 s. The advance to 1 s must therefore leave
// the count at 1, and the next two advances, to 2 s and 4 s, bring it to 2 and 3.
TEST_F(SchedulerTest, PeriodRunsAtOnceThenAtEachPeriod) {
  auto listener = Listen("tick", "*");
  UseProbe();
  SystemScheduler& s = Make();
  auto [id, err] = s.Period(ctx, 2s, TopicOf("tick", "a"));
  ASSERT_FALSE(err);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(listener->WaitFor(1), 1u);
  AdvanceAndSettle(1s);
  EXPECT_EQ(listener->Count(), 1u);
  AdvanceAndSettle(1s);
  EXPECT_EQ(listener->WaitFor(2), 2u);
  AdvanceAndSettle(2s);
  EXPECT_EQ(listener->WaitFor(3), 3u);
  EXPECT_EQ(listener->Count(), 3u);
}

// The topic and code joined by a colon form the period key. The first call returns a sequence id;
// a repeated call returns the key itself, and its 5 s period is dropped. Dump then shows two
// strings for a single job, its id followed by its key.
TEST_F(SchedulerTest, SecondPeriodOfATopicGivesTheKeyAndAddsNothing) {
  SystemScheduler& s = Make();
  auto topic = TopicOf("mesh.schedule.system.clock", "*");
  auto [id, err] = s.Period(ctx, 1s, topic);
  ASSERT_FALSE(err);
  auto [again, again_err] = s.Period(ctx, 5s, topic);
  ASSERT_FALSE(again_err);
  EXPECT_EQ(again, "mesh.schedule.system.clock:*");
  EXPECT_EQ(Dump(), (std::vector<std::string>{id, "mesh.schedule.system.clock:*"}));
}

TEST_F(SchedulerTest, CancelTakesTheIdOrTheKeyAndTheKeyStaysRecorded) {
  SystemScheduler& s = Make();
  auto [first, e1] = s.Period(ctx, 1s, TopicOf("a", "1"));
  auto [second, e2] = s.Period(ctx, 1s, TopicOf("b", "2"));
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  auto [removed, err] = s.Cancel(ctx, "a:1");
  EXPECT_FALSE(err);
  EXPECT_TRUE(removed);
  EXPECT_EQ(Dump(), (std::vector<std::string>{second, "b:2"}));
  auto [stopped, stop_err] = s.Stop(ctx, second);
  EXPECT_FALSE(stop_err);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(Dump().empty());
  // The key outlives the cancelled job, so this call is treated as a repeat: it answers "a:1"
  // without an error and schedules nothing, as the empty Dump shows.
  auto [key, again_err] = s.Period(ctx, 1s, TopicOf("a", "1"));
  EXPECT_FALSE(again_err);
  EXPECT_EQ(key, "a:1");
  EXPECT_TRUE(Dump().empty());
}

TEST_F(SchedulerTest, CancelOrStopOfAnUnknownIdFails) {
  SystemScheduler& s = Make();
  // Both operations share one signature, so the same checks run for each through a member pointer.
  for (auto op : {&SystemScheduler::Cancel, &SystemScheduler::Stop}) {
    auto [flag, err] = (s.*op)(ctx, "nobody");
    ASSERT_TRUE(err);
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_FALSE(flag);
  }
}

TEST_F(SchedulerTest, RefusedPeriodLeavesNoKey) {
  SystemScheduler& s = Make();
  for (std::chrono::nanoseconds span : {0ns, std::chrono::nanoseconds(-1s)}) {
    auto [id, err] = s.Period(ctx, span, TopicOf("t", "c"));
    EXPECT_TRUE(err);
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(id, "");
  }
  EXPECT_TRUE(Dump().empty());
  // Shows that the two refusals above did not record the key: had they done so, this call would
  // return "t:c" and add no job, instead of giving a fresh id.
  auto [id, err] = s.Period(ctx, 1s, TopicOf("t", "c"));
  EXPECT_FALSE(err);
  EXPECT_NE(id, "t:c");
  EXPECT_EQ(Dump(), (std::vector<std::string>{id, "t:c"}));
}

TEST_F(SchedulerTest, CronNeedsSixFieldsAndFirstRunsAtTheNextMatch) {
  auto listener = Listen("cron", "*");
  UseProbe();
  SystemScheduler& s = Make();
  // Five fields are refused, yet the call has already taken an id from the sequence. That is why
  // the valid cron below gets T0000002 and the sequence has been asked twice.
  auto [bad, bad_err] = s.Cron(ctx, "*/10 * * * *", TopicOf("cron", "x"));
  EXPECT_TRUE(bad_err);
  EXPECT_EQ(cause::Coder(bad_err), "E0000000500");
  EXPECT_EQ(bad, "");
  EXPECT_TRUE(Dump().empty());

  auto [id, err] = s.Cron(ctx, "*/10 * * * * *", TopicOf("cron", "x"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(id, "T0000002");
  EXPECT_EQ(sequence->kinds, (std::vector<std::string>{"DIDOR_SC_TASK/8", "DIDOR_SC_TASK/8"}));
  AdvanceAndSettle(9s);
  EXPECT_EQ(listener->Count(), 0u);
  AdvanceAndSettle(1s);
  ASSERT_EQ(listener->WaitFor(1), 1u);
  EXPECT_EQ(listener->Events()[0]->Timestamp, "1714552210000");
  AdvanceAndSettle(10s);
  EXPECT_EQ(listener->WaitFor(2), 2u);
}

// A cron text with a zone prefix runs by that zone's clock face: in Europe/Berlin on the day the
// clock goes back from 03:00 to 02:00 (2024-10-27, 01:00 UTC), 02:30 comes twice and runs twice.
TEST_F(SchedulerTest, CronInANamedZoneRunsByItsClockAcrossDaylightSaving) {
  // Must come before Make, which hands the clock pointer to the scheduler.
  clock = std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1729900800)));  // 2024-10-26 00:00 UTC
  auto listener = Listen("dst", "*");
  UseProbe();
  SystemScheduler& s = Make();
  auto [bad, bad_err] = s.Cron(ctx, "CRON_TZ=Europe/Nowhere 0 30 2 * * *", TopicOf("dst", "x"));
  EXPECT_EQ(cause::Coder(bad_err), "E0000000500");
  auto [id, err] = s.Cron(ctx, "CRON_TZ=Europe/Berlin 0 30 2 * * *", TopicOf("dst", "x"));
  ASSERT_FALSE(err) << err.Text();
  // Runs at 00:30 UTC on the 26th (02:30 summer time), at 00:30 and 01:30 UTC on the 27th.
  const std::vector<int> due_steps = {1, 49, 51};
  size_t expected = 0;
  // Step n ends n half-hours after midnight UTC on the 26th. Step 1 is 00:30 that day, step 49 is
  // 24 h 30 min later and step 51 is 25 h 30 min later, the second 02:30 in Berlin. The 96 steps
  // cover both days, so a surplus run at another hour would show in the count.
  for (int step = 1; step <= 96; ++step) {
    AdvanceAndSettle(30min);
    while (expected < due_steps.size() && due_steps[expected] <= step) ++expected;
    ASSERT_EQ(listener->WaitFor(expected), expected) << step;
    EXPECT_EQ(listener->Count(), expected) << step;
  }
}

TEST_F(SchedulerTest, TimeoutRunsOnceAtItsMoment) {
  auto listener = Listen("later", "*");
  UseProbe();
  SystemScheduler& s = Make();
  auto timeout = std::make_shared<types::Timeout>();
  timeout->Binding = TopicOf("later", "x");
  auto [id, err] = s.Timeout(ctx, timeout, 1500ms);
  ASSERT_FALSE(err);
  EXPECT_EQ(id, "T0000001");
  // Stops 1 ms short of the due moment to show that the job is not early; the next advance lands
  // exactly on 1500 ms. The last 10 s show that a time-out does not repeat.
  AdvanceAndSettle(1499ms);
  EXPECT_EQ(listener->Count(), 0u);
  AdvanceAndSettle(1ms);
  EXPECT_EQ(listener->WaitFor(1), 1u);
  AdvanceAndSettle(10s);
  EXPECT_EQ(listener->Count(), 1u);
  EXPECT_EQ(listener->Events()[0]->Binding, timeout->Binding);
}

TEST_F(SchedulerTest, ACancelledTimeoutNeverRuns) {
  auto listener = Listen("later", "*");
  UseProbe();
  SystemScheduler& s = Make();
  auto timeout = std::make_shared<types::Timeout>();
  timeout->Binding = TopicOf("later", "x");
  auto [id, err] = s.Timeout(ctx, timeout, 1s);
  ASSERT_FALSE(err);
  // A time-out is listed by its id alone, since it has no period key.
  EXPECT_EQ(Dump(), (std::vector<std::string>{id}));
  auto [removed, cancel_err] = s.Cancel(ctx, id);
  EXPECT_FALSE(cancel_err);
  EXPECT_TRUE(removed);
  AdvanceAndSettle(2s);
  EXPECT_EQ(listener->Count(), 0u);
}

TEST_F(SchedulerTest, AFixedIntervalFarBehindRunsOnceAndKeepsItsSlots) {
  auto listener = Listen("tick", "*");
  UseProbe();
  SystemScheduler& s = Make();
  auto [id, err] = s.Period(ctx, 1s, TopicOf("tick", "a"));
  ASSERT_FALSE(err);
  ASSERT_EQ(listener->WaitFor(1), 1u);
  // Five periods at once: one run, not a burst of five.
  AdvanceAndSettle(5s);
  EXPECT_EQ(listener->WaitFor(2), 2u);
  EXPECT_EQ(listener->Count(), 2u);
  AdvanceAndSettle(1s);
  EXPECT_EQ(listener->WaitFor(3), 3u);
  // The start is 1714552200000 and the clock has moved by 5 s and then 1 s, so the third event
  // carries the slot at 6 s. The slots at 1 s to 5 s together gave only the second event.
  EXPECT_EQ(listener->Events()[2]->Timestamp, "1714552206000");
}

TEST_F(SchedulerTest, TimeoutNotInTheFutureRunsAtOnce) {
  auto listener = Listen("now", "*");
  SystemScheduler& s = Make();
  // The clock is never moved here: a zero span and one 5 s in the past are both due already, and
  // neither is refused as it would be for a period.
  for (std::chrono::nanoseconds span : {0ns, std::chrono::nanoseconds(-5s)}) {
    auto timeout = std::make_shared<types::Timeout>();
    timeout->Binding = TopicOf("now", "x");
    auto [id, err] = s.Timeout(ctx, timeout, span);
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(listener->WaitFor(2), 2u);
}

TEST_F(SchedulerTest, SequenceErrorsComeBackAndScheduleNothing) {
  SystemScheduler& s = Make();
  struct Case {
    cause::Error fail;
    std::string code;
  };
  // A plain error is reported under the general code E0000000500, while an error that has a code
  // of its own keeps it. Both time-outs and crons need an id before they can be scheduled, so
  // either error leaves no job behind.
  for (const Case& c :
       {Case{cause::Error::Plain("sequence down"), "E0000000500"},
        Case{cause::Errorcf(cause::NotFound, "no such kind"), std::string(cause::NotFound.Code())}}) {
    sequence->fail = c.fail;
    auto [timeout_id, timeout_err] = s.Timeout(ctx, std::make_shared<types::Timeout>(), 1s);
    auto [cron_id, cron_err] = s.Cron(ctx, "* * * * * *", TopicOf("t", "c"));
    for (const cause::Error& err : {timeout_err, cron_err}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(cause::Coder(err), c.code);
    }
    EXPECT_EQ(timeout_id, "");
    EXPECT_EQ(cron_id, "");
  }
  EXPECT_TRUE(Dump().empty());
}

TEST_F(SchedulerTest, EachMatchingListenerGetsAnEventOfItsOwn) {
  auto all_codes = Listen("topic", "*");
  auto one_code = Listen("topic", "c1");
  auto other_topic = Listen("other", "*");
  SystemScheduler& s = Make();
  auto topic = TopicOf("topic", "c1");
  ASSERT_FALSE(s.Emit(ctx, topic));
  // No wait is needed: Emit calls the listeners on the calling thread and returns after the last
  // one.
  ASSERT_EQ(all_codes->Count(), 1u);
  ASSERT_EQ(one_code->Count(), 1u);
  EXPECT_EQ(other_topic->Count(), 0u);
  std::shared_ptr<types::Event> a = all_codes->Events()[0];
  std::shared_ptr<types::Event> b = one_code->Events()[0];
  EXPECT_NE(a, b);
  // Three identifiers on each of two events make six different strings, so neither the events nor
  // the fields within one share an id.
  std::set<std::string> ids = {a->Tid, a->Eid, a->Mid, b->Tid, b->Eid, b->Mid};
  EXPECT_EQ(ids.size(), 6u);
  for (const auto& event : {a, b}) {
    EXPECT_EQ(event->Version, "1.0.0");
    EXPECT_EQ(event->Sid, "0");
    EXPECT_EQ(event->Binding, topic);
    EXPECT_EQ(event->Timestamp, "1714552200000");
    ASSERT_TRUE(event->Source && event->Target);
    // Source and target are equal in value but are separate objects, so a change to one does not
    // reach the other.
    EXPECT_NE(event->Source, event->Target);
    EXPECT_EQ(*event->Source, (types::Principal{"LX1234567890123", "JG0100000000000000"}));
    EXPECT_EQ(*event->Target, *event->Source);
    ASSERT_TRUE(event->Entity);
    EXPECT_EQ(event->Entity->Codec, "json");
    EXPECT_EQ(event->Entity->Schema, "");
    EXPECT_FALSE(event->Entity->Present());
  }
  // Another code of the topic reaches only the listener bound to every code.
  ASSERT_FALSE(s.Emit(ctx, TopicOf("topic", "c2")));
  EXPECT_EQ(all_codes->Count(), 2u);
  EXPECT_EQ(one_code->Count(), 1u);
}

TEST_F(SchedulerTest, EmitOfAnUnboundTopicWritesOneDebugLine) {
  auto listener = Listen("bound", "*");
  SystemScheduler& s = Make();
  types::Capture log;
  // An emission that reaches nobody still counts as a success; the debug line is its only trace.
  EXPECT_FALSE(s.Emit(ctx, TopicOf("unbound", "x")));
  EXPECT_EQ(listener->Count(), 0u);
  EXPECT_TRUE(log.HoldsAt("DBG", "Scheduler emit unbound.x")) << log.Text();
}

TEST_F(SchedulerTest, AFailingListenerIsLoggedAndTheOthersGoOn) {
  auto failing = Listen("t", "*");
  failing->answer = cause::Errorf("listener down");
  auto next = Listen("t", "*");
  SystemScheduler& s = Make();
  types::Capture log;
  // The listener's error goes to the log and not to the caller. As `failing` comes first in the
  // list, the count of `next` shows that the loop carried on after it.
  EXPECT_FALSE(s.Emit(ctx, TopicOf("t", "c")));
  EXPECT_EQ(failing->Count(), 1u);
  EXPECT_EQ(next->Count(), 1u);
  EXPECT_TRUE(log.HoldsAt("ERR", "Pub t:c, listener down")) << log.Text();
}

TEST_F(SchedulerTest, AThrowingListenerEndsThatEmissionOnlyAndLaterRunsGoOn) {
  auto throwing = Listen("t", "*");
  throwing->throws = true;
  throwing->throws_text = "listener exploded";
  auto skipped = Listen("t", "*");
  UseProbe();
  SystemScheduler& s = Make();
  {
    types::Capture log;
    // Unlike a returned error, an exception stops the loop, so `skipped` gets nothing. It is still
    // caught inside Emit, which reports no error.
    EXPECT_FALSE(s.Emit(ctx, TopicOf("t", "c")));
    EXPECT_EQ(skipped->Count(), 0u);
    EXPECT_TRUE(log.HoldsAt("ERR", "listener exploded")) << log.Text();
    // The failure's text, then the stack trace: two error lines.
    const std::string& text = log.Text();
    size_t errors = 0;
    for (size_t at = text.find("ERR"); at != std::string::npos; at = text.find("ERR", at + 1)) ++errors;
    EXPECT_EQ(errors, 2u) << text;
  }
  auto [id, err] = s.Period(ctx, 1s, TopicOf("t", "c"));
  ASSERT_FALSE(err);
  // The emission above was the first call, so the period's immediate run is the second. The third,
  // one second later, shows that the exception did not cost the job its next run.
  EXPECT_EQ(throwing->WaitFor(2), 2u);
  AdvanceAndSettle(1s);
  EXPECT_EQ(throwing->WaitFor(3), 3u);
}

TEST_F(SchedulerTest, RunsOverTheBoundInFlightAreSkippedAndLogged) {
  auto slow = Listen("slow", "*");
  slow->Block();
  UseProbe();
  // At most two runs of a job at a time, with four workers. The blocked listener holds two of
  // them, which leaves workers free for the probe.
  SystemScheduler& s = Make(2);
  auto [id, err] = s.Period(ctx, 1s, TopicOf("slow", "x"));
  ASSERT_FALSE(err);
  EXPECT_EQ(slow->WaitInFlight(1), 1u);
  AdvanceAndSettle(1s);
  EXPECT_EQ(slow->WaitInFlight(2), 2u);
  {
    types::Capture log;
    AdvanceAndSettle(1s);
    // A job is named in the log by its tags joined with a comma, the id and then the period key.
    EXPECT_TRUE(log.HoldsAt("WRN", "Scheduler skips a run of job " + id + ",slow:x, 2 runs still in flight"))
        << log.Text();
  }
  EXPECT_EQ(slow->Count(), 2u);
  // Once the runs end the job runs again (the released runs leave the count a moment later, so
  // the first slot after the release may still be skipped).
  slow->Release();
  for (int i = 0; i < 50 && slow->Count() < 3; ++i) AdvanceAndSettle(1s);
  EXPECT_GE(slow->WaitFor(3), 3u);
}

TEST_F(SchedulerTest, ShutdownRemovesEveryJobKeepsTheKeysAndNeverStartsAgain) {
  auto late = Listen("late", "*");
  SystemScheduler& s = Make();
  auto [id, err] = s.Period(ctx, 1s, TopicOf("a", "1"));
  ASSERT_FALSE(err);
  EXPECT_FALSE(s.Shutdown(ctx, 3s));
  EXPECT_FALSE(s.Shutdown(ctx, 3s));
  EXPECT_TRUE(Dump().empty());
  auto [key, again_err] = s.Period(ctx, 1s, TopicOf("a", "1"));
  EXPECT_FALSE(again_err);
  EXPECT_EQ(key, "a:1");

  // Later jobs get their ids and are listed, each with a warning, and never run.
  types::Capture log;
  auto timeout = std::make_shared<types::Timeout>();
  timeout->Binding = TopicOf("late", "t");
  // After a shutdown the scheduler still accepts jobs and gives them ids, even for a time-out that
  // is due at once.
  auto [timeout_id, timeout_err] = s.Timeout(ctx, timeout, 0ns);
  auto [period_id, period_err] = s.Period(ctx, 1s, TopicOf("late", "p"));
  ASSERT_FALSE(timeout_err);
  ASSERT_FALSE(period_err);
  EXPECT_EQ(Dump(), (std::vector<std::string>{timeout_id, period_id, "late:p"}));
  for (const std::string& tags : {timeout_id, period_id + ",late:p"}) {
    EXPECT_TRUE(log.HoldsAt("WRN", "Scheduler is stopped: job " + tags + " is kept but never runs"))
        << log.Text();
  }
  // The clock is moved directly because AdvanceAndSettle would wait for a probe that a stopped
  // scheduler never runs.
  clock->Advance(5s);
  EXPECT_EQ(late->Count(), 0u);
}

TEST_F(SchedulerTest, AJobThatHangsNeverTakesEveryWorker) {
  auto hung = Listen("hung", "*");
  hung->Block();
  // Lets the hung run go when the test body ends, also when an ASSERT returns early. The fixture
  // destroys the scheduler only after that, so its worker is no longer blocked then.
  struct Releaser {
    RecordingListener& listener;
    ~Releaser() { listener.Release(); }
  } releaser{*hung};
  auto live = Listen("live", "*");
  UseProbe();
  SystemScheduler& s = Make(4, 2);
  auto [hung_id, err] = s.Period(ctx, 1s, TopicOf("hung", "x"));
  ASSERT_FALSE(err);
  ASSERT_EQ(hung->WaitInFlight(1), 1);
  auto [live_id, live_err] = s.Period(ctx, 1s, TopicOf("live", "x"));
  ASSERT_FALSE(live_err);
  // The one free worker takes the runs in turn, the probe's last.
  AdvanceAndSettle(0s);
  EXPECT_EQ(live->Count(), 1u);
  types::Capture log;
  for (int i = 0; i < 3; ++i) AdvanceAndSettle(1s);
  // One run at once plus one for each of the three seconds makes four, all on the one worker that
  // the hung job left free.
  EXPECT_EQ(live->Count(), 4u);
  EXPECT_EQ(hung->Count(), 1u);
  // With two workers a job keeps at most one run in flight.
  EXPECT_TRUE(
      log.HoldsAt("WRN", "Scheduler skips a run of job " + hung_id + ",hung:x, 1 runs still in flight"))
      << log.Text();
}

TEST_F(SchedulerTest, AnIntervalPastTheClocksRangeRunsOnceAndStaysListed) {
  auto listener = Listen("far", "*");
  UseProbe();
  SystemScheduler& s = Make();
  // The longest span, about 292 years, has no next slot the clock can express. The job is accepted
  // all the same, because its first run is due at once.
  auto [id, err] = s.Period(ctx, std::chrono::nanoseconds::max(), TopicOf("far", "x"));
  ASSERT_FALSE(err);
  ASSERT_EQ(listener->WaitFor(1), 1u);
  AdvanceAndSettle(1h);
  EXPECT_EQ(listener->Count(), 1u);
  EXPECT_EQ(Dump(), (std::vector<std::string>{id, "far:x"}));
}

TEST_F(SchedulerTest, ShutdownFromInsideARunDoesNotWaitForItself) {
  auto listener = Listen("t", "*");
  std::atomic<bool> returned{false};
  // Runs on a worker, inside the very run that Shutdown would otherwise wait for. It may use
  // `scheduler` because Make sets it before the period is added.
  listener->on_listen = [&] {
    (void)scheduler->Shutdown(ctx, 3s);
    returned = true;
  };
  SystemScheduler& s = Make();
  auto [id, err] = s.Period(ctx, 1s, TopicOf("t", "c"));
  ASSERT_FALSE(err);
  ASSERT_EQ(listener->WaitFor(1), 1u);
  // Polls for about 10 s at most, which is longer than the 3 s given to Shutdown.
  for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(Dump().empty());
}

// Without a listener option the emissions go to the registered listeners: each one, by Emit or by
// a run on a worker, reaches the group heads that the registry lists at its start, in the order it
// lists them, however the registry changed since the emission before; a listener that left the
// registry is not kept alive by the emissions that reached it.
TEST(SchedulerRegistryTest, EmissionsFollowTheRegistry) {
  SystemScheduler::Options options;
  options.jobs.clock = std::make_shared<ManualClock>();
  options.jobs.workers = 2;
  options.sequence = [sequence = std::make_shared<FakeSequence>()] { return sequence; };
  options.environ = [] { return std::shared_ptr<const types::Environ>(); };
  // Made before the scheduler, whose workers they serve until it ends.
  std::mutex mu;
  std::vector<std::string> journal;
  SystemScheduler s(options);
  const macro::ContextPtr& ctx = macro::PlainContext::Background();
  // A listener of group `group` that writes `label` into the journal at each event.
  auto make = [&](const std::string& group, const std::string& label) {
    auto listener = std::make_shared<RecordingListener>("t", "*", group);
    listener->on_listen = [&mu, &journal, label] {
      std::lock_guard l(mu);
      journal.push_back(label);
    };
    return listener;
  };
  auto emit = [&] {
    {
      // The lock is released before Emit and taken again after it. Listeners write to the journal
      // on this same thread during Emit, and a std::mutex locked twice by one thread would
      // deadlock.
      std::lock_guard l(mu);
      journal.clear();
    }
    EXPECT_FALSE(s.Emit(ctx, TopicOf("t", "c")));
    std::lock_guard l(mu);
    return journal;
  };
  // The labels in the order of the registry's groups.
  auto listed = [](const std::map<std::string, std::string>& label_of_group) {
    std::vector<std::string> labels;
    // Asks the registry for its order instead of assuming one. A provider of a group that is not
    // in the map makes `at` throw, so an unexpected listener fails the test.
    for (const std::shared_ptr<macro::SPI>& provider : macro::Load<didor::Listener>().List()) {
      labels.push_back(label_of_group.at(provider->Att()->Name));
    }
    return labels;
  };

  EXPECT_TRUE(emit().empty());
  auto first = make("first", "first");
  macro::Replacement first_r = macro::ReplaceForTest<didor::Listener>(first);
  EXPECT_EQ(emit(), std::vector<std::string>{"first"});
  auto second = make("second", "second");
  macro::Replacement second_r = macro::ReplaceForTest<didor::Listener>(second);
  const std::vector<std::string> both = listed({{"first", "first"}, {"second", "second"}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(emit(), both);
  std::weak_ptr<RecordingListener> gone;
  {
    auto stand_in = make("first", "stand-in");
    gone = stand_in;
    macro::Replacement stand_in_r = macro::ReplaceForTest<didor::Listener>(stand_in);
    EXPECT_EQ(emit(), listed({{"first", "stand-in"}, {"second", "second"}}));
  }
  // The local pointer and the replacement ended with the block, so a remaining owner could only be
  // a reference kept by an emission.
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(emit(), both);
  second_r.Restore();
  EXPECT_EQ(emit(), std::vector<std::string>{"first"});

  // The same from the workers: a listener filed after a run is reached by the next one.
  auto timeout = std::make_shared<types::Timeout>();
  timeout->Binding = TopicOf("t", "run");
  ASSERT_FALSE(s.Timeout(ctx, timeout, 0ns).err);
  // Counts only events with the code "run", since this listener has already received several with
  // the code "c".
  EXPECT_EQ(first->WaitFor(1, "run"), 1u);
  auto third = make("third", "third");
  macro::Replacement third_r = macro::ReplaceForTest<didor::Listener>(third);
  ASSERT_FALSE(s.Timeout(ctx, timeout, 0ns).err);
  EXPECT_EQ(third->WaitFor(1, "run"), 1u);
  EXPECT_EQ(first->WaitFor(2, "run"), 2u);
  EXPECT_FALSE(s.Shutdown(ctx, 3s));
}

TEST(JobSchedulerTest, NoThreadBeforeTheFirstJobAndNoneAfterStop) {
  int before = testing::ThreadCount();
  {
    JobScheduler jobs(JobScheduler::Options{std::make_shared<ManualClock>(), &UtcZone(), 2, 4});
    EXPECT_EQ(testing::ThreadCount(), before);
    EXPECT_FALSE(jobs.Add({"a"}, FixedInterval{1s}, [] {}));
    EXPECT_FALSE(jobs.Running());
    EXPECT_EQ(testing::ThreadCount(), before);
    jobs.Start();
    EXPECT_TRUE(jobs.Running());
    // The two workers and one further thread. Adding a job did not start them; for a JobScheduler
    // only Start does.
    EXPECT_EQ(testing::ThreadCount(), before + 3);
    jobs.Stop();
    // A stop is final: this second Start has no effect.
    jobs.Start();
    EXPECT_FALSE(jobs.Running());
  }
  EXPECT_EQ(testing::ThreadCountOnceAt(before), before);

  SystemScheduler::Options options;
  options.jobs.clock = std::make_shared<ManualClock>();
  options.jobs.workers = 2;
  options.listeners = [] { return std::vector<std::shared_ptr<didor::Listener>>{}; };
  SystemScheduler s(options);
  EXPECT_EQ(testing::ThreadCount(), before);
  // SystemScheduler starts its threads by itself with the first job, where JobScheduler waits for
  // an explicit Start.
  auto [id, err] = s.Period(macro::PlainContext::Background(), 1s, TopicOf("a", "b"));
  ASSERT_FALSE(err);
  EXPECT_EQ(testing::ThreadCount(), before + 3);
}

TEST(JobSchedulerTest, RefusesSchedulesItCannotServe) {
  JobScheduler jobs(JobScheduler::Options{std::make_shared<ManualClock>(), &UtcZone(), 1, 4});
  EXPECT_TRUE(jobs.Add({"zero"}, FixedInterval{0s}, [] {}));
  // The 30th of February parses as a valid expression but never comes, so the refusal falls to
  // Add.
  auto [never, err] = CronSchedule::Parse("0 0 0 30 2 *");
  ASSERT_FALSE(err);
  EXPECT_TRUE(jobs.Add({"never"}, never, [] {}));
  EXPECT_TRUE(jobs.Jobs().empty());
  EXPECT_TRUE(jobs.RemoveByTag("zero"));

  // Near the end of the clock's range, a cron run past that end is refused.
  JobScheduler late(
      JobScheduler::Options{std::make_shared<ManualClock>(TimePoint::max() - 1h), &UtcZone(), 2, 4});
  // The clock stands 1 h before the last moment it can express, so a first run 2 h from now lies
  // beyond it. A fixed interval of that kind is accepted because it starts at once; here not even
  // the first run can be placed.
  auto [every, every_err] = CronSchedule::Parse("@every 2h");
  ASSERT_FALSE(every_err);
  cause::Error past = late.Add({"past"}, every, [] {});
  ASSERT_TRUE(past);
  EXPECT_EQ(cause::Coder(past), "E0000000500");
  EXPECT_TRUE(late.Jobs().empty());
}

}  // namespace
}  // namespace mesh::system
