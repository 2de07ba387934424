// The transport session table under concurrent Open and Close: every task gets a session of the
// identifier it asked for, and a Close never races with the additions (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mesh/mpc/context.h"
#include "mesh/system/session.h"

namespace mesh::system {
namespace {

TEST(SessionConcurrencyTest, OpenAndCloseFromManyTasks) {
  MeshTransport table;  // nothing bound: every release fails and is logged
  constexpr int kTasks = 6;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      auto ctx = mpc::Context();
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "s" + std::to_string((t + i) % 5);
        auto [session, err] = table.Open(ctx, id, types::StringMap{{{"task", std::to_string(t)}}});
        auto* mesh = dynamic_cast<MeshSession*>(session.get());
        if (err || !mesh || mesh->SessionId != id) ++wrong;
        if (i % 50 == 49) (void)table.Close(ctx, types::Duration{});
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace mesh::system
