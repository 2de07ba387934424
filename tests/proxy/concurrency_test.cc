// One client proxy shared by many tasks at once: each call gets its own reply. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mesh/proxy/proxy.h"

namespace mesh::proxy {
namespace {

using macro::Any;

// Answers each call of Cache.Incr with the step it was given, plus one.
class Echoing final : public macro::Caller {
 public:
  mutable std::atomic<int> calls{0};
  cause::Result<Any> Call(const macro::ContextPtr& ctx, const Any&, const macro::Inspector& method,
                          const std::vector<Any>& args) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<macro::Parameters> parameters = method.NewInbound();
    parameters->SetArguments(ctx, args);
    std::vector<Any> got = parameters->GetArguments(ctx);
    const int64_t* step = got.size() == 2 ? got[1].As<int64_t>() : nullptr;
    std::shared_ptr<macro::Returns> returns = method.GetRetype();
    returns->SetCode("E0000000000");
    returns->SetContent(ctx, {Any::Of<int64_t>(step ? *step + 1 : -1)});
    return {Any::Of(returns), {}};
  }
};

TEST(ProxyConcurrencyTest, EveryTaskGetsItsOwnReply) {
  auto caller = std::make_shared<Echoing>();
  std::shared_ptr<didor::Cache> cache = NewProxy<didor::Cache>(caller);
  constexpr int kTasks = 8, kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int64_t step = t * 1000 + i;
        auto [n, err] = cache->Incr(nullptr, "k", step);
        if (err || n != step + 1) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(caller->calls.load(), kTasks * kCalls);
}

}  // namespace
}  // namespace mesh::proxy
