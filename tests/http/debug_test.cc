// Tests of the turns of the processor profiler between clients.
#include "mesh/http/debug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mesh::http {
namespace {

using namespace std::chrono_literals;
using Answer = ProfilerTurns::Answer;

// Steps of clients asking for the profiler and of profiles ending, at times in seconds, with the
// answer each asker gets; the waiter keeps its turn for 10 s after the end.
TEST(ProfilerTurnsTest, NoClientTakesTheProfilerTwiceInARowWhileAnotherWaits) {
  struct Step {
    int at;
    const char* client;  // nullptr: the running profile ends
    Answer answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"alone, one after the other", {{0, "a", Answer::kTaken}, {1, nullptr, {}}, {1, "a", Answer::kTaken}}},
      {"busy for everyone", {{0, "a", Answer::kTaken}, {0, "a", Answer::kBusy}, {0, "b", Answer::kBusy}}},
      {"the waiter's turn",
       {{0, "a", Answer::kTaken},
        {1, "b", Answer::kBusy},
        {2, nullptr, {}},
        {2, "a", Answer::kOthersTurn},
        {3, "b", Answer::kTaken},
        {4, "a", Answer::kBusy},
        {5, nullptr, {}},
        {5, "b", Answer::kOthersTurn},
        {6, "a", Answer::kTaken}}},
      {"a waiter that does not come back",
       {{0, "a", Answer::kTaken}, {1, "b", Answer::kBusy}, {2, nullptr, {}}, {12, "a", Answer::kTaken}}},
      {"a third client may take it",
       {{0, "a", Answer::kTaken}, {1, "b", Answer::kBusy}, {2, nullptr, {}}, {2, "c", Answer::kTaken}}},
  };
  for (const Case& c : cases) {
    ProfilerTurns turns(10s);
    const ProfilerTurns::Clock::time_point start{};
    for (const Step& step : c.steps) {
      const auto now = start + std::chrono::seconds(step.at);
      if (!step.client) {
        turns.End(now);
        continue;
      }
      EXPECT_EQ(turns.Take(step.client, now), step.answer)
          << c.name << ", " << step.client << " at " << step.at;
    }
  }
}

}  // namespace
}  // namespace mesh::http
