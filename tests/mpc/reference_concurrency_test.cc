// First calls of one reference handler on many threads at once: the resolver, the consumer chain
// and the transport consumer are filled once and read race-free, while the robust filter marks
// the mesh addresses that other calls read.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "core_testing.h"
#include "mesh/mpc/reference.h"
#include "mesh/tool/settings.h"

namespace mesh::mpc::testing {
namespace {

// Checks that one handler shared by several threads gives each call the outcome meant for its
// operation. A fake registry of executions and a fake "grpc" consumer stand in for the real ones,
// so reads get a fixed success reply and writes a fixed network failure. The threads start
// together, sort their results into three atomic counters, and are joined before the totals and
// the fakes' records are checked.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

TEST(ReferenceConcurrencyTest, FirstCallsOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  MeshSys sys;
  sys.Bind();
  auto exported = MethodOf<didor::Registry>("Export");
  auto put = MethodOf<didor::Registry>("Register");
  auto execution_of = [](const std::shared_ptr<macro::Method>& method, const std::string& name) {
    types::URN urn = types::AnyURN(nullptr, "LX0000000000001", name);
    return std::make_shared<TestExecution>(method, urn.String());
  };
  std::shared_ptr<Execution> exported_execution = execution_of(exported, "mesh.registry.export");
  std::shared_ptr<Execution> put_execution = execution_of(put, "mesh.registry.put");
  auto eden = std::make_shared<FakeEden>([&](const macro::Inspector& method) {
    // Matched by address, not by name: the inspector passed in must be the very object that
    // `exported` holds, and any other one gets the write execution.
    return cause::Result<std::shared_ptr<Execution>>{
        &method == exported.get() ? exported_execution : put_execution, {}};
  });
  macro::Replacement eden_r = macro::ReplaceForTest<Eden>(eden);

  std::shared_ptr<macro::Returns> success = exported->NewOutbound();
  success->SetCode("E0000000000");
  const std::string reply =
      macro::Load<codec::Codec>().GetAs<codec::Codec>("json")->EncodeString(success->Value()).value;
  auto consumer = std::make_shared<FakeConsumer>(
      [&](const macro::ContextPtr&, const std::string& urn, const codec::BufferPtr&) {
        // Registry writes fail as unreachable, so that their addresses are marked meanwhile.
        if (urn == put_execution->Schema()->GetURN()) {
          return cause::Result<codec::BufferPtr>{nullptr, cause::NetUnavailable.Error()};
        }
        return cause::Result<codec::BufferPtr>{std::make_shared<codec::Buffer>(reply), {}};
      });
  macro::Replacement consumer_r = macro::ReplaceForTest<Consumer>("grpc", consumer);

  // No call is made before the threads start, so the handler's first use happens under contention.
  ReferenceHandler handler(std::make_shared<macro::MPIAnnotation>(std::make_shared<macro::Rtt>()));
  std::latch start(kThreads);
  std::atomic<int> succeeded{0}, unreachable{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the locals taken by reference outlive the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      // Holds each thread until all 8 have arrived; the latch's count must equal the number of
      // threads, or they wait forever.
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        const bool write = (t + i) % 2 == 0;
        auto ctx = CallContextOf("trace-many", "0", 1700000000000, 1, "");
        auto [value, err] = handler.Call(ctx, macro::Any(), write ? *put : *exported, {});
        if (!err && !write && value.As<proxy::MeshRegistryExportReturns>()) {
          ++succeeded;
        } else if (write && cause::Coder(err) == "E0000000607") {
          ++unreachable;
        } else {
          ++other;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  constexpr int kTotal = kThreads * kCalls;
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(succeeded.load() + unreachable.load(), kTotal);
  // Even threads write 13 times and odd ones 12, so 4 * 13 + 4 * 12 = 100 of 200; an odd kThreads
  // with an odd kCalls would break this equality.
  EXPECT_EQ(unreachable.load(), kTotal / 2);
  EXPECT_EQ(eden->refers.size(), 2u * kTotal) << "two lookups per call";
  // One consumer call per handler call: a retry of a failed write would raise the count above 200.
  EXPECT_EQ(consumer->urns.size(), static_cast<size_t>(kTotal));
  // Undoes the marks left by the failed writes, so that they don't reach later tests in the
  // process.
  for (const std::string& address : tool::Address().All()) tool::Address().Available(address, true);
}

}  // namespace
}  // namespace mesh::mpc::testing
