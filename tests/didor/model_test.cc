// Tests of the runtime values of the shared model: the principal stack, the task starter, the
// event bindings, the build values and the do-nothing Singularity in the process registry.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "mesh/didor/build.h"
#include "mesh/didor/context.h"
#include "mesh/didor/register.h"
#include "mesh/didor/runtime.h"
#include "mesh/didor/singularity.h"
#include "mesh/macro/registry.h"

namespace mesh::didor {
namespace {

// Only the node id is filled in; it is the name by which the stack tests tell principals apart.
std::shared_ptr<types::Principal> P(std::string node) {
  return std::make_shared<types::Principal>(types::Principal{node, ""});
}

// Peek and Pop on an empty stack return null instead of failing, both before the first Push and
// after the last Pop.
TEST(DequeTest, StackOrder) {
  Deque q;
  EXPECT_EQ(q.Len(), 0);
  EXPECT_TRUE(q.List().empty());
  EXPECT_EQ(q.Peek(), nullptr);
  EXPECT_EQ(q.Pop(), nullptr);
  q.Push(P("a"));
  q.Push(P("b"));
  EXPECT_EQ(q.Peek()->NodeId, "b");
  EXPECT_EQ(q.Pop()->NodeId, "b");
  EXPECT_EQ(q.Pop()->NodeId, "a");
  EXPECT_EQ(q.Pop(), nullptr);
}

// The other stack's principals go on top in their own order: a, then c and d, so d is the new top.
// The source keeps its two.
TEST(DequeTest, AddAppendsAndKeepsTheOther) {
  Deque a, cd;
  a.Push(P("a"));
  cd.Push(P("c"));
  cd.Push(P("d"));
  a.Add(cd);
  ASSERT_EQ(a.Len(), 3);
  EXPECT_EQ(a.List()[0]->NodeId, "a");
  EXPECT_EQ(a.List()[1]->NodeId, "c");
  EXPECT_EQ(a.Peek()->NodeId, "d");
  EXPECT_EQ(cd.Len(), 2);
  // List is the stack's own list.
  a.List().pop_back();
  EXPECT_EQ(a.Peek()->NodeId, "c");
}

// The task blocks on a gate that opens only after Submit returns. If Submit ran the task on the
// calling thread, the test would never get past that call.
TEST(MeshRuntimeTest, SubmitRunsWithoutWaiting) {
  std::promise<void> release, ran;
  std::shared_future<void> gate = release.get_future().share();
  MeshRuntime runtime;
  runtime.Submit([gate, &ran] {
    gate.wait();
    ran.set_value();
  });
  // Submit has returned while the routine still waits.
  release.set_value();
  // The limit turns a task that never runs into a failure of this check instead of an endless
  // wait.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ModelTest, EventBindingsAndBuildValues) {
  EXPECT_EQ(MetadataRegisterEvent().Topic, "mesh.registry.event.metadata");
  EXPECT_EQ(MetadataRegisterEvent().Code, "*");
  EXPECT_EQ(SystemClock().Topic, "mesh.schedule.system.clock");
  EXPECT_EQ(SystemClock().Code, "*");
  EXPECT_EQ(Version, "1.6.0.0");
  // The whole string must match, so the commit id is exactly eight lower-case hex digits.
  EXPECT_TRUE(std::regex_match(std::string(CommitID()), std::regex("[0-9a-f]{8}"))) << CommitID();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(OS(), "linux");
  EXPECT_EQ(Arch(), "amd64");
#endif
  EXPECT_EQ(Routine, 1);
  // 62 is 2 + 4 + 8 + 16 + 32, so these five modes cover bits 1 to 5 between them and leave bit 0
  // to Routine.
  EXPECT_EQ(Perform | Defense | Debug | LoadTest | Mock, 62);
}

TEST(ModelTest, NopSingularity) {
  // Registration comes first because the lookups below go through the process registry by name.
  // Get gives the provider with its attributes, GetAs the object as its interface type.
  RegisterModel();
  auto provider = macro::Load<Singularity>().Get("mesh-nop");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->Att()->Name, "mesh-nop");
  EXPECT_EQ(provider->Att()->Priority, 0);
  EXPECT_TRUE(provider->Att()->Alias.empty());
  auto singularity = macro::Load<Singularity>().GetAs<Singularity>("mesh-nop");
  ASSERT_NE(singularity, nullptr);
  // The do-nothing implementation answers with no value and an error. Code and message are
  // compared exactly, including the space that ends the message.
  auto key = singularity->Reveal(nullptr);
  EXPECT_EQ(key.value, nullptr);
  EXPECT_EQ(cause::Coder(key.err), "E0000000600");
  EXPECT_EQ(cause::Parse(key.err).message, "API not implement now! ");
}

}  // namespace
}  // namespace mesh::didor
