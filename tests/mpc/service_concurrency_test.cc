// One generic handler serving first calls from many threads at once: its resolver and its
// consumer chain are filled once, and every call gets its own answer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mesh/mpc/service.h"
#include "testing.h"

namespace mesh::mpc::testing {
namespace {

TEST(GenericHandlerConcurrencyTest, FirstCallsOnManyThreads) {
  RegisterOnce();
  MeshSys sys;
  sys.Bind();
  auto json = CodecNamed("json");
  std::atomic<int> consumed{0};
  // Answers each call with the "name" argument it carries.
  auto consumer = std::make_shared<FakeConsumer>(
      [&](const macro::ContextPtr&, const std::string&, const codec::BufferPtr& request) {
        consumed.fetch_add(1);
        GenericParameters p;
        auto decoded = json->Decode(request, p.Value());
        GenericReturns reply;
        reply.SetCode(decoded.err ? "E0000000500" : "E0000000000");
        reply.SetContent(nullptr, {p.Get("name")});
        return json->Encode(reply.Value());
      });
  auto filed = macro::ReplaceForTest<Consumer>(consumer);

  GenericHandler handler;
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        auto [values, err] =
            handler.Invoke00(mpc::Context(), URNText("svc.generic.many"), {{"name", macro::Any::Of(name)}});
        const std::string* got = values.size() == 1 ? values[0].As<std::string>() : nullptr;
        if (err || got == nullptr || *got != name) wrong.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(consumed.load(), kThreads * kCalls);
}

}  // namespace
}  // namespace mesh::mpc::testing
