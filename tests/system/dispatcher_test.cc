// The dispatcher over the call core's generic handler, on a loop-back transport that records the
// request of each call and answers with a given reply.
#include "mesh/system/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../mpc/testing.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/generic.h"
#include "mesh/types/identity.h"

namespace mesh::system {
namespace {

using mpc::testing::CodecNamed;
using mpc::testing::URNText;

// A JSON reply with code and content.
codec::BufferPtr Reply(const std::string& code, const std::string& message,
                       const std::vector<macro::Any>& content) {
  mpc::GenericReturns reply;
  reply.SetCode(code);
  reply.SetMessage(message);
  reply.SetContent(nullptr, content);
  auto [buffer, err] = CodecNamed("json")->Encode(reply.Value());
  EXPECT_FALSE(err) << err.Text();
  return buffer;
}

// The arguments of a request (every entry but the attachments), each in its JSON form.
std::map<std::string, std::string> Arguments(const codec::BufferPtr& request) {
  mpc::GenericParameters p;
  auto decoded = CodecNamed("json")->DecodeString(request ? std::string(request->Unread()) : "", p.Value());
  EXPECT_FALSE(decoded.err) << decoded.err.Text();
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : p.Map) {
    if (k != "attachments") out[k] = CodecNamed("json")->EncodeString(v).value;
  }
  return out;
}

class DispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mpc::testing::RegisterOnce(); }
  void SetUp() override {
    sys.Bind();
    // One transport for the test: the handler keeps the consumer it found first.
    auto consumer = std::make_shared<mpc::testing::FakeConsumer>(
        [this](const macro::ContextPtr&, const std::string&, const codec::BufferPtr& request) {
          requests.push_back(Arguments(request));
          return reply();
        });
    consumer_r.emplace(macro::ReplaceForTest<mpc::Consumer>(consumer));
  }

  // Every call is recorded and answered with the reply.
  void Answer(std::function<cause::Result<codec::BufferPtr>()> with) { reply = std::move(with); }
  void Answering(std::vector<macro::Any> content) {
    Answer([content] { return cause::Result<codec::BufferPtr>{Reply("E0000000000", "", content), {}}; });
  }

  mpc::testing::MeshSys sys;
  std::function<cause::Result<codec::BufferPtr>()> reply;
  std::optional<macro::Replacement> consumer_r;
  std::vector<std::map<std::string, std::string>> requests;
  MeshDispatcher dispatcher;
  const std::string urn = URNText("svc.dispatch.ping");
};

TEST_F(DispatcherTest, IsTheMeshSpiDispatcher) { EXPECT_EQ(dispatcher.Att()->Name, "mesh-spi"); }

TEST_F(DispatcherTest, InvokeSendsOneArgumentPerEntryAndGivesTheContent) {
  Answering({macro::Any::Of(std::string("pong"))});
  auto [values, err] =
      dispatcher.Invoke(mpc::Context(), urn, types::AnyMap{{{"name", macro::Any::Of(std::string("x"))}}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ(CodecNamed("json")->EncodeString(values->front()).value, "\"pong\"");
  EXPECT_EQ(requests, (std::vector<std::map<std::string, std::string>>{{{"name", "\"x\""}}}));
  // No map: a call without arguments.
  ASSERT_FALSE(dispatcher.Invoke(mpc::Context(), urn, std::nullopt).err);
  EXPECT_TRUE(requests.back().empty());
}

// A record becomes a map by its JSON keys: the same call as Invoke with that map.
TEST_F(DispatcherTest, Invoke0WithARecordMakesTheCallOfItsJSONMap) {
  Answering({});
  types::Principal principal{"LX0000000000001", "JG0100000000000000"};
  ASSERT_FALSE(dispatcher.Invoke0(mpc::Context(), urn, macro::Any::Of(principal)).err);
  ASSERT_FALSE(dispatcher
                   .Invoke(mpc::Context(), urn,
                           types::AnyMap{{{"node_id", macro::Any::Of(principal.NodeId)},
                                          {"inst_id", macro::Any::Of(principal.InstId)}}})
                   .err);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_EQ(requests[0].size(), 2u);
}

// A value whose JSON form is not an object, or no codec "json": a mesh error, and no call.
TEST_F(DispatcherTest, Invoke0RefusesWhatIsNotAnObjectBeforeAnyCall) {
  Answering({});
  const macro::Any bad[] = {macro::Any::Of(int64_t{5}), macro::Any::Of(std::vector<std::string>{"a", "b"}),
                            macro::Any::Of(std::string("text"))};
  for (const macro::Any& value : bad) {
    auto [values, err] = dispatcher.Invoke0(mpc::Context(), urn, value);
    EXPECT_TRUE(err);
    EXPECT_FALSE(cause::Coder(err).empty());
    EXPECT_FALSE(values);
    auto [one, one_err] = dispatcher.InvokeLRG(mpc::Context(), urn, value);
    EXPECT_TRUE(one_err);
    EXPECT_FALSE(one.HasValue());
  }
  {
    auto r =
        macro::Load<codec::Codec>().ReplaceForTest("json", std::make_shared<mpc::testing::Stranger>("json"));
    auto [values, err] = dispatcher.Invoke0(mpc::Context(), urn, macro::Any::Of(types::Principal{}));
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, "No Codec named json exist ");
  }
  EXPECT_TRUE(requests.empty());
}

TEST_F(DispatcherTest, TheLRFormsGiveTheFirstValueOrNothing) {
  Answering({});
  auto [none, err] = dispatcher.InvokeLR(mpc::Context(), urn, types::AnyMap{});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(none.HasValue());

  Answering({macro::Any::Of(std::string("first"))});
  auto [first, first_err] = dispatcher.InvokeLRG(mpc::Context(), urn, macro::Any::Of(types::Principal{}));
  ASSERT_FALSE(first_err) << first_err.Text();
  EXPECT_EQ(CodecNamed("json")->EncodeString(first).value, "\"first\"");

  Answer([] { return cause::Result<codec::BufferPtr>{Reply("E0000000618", "not woven", {}), {}}; });
  auto [failed, failure] = dispatcher.InvokeLR(mpc::Context(), urn, types::AnyMap{});
  EXPECT_EQ(cause::Coder(failure), "E0000000618");
  EXPECT_FALSE(failed.HasValue());
  Answer([] {
    return cause::Result<codec::BufferPtr>{nullptr, cause::Errorcf(cause::Timeout, "%s", "slow")};
  });
  auto [list, list_err] = dispatcher.Invoke(mpc::Context(), urn, types::AnyMap{});
  EXPECT_EQ(cause::Coder(list_err), "E0000000601");
  EXPECT_FALSE(list);
}

}  // namespace
}  // namespace mesh::system
