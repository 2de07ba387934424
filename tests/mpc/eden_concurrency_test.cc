// The registry of executions under first calls on many threads at once: Refer, Infer, the
// registration runs and the stop race on empty tables, and every task sees one execution per
// operation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "eden_fakes.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/generic.h"

namespace mesh::mpc::testing {
namespace {

::testing::Environment* const kProcess = ::testing::AddGlobalTestEnvironment(new EdenProcess);

// Releases every waiting thread at once.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(EdenConcurrencyTest, FirstCallsOnManyThreadsShareOneExecutionEach) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  MeshSys sys;
  sys.Bind();
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto builtin = std::make_shared<FakeProxy<didor::Builtin>>();
  auto stub = std::make_shared<FakeStub<didor::Builtin>>();
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  auto builtin_r = macro::ReplaceForTest<didor::Builtin>(builtin);
  auto stub_r = macro::ReplaceForTest<didor::Builtin>(stub);

  auto eden = std::make_shared<MeshEden>();
  macro::ContextPtr ctx = Background();
  // Stored, not yet made: the first Infer of every thread races to make the services.
  ASSERT_FALSE(eden->Store(ctx, macro::Sentinel<didor::Builtin>(), stub));
  auto handler = EmptyHandler();
  const std::string urn =
      "version.builtin.mesh.0001000000000000000000000000000000000.lx0000000000000.mesh.internal";

  Gate gate;
  std::mutex mu;
  std::set<const Execution*> referred;
  std::set<const Execution*> inferred;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.Wait();
      for (int round = 0; round < kRounds; ++round) {
        auto refer = eden->Refer(ctx, handler, macro::Sentinel<didor::KV>(), kv->Method("Get"));
        auto infer = eden->Infer(ctx, urn);
        if (refer.err || infer.err || !refer.value || !infer.value) failures++;
        if (std::dynamic_pointer_cast<InspectExecution>(infer.value)) failures++;
        {
          std::lock_guard lock(mu);
          referred.insert(refer.value.get());
          inferred.insert(infer.value.get());
        }
        // Registration runs beside the calls and beside one another; one thread starts.
        if (t == 0 && round == 0) {
          if (eden->Start(ctx, nullptr)) failures++;
        } else if (t % 2 == 0) {
          if (eden->Listen(ctx, nullptr)) failures++;
        } else {
          if (eden->Stop(ctx, nullptr)) failures++;
        }
        (void)eden->newRegistration(ctx, false);
      }
    });
  }
  gate.Open();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(referred.size(), 1u);
  EXPECT_EQ(inferred.size(), 1u);
  // Every run sent the same records: one group, the six services.
  std::lock_guard lock(sys.registry->mu);
  ASSERT_FALSE(sys.registry->registers.empty());
  for (const auto& list : sys.registry->registers) {
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(ContentOf(*(*list)[0]).Services->size(), 6u);
  }
}

}  // namespace
}  // namespace mesh::mpc::testing
