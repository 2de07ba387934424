// The service handler's lookup of invokers, the missing-service error and the generic handler.
#include "mesh/mpc/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "mesh/macro/env.h"
#include "mesh/macro/plain_context.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/filter.h"
#include "testing.h"

namespace mesh::mpc::testing {
namespace {

using TextMap = std::map<std::string, std::string>;

// An operation description with the names a test gives it; an empty name leaves its annotation
// out.
std::shared_ptr<macro::Method> MethodNamed(const std::string& rtt, const std::string& stt,
                                           const std::vector<std::pair<std::string, std::string>>& bindings) {
  auto method = std::make_shared<macro::Method>();
  method->Name = "op";
  // An empty name leaves the annotation null, which is a different case for the lookup than an
  // annotation whose name matches nothing.
  if (!rtt.empty()) {
    auto r = std::make_shared<macro::Rtt>();
    r->Name = rtt;
    method->MPI = std::make_shared<macro::MPIAnnotation>(r);
  }
  if (!stt.empty()) {
    auto s = std::make_shared<macro::Stt>();
    s->Name = stt;
    method->MPS = std::make_shared<macro::MPSAnnotation>(s);
  }
  // The order of the list is kept, because the lookup tries bindings in that order and takes the
  // first that names an invoker.
  for (const auto& [topic, code] : bindings) {
    auto b = std::make_shared<macro::Btt>();
    b->Topic = topic;
    b->Code = code;
    method->Bindings.push_back(std::make_shared<macro::BindingAnnotation>(b));
  }
  return method;
}

// Providers filed through the helpers stay until TearDown, which a test may also call in the
// middle of its body to start again with nothing filed. GoogleTest builds a new fixture for each
// test, so ctx is not shared between tests.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }

  // Files an Invoker under name for the rest of the test.
  std::shared_ptr<RecordingInvoker> File(const std::string& name) {
    // The invoker answers with its own name, which is how the tests tell who was reached, and it
    // records the invocations and contexts it was given.
    auto invoker = std::make_shared<RecordingInvoker>(name);
    replaced_.push_back(macro::ReplaceForTest<Invoker>(invoker));
    return invoker;
  }
  // Files a provider that is no Invoker under name.
  void FileOther(const std::string& name) {
    // The provider is filed in the Invoker registry although it is of another kind, so a lookup by
    // name finds something that cannot be used as an invoker.
    replaced_.push_back(macro::Load<Invoker>().ReplaceForTest(name, std::make_shared<Stranger>(name)));
  }
  // Replacements are undone from the last to the first. If two were made for the same name, the
  // later one has to go first for the original state to come back. A second run finds the list
  // empty and does nothing.
  void TearDown() override {
    while (!replaced_.empty()) replaced_.pop_back();
  }

  std::shared_ptr<didor::Context> ctx = mpc::Context();

 private:
  std::vector<macro::Replacement> replaced_;
};

// The invocation of a call for urn described by inspector.
std::unique_ptr<ServiceInvocation> InvocationOf(std::shared_ptr<const macro::Inspector> inspector,
                                                const std::optional<std::string>& urn_name) {
  // Built on the heap so that its address stays the same when it is handed over; one test checks
  // that the invoker receives this very object. No execution is set, which is enough for calling a
  // ServiceHandler directly.
  auto invocation = std::make_unique<ServiceInvocation>();
  invocation->Inspector = std::move(inspector);
  invocation->Parameters = std::make_shared<GenericParameters>();
  // No name leaves the URN null, while an empty text gives a URN whose name is empty. The
  // missing-service message falls back to the call context in both situations, but by different
  // routes.
  if (urn_name) {
    auto urn = std::make_shared<types::URN>();
    urn->Name = *urn_name;
    invocation->URN = urn;
  }
  return invocation;
}

TEST_F(ServiceTest, LookupOrder) {
  // The table walks down the order of lookup: reference name, service name, bindings as
  // topic.code, then a prefix of the URN name. Each case removes the winner of an earlier step but
  // leaves lower ones filed. With lk.rtt absent, for instance, lk.stt wins although "lk" is also a
  // prefix of lk.rtt.op.
  struct Case {
    std::string label;
    std::vector<std::string> invokers;  // filed as Invokers
    std::vector<std::string> others;    // filed as providers that are no Invoker
    std::string rtt, stt;
    std::vector<std::pair<std::string, std::string>> bindings;
    std::string urn;
    std::string want;  // the invoker reached; empty: no service
  };
  const Case cases[] = {
      {"reference name first",
       {"lk.rtt", "lk.stt", "lk.topic.code", "lk"},
       {},
       "lk.rtt",
       "lk.stt",
       {{"lk.topic", "code"}},
       "lk.rtt.op",
       "lk.rtt"},
      {"then the service name",
       {"lk.stt", "lk.topic.code", "lk"},
       {},
       "lk.rtt",
       "lk.stt",
       {{"lk.topic", "code"}},
       "lk.rtt.op",
       "lk.stt"},
      {"a reference name that is no Invoker does not count",
       {"lk.stt"},
       {"lk.rtt"},
       "lk.rtt",
       "lk.stt",
       {},
       "x",
       "lk.stt"},
      {"no reference annotation", {"lk.stt"}, {}, "", "lk.stt", {}, "x", "lk.stt"},
      {"then the first binding that names an invoker",
       {"lk.second.2", "lk"},
       {"lk.stt"},
       "lk.rtt",
       "lk.stt",
       {{"lk.first", "1"}, {"lk.second", "2"}},
       "lk.op",
       "lk.second.2"},
      {"a binding without a code names \"topic.\"",
       {"lk.topic."},
       {},
       "",
       "",
       {{"lk.topic", ""}},
       "x",
       "lk.topic."},
      {"then a prefix of the URN name",
       {"lk"},
       {},
       "lk.rtt",
       "lk.stt",
       {{"lk.topic", "c"}},
       "lk.rtt.op",
       "lk"},
      {"a prefix group that is no Invoker", {}, {"lk"}, "", "", {}, "lk.op", ""},
      {"nothing", {"lk.other"}, {}, "lk.rtt", "lk.stt", {{"lk.topic", "c"}}, "lk.op", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::shared_ptr<RecordingInvoker>> filed;
    // The replacements belong to the case and not to the fixture, and are undone at its end.
    // Otherwise lk.rtt from the first case would still win the second.
    std::vector<macro::Replacement> hold;
    for (const auto& name : c.invokers) {
      auto invoker = std::make_shared<RecordingInvoker>(name);
      filed[name] = invoker;
      hold.push_back(macro::ReplaceForTest<Invoker>(invoker));
    }
    for (const auto& name : c.others) {
      // A stranger must be passed over, not end the search: with lk.rtt filed this way, the lookup
      // goes on to lk.stt.
      hold.push_back(macro::Load<Invoker>().ReplaceForTest(name, std::make_shared<Stranger>(name)));
    }
    auto method = MethodNamed(c.rtt, c.stt, c.bindings);
    auto invocation = InvocationOf(method, c.urn);
    ServiceHandler handler(method);
    auto [value, err] = handler.Invoke(ctx, *invocation);
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(cause::Coder(err), "E0000000617");
      // The message carries the name from the invocation's URN, not one of the annotation names
      // that were tried before it.
      EXPECT_EQ(cause::Parse(err).message, "No service named " + c.urn);
      for (const auto& [name, invoker] : filed) EXPECT_TRUE(invoker->invocations.empty()) << name;
    } else {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_NE(value.As<std::string>(), nullptr);
      EXPECT_EQ(*value.As<std::string>(), c.want);
      // Every filed invoker is checked, so a handler that tried several of them in turn would fail
      // even if it returned the right answer.
      for (const auto& [name, invoker] : filed) {
        EXPECT_EQ(invoker->invocations.size(), name == c.want ? 1u : 0u) << name;
      }
    }
    while (!hold.empty()) hold.pop_back();
  }
}

// Of several groups whose names are prefixes of the URN name, the first in the registry's listing
// order wins, whether it is the shorter or the longer name.
TEST_F(ServiceTest, PrefixIsTheFirstGroupInListingOrder) {
  // The name b extends a, and both are prefixes of urn by characters, not by whole labels:
  // "fuzzy.ab" counts for "fuzzy.abc" although its last label is cut short.
  struct Case {
    std::string a, b, urn;
  };
  const Case cases[] = {{"fuzzy", "fuzzy.ab", "fuzzy.abc"}, {"mesh.pre", "mesh.pre.x", "mesh.pre.xyz"}};
  std::vector<bool> longest_won;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.urn);
    auto a = File(c.a);
    auto b = File(c.b);
    // The listing is read after both invokers are filed and is the source of the expected winner,
    // so the test does not depend on how the registry sorts its entries.
    std::vector<std::shared_ptr<macro::SPI>> listed = macro::Load<Invoker>().List();
    auto at = [&](const std::shared_ptr<RecordingInvoker>& p) {
      // The listing holds base pointers, so the invoker is converted before comparing. The
      // distance from the start is its position, and the smaller one marks the provider that
      // should win.
      return std::find(listed.begin(), listed.end(), std::static_pointer_cast<macro::SPI>(p)) -
             listed.begin();
    };
    const std::string first = at(a) < at(b) ? c.a : c.b;
    longest_won.push_back(first == c.b);

    auto inspect = std::make_shared<InspectExecution>(types::FromURN(ctx, c.urn));
    // The prefix is matched against the name in the invocation's URN, which is set to the plain
    // text of the case here.
    auto invocation = InvocationOf(inspect, c.urn);
    auto [value, err] = ServiceHandler(inspect).Invoke(ctx, *invocation);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*value.As<std::string>(), first);
  }
  // The two cases show both orders, so a longest-prefix rule would fail one of them.
  EXPECT_NE(longest_won[0], longest_won[1]);
}

TEST_F(ServiceTest, TheInvokerGetsTheCallUnchangedAndItsAnswerIsReturnedUnchanged) {
  auto invoker = File("svc.echo");
  // A failing invoker shows more than a successful one: both its value and its error have to come
  // back together, with neither dropped nor wrapped.
  invoker->Fail = cause::Errorcf(cause::Timeout, "late");
  auto method = MethodNamed("svc.echo", "", {});
  auto invocation = InvocationOf(method, "svc.echo");
  auto [value, err] = ServiceHandler(method).Invoke(ctx, *invocation);
  EXPECT_TRUE(err.Same(invoker->Fail));
  EXPECT_EQ(*value.As<std::string>(), "svc.echo");
  ASSERT_EQ(invoker->invocations.size(), 1u);
  // Pointers are compared, so passing on a copy with equal contents would fail.
  EXPECT_EQ(invoker->invocations[0], invocation.get());
  EXPECT_EQ(invoker->contexts[0], std::static_pointer_cast<macro::Context>(ctx));
}

TEST_F(ServiceTest, NoServiceNamesTheURNElseTheCallContext) {
  // The context holds a full URN text, which the error message uses when the invocation's own URN
  // offers no name.
  auto call = std::make_shared<MeshContext>(nullptr);
  call->URN = "put.registry.mesh.0001000000000000000000000000000000000.lx0000000000000.mesh.internal";
  types::URN named;
  named.Name = "mesh.registry.put";
  types::URN unnamed;
  // The node is filled and the name is not, to show that the name alone decides whether this URN
  // is used in the message.
  unnamed.NodeId = "lx0000000000000";
  struct Case {
    std::string label;
    const types::URN* urn;
    std::string want;
  };
  const Case cases[] = {
      {"named URN", &named, "No service named mesh.registry.put"},
      {"URN without a name", &unnamed, "No service named " + call->URN},
      {"no URN", nullptr, "No service named " + call->URN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cause::Error err = NoService(call, c.urn);
    EXPECT_EQ(cause::Coder(err), "E0000000617");
    EXPECT_EQ(cause::Parse(err).message, c.want);
  }
  // Through the service handler: an invocation whose URN has an empty name.
  auto method = MethodNamed("", "", {});
  // The empty text produces a URN with an empty name, the middle case of the table, now reached by
  // a lookup that finds nothing.
  auto invocation = InvocationOf(method, "");
  auto [value, err] = ServiceHandler(method).Invoke(call, *invocation);
  EXPECT_EQ(cause::Parse(err).message, "No service named " + call->URN);
}

// A call for a name that nobody publishes passes the provider chain and reaches the invoker of
// exactly that name, else that of a prefix, else fails.
TEST_F(ServiceTest, InspectExecutionReachesTheInvokerOfItsName) {
  const std::string text = URNText("mesh.unpublished.put");
  auto inspect = std::make_shared<InspectExecution>(types::FromURN(ctx, text));
  // A new invocation for each call. Unlike InvocationOf it also sets the execution, because this
  // call goes through the execution's provider chain and not straight to a ServiceHandler. The
  // same object serves as inspector and as execution.
  auto call = [&] {
    auto invocation = std::make_unique<ServiceInvocation>();
    invocation->Inspector = inspect;
    invocation->Parameters = std::make_shared<GenericParameters>();
    invocation->Execution = inspect;
    invocation->URN = std::make_shared<types::URN>(inspect->URN);
    return inspect->Invoke(ctx, *invocation);
  };
  {
    auto prefix = File("mesh.unpublished");
    // Both names fit, and the exact one must win wherever the two stand in the listing, because
    // the search by prefix comes last.
    auto exact = File("mesh.unpublished.put");
    auto [value, err] = call();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*value.As<std::string>(), "mesh.unpublished.put");
    // Unfiles both invokers. The next block files the prefix alone, and the exact name would still
    // answer if it were left in place.
    TearDown();
  }
  {
    auto prefix = File("mesh.unpublished");
    auto [value, err] = call();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*value.As<std::string>(), "mesh.unpublished");
    TearDown();
  }
  auto [value, err] = call();
  EXPECT_EQ(cause::Coder(err), "E0000000617");
  EXPECT_EQ(cause::Parse(err).message, "No service named mesh.unpublished.put");
}

// A generic execution's provider chain ends in the invoker named by its whole URN text, else the
// first group whose name is a prefix of the URN name.
TEST_F(ServiceTest, GenericExecutionReachesTheInvokerByItsURN) {
  const std::string text = URNText("mesh.generic.exec");
  auto execution = std::make_shared<GenericExecution>(types::FromURN(ctx, text), ArgMap{});
  auto invocation = std::make_unique<ServiceInvocation>();
  // The inspector of a generic execution has the whole URN text as its name, and that is why an
  // invoker filed under the full text is found before the prefix is tried.
  invocation->Inspector = execution->Inspect();
  invocation->Parameters = std::make_shared<GenericParameters>();
  invocation->Execution = execution;
  invocation->URN = std::make_shared<types::URN>(types::FromURN(ctx, text));
  {
    auto by_text = File(text);
    auto [value, err] = execution->Invoke(ctx, *invocation);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*value.As<std::string>(), text);
    TearDown();
  }
  // With the full-text invoker unfiled, the same execution and invocation are used again and must
  // now reach the prefix, so the earlier result was not remembered.
  auto prefix = File("mesh.generic");
  auto [value, err] = execution->Invoke(ctx, *invocation);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*value.As<std::string>(), "mesh.generic");
}

// ---- GenericHandler ---------------------------------------------------------------------------

TEST_F(ServiceTest, ReferExecutionTakesTheInitialisedExecutionOfTheContext) {
  GenericHandler handler;
  auto method = MethodNamed("x", "", {});
  // Three different states must give the same error: no attribute, an execution that was not
  // initialised, and a value of another type.
  auto missing = [&](const macro::ContextPtr& c) {
    auto [execution, err] = handler.ReferExecution(c, *method);
    EXPECT_EQ(execution, nullptr);
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, "Compatible error, execution not exist in context ");
  };
  missing(ctx);
  // Built without a URN, this has the right type but is not initialised, so the type of the
  // attribute alone is not enough for it to be accepted.
  ctx->SetAttribute(ExecutionKey, macro::Any::Of(std::make_shared<GenericExecution>()));
  missing(ctx);
  ctx->SetAttribute(ExecutionKey, macro::Any::Of(std::string("not an execution")));
  missing(ctx);

  auto execution = std::make_shared<GenericExecution>(types::FromURN(ctx, URNText("a.b")), ArgMap{});
  ctx->SetAttribute(ExecutionKey, macro::Any::Of(execution));
  auto [found, err] = handler.ReferExecution(ctx, *method);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(found, execution);
}

// What the loop-back transport saw of one generic call.
struct Seen {
  std::string urn;
  std::string request;
  AttachmentMap attachments;
  // The arguments of the caller, without the "attachments" entry, which is kept in the field
  // above.
  ArgMap arguments;
};

// A JSON reply of a returns envelope with code, message and content.
codec::BufferPtr Reply(const std::string& code, const std::string& message,
                       const std::vector<macro::Any>& content) {
  GenericReturns reply;
  reply.SetCode(code);
  reply.SetMessage(message);
  // The content is a list, and its entries become the values that Invoke00 returns.
  reply.SetContent(nullptr, content);
  auto [buffer, err] = CodecNamed("json")->Encode(reply.Value());
  EXPECT_FALSE(err) << err.Text();
  return buffer;
}

// Runs generic calls through the consumer chain to a loop-back transport. Loop or Answering has to
// come before the call, as they file the transport; afterwards seen holds one entry for each
// request that reached it, so an empty list means that nothing was sent.
class GenericCallTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base step has to be called by hand because this method overrides it; it comes first, so
    // the providers are registered before the system is bound.
    ServiceTest::SetUp();
    sys.Bind();
  }
  // A transport that decodes the request as JSON, keeps what it saw and answers with reply.
  std::shared_ptr<FakeConsumer> Loop(std::function<cause::Result<codec::BufferPtr>()> reply) {
    auto consumer = std::make_shared<FakeConsumer>(
        [this, reply](const macro::ContextPtr&, const std::string& urn, const codec::BufferPtr& request) {
          Seen s;
          s.urn = urn;
          // The bytes are copied before decoding, so the raw text can still be checked later. A
          // null request is recorded as an empty text.
          s.request = request ? std::string(request->Unread()) : std::string();
          GenericParameters p;
          auto decoded = CodecNamed("json")->DecodeString(s.request, p.Value());
          EXPECT_FALSE(decoded.err) << decoded.err.Text();
          s.attachments = p.GetAttachments(nullptr);
          for (const auto& [k, v] : p.Map) {
            if (k != "attachments") s.arguments[k] = v;
          }
          seen.push_back(std::move(s));
          // The answer is made after the request was recorded, so seen is filled even when the
          // answer is a failure.
          return reply();
        });
    // The old replacement has to end before the new one is made. With emplace alone, the new
    // consumer would be filed first and the old replacement undone after it, which would disturb
    // what was just filed.
    consumer_r.reset();
    consumer_r.emplace(macro::ReplaceForTest<Consumer>(consumer));
    return consumer;
  }
  std::shared_ptr<FakeConsumer> Answering(std::vector<macro::Any> content) {
    return Loop([content] { return cause::Result<codec::BufferPtr>{Reply("E0000000000", "", content), {}}; });
  }

  MeshSys sys;
  // Optional because a test may change its transport several times; the last one stays filed until
  // the fixture is destroyed.
  std::optional<macro::Replacement> consumer_r;
  std::vector<Seen> seen;
  GenericHandler handler;
};

TEST_F(GenericCallTest, ArgumentsTravelAsJSONAndTheContentComesBack) {
  Answering({macro::Any::Of(std::string("pong")), macro::Any::Of(int64_t{7})});
  // The last argument selects the codec: "00" sends JSON here, while "01" in
  // ProtobufFlagFailsToEncode names the binary codec.
  const std::string urn = URNText("svc.generic.ping", "01", "00");
  auto [values, err] = handler.Invoke00(ctx, urn, {{"name", macro::Any::Of(std::string("x"))}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].urn, urn);
  // Searching backwards from position 0 can match at the very start and nowhere else, so this asks
  // that the request begin with the attachments.
  EXPECT_EQ(seen[0].request.rfind("{\"attachments\":{", 0), 0u) << seen[0].request;
  EXPECT_NE(seen[0].request.find("\"name\":\"x\""), std::string::npos) << seen[0].request;
  ASSERT_EQ(seen[0].arguments.size(), 1u);
  EXPECT_EQ(*seen[0].arguments.at("name").As<std::string>(), "x");

  std::vector<std::string> texts;
  for (const auto& v : values) {
    std::string s;
    // The values are compared as text, so the test does not fix which number type the 7 has after
    // its trip through JSON.
    macro::FormatValue(s, v);
    texts.push_back(s);
  }
  // Sorting makes the order of the returned values irrelevant: "pong" and 7 were sent, and "7"
  // sorts before "pong".
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"7", "pong"}));
}

// Whatever form the caller's "attachments" argument has, the envelope sends a text map into which
// the consumer chain wrote the call metadata; the caller's own map is left as it was.
TEST_F(GenericCallTest, AttachmentsArgumentIsSentWithTheCallMetadata) {
  // Kept outside the table so that its contents can be checked after the loop; the second case
  // hands this same map to the handler.
  auto shared = std::make_shared<TextMap>(TextMap{{"k", "v"}});
  struct Case {
    std::string label;
    std::optional<macro::Any> attachments;
    TextMap want;  // besides the call metadata
  };
  // Each form that holds the text "v" must arrive as the same text map. For the map of numbers
  // nothing is expected beyond the metadata: the call has to succeed and the trace id and URN have
  // to be sent.
  const Case cases[] = {
      {"none", std::nullopt, {}},
      {"a text map", macro::Any::Of(shared), {{"k", "v"}}},
      {"a text map by value", macro::Any::Of(TextMap{{"k", "v"}}), {{"k", "v"}}},
      {"a map of texts", macro::Any::Of(ArgMap{{"k", macro::Any::Of(std::string("v"))}}), {{"k", "v"}}},
      {"a map of numbers", macro::Any::Of(ArgMap{{"k", macro::Any::Of(1.0)}}), {}},
  };
  Answering({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The transport is shared by all cases, so the list is emptied for index 0 to mean the request
    // of this case.
    seen.clear();
    ArgMap args{{"name", macro::Any::Of(std::string("x"))}};
    if (c.attachments) args["attachments"] = *c.attachments;
    auto call = mpc::Context();
    auto [values, err] = handler.Invoke00(call, URNText("svc.generic.att"), args);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_NE(seen[0].attachments, nullptr);
    for (const auto& [k, v] : c.want) {
      // An absent key is compared as an empty text, which gives an ordinary test failure where
      // at() would throw and end the loop.
      EXPECT_EQ(seen[0].attachments->count(k) ? seen[0].attachments->at(k) : "", v);
    }
    // The consumer filter's writes travel.
    EXPECT_EQ(seen[0].attachments->count("mesh-trace-id") ? seen[0].attachments->at("mesh-trace-id") : "",
              call->GetTraceId());
    EXPECT_EQ(seen[0].attachments->count("mesh-urn"), 1u);
  }
  EXPECT_EQ(*shared, (TextMap{{"k", "v"}})) << "the caller's map is not written";
}

TEST_F(GenericCallTest, TheCallContextKeepsTheExecutionURNAndAddress) {
  Answering({});
  const std::string urn = URNText("svc.generic.state");
  auto [values, err] = handler.Invoke00(ctx, urn, {});
  ASSERT_FALSE(err) << err.Text();
  auto held = ctx->GetAttribute(ExecutionKey);
  // The attribute must hold the pointer type that ReferExecution looks for; a pointer to a base
  // type would not be found under this type.
  ASSERT_NE(held.As<std::shared_ptr<GenericExecution>>(), nullptr);
  // This refers into held, which therefore has to stay in scope while the execution is examined.
  const auto& execution = *held.As<std::shared_ptr<GenericExecution>>();
  ASSERT_TRUE(execution->Initialised());
  EXPECT_EQ(execution->Inspect()->GetName(), urn);
  EXPECT_EQ(ctx->GetUrn(), urn);
  auto address = ctx->GetAttribute(AddressKey);
  ASSERT_NE(address.As<std::string>(), nullptr);
  EXPECT_EQ(*address.As<std::string>(), "10.1.2.3:8080") << "the flag's address and port";
}

// The direct route "svc.direct@lx0000000000001" (see RegisterOnce) names the node of the URN as
// the caller wrote it; the top principal moves the call itself to another node.
TEST_F(GenericCallTest, TheAddressIsChosenForTheURNAsGiven) {
  Answering({});
  const std::string given = URNText("svc.direct.op", "01", "00", "lx0000000000001");
  auto principal = std::make_shared<types::Principal>();
  principal->NodeId = "lx0000000000002";
  // The caller writes node lx0000000000001 and the principal moves the call to lx0000000000002.
  // The route is tied to the first node, so it applies only if the address is chosen from the URN
  // as given, before the move.
  ctx->GetPrincipals().Push(principal);
  auto [values, err] = handler.Invoke00(ctx, given, {});
  ASSERT_FALSE(err) << err.Text();
  types::URN moved = types::FromURN(ctx, ctx->GetUrn());
  EXPECT_EQ(moved.NodeId, "lx0000000000002");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].urn, moved.String());
  EXPECT_EQ(*ctx->GetAttribute(AddressKey).As<std::string>(), "10.9.9.9:7000");
}

TEST_F(GenericCallTest, FailuresOfTheCall) {
  struct Case {
    std::string label;
    std::function<cause::Result<codec::BufferPtr>()> reply;
    // An empty message means that the text is not compared, as for the broken JSON, where the
    // wording belongs to the decoder.
    std::string code, message;
  };
  const Case cases[] = {
      {"reply code",
       [] {
         return cause::Result<codec::BufferPtr>{Reply("E0000000617", "No service named x", {}), {}};
       },
       "E0000000617", "No service named x"},
      {"transport time-out",
       [] {
         return cause::Result<codec::BufferPtr>{nullptr, cause::TimeoutError(cause::Error::Plain("late"))};
       },
       "E0000000601", "late"},
      {"reply that is no JSON",
       [] {
         return cause::Result<codec::BufferPtr>{std::make_shared<codec::Buffer>(std::string("\x01not json")),
                                                {}};
       },
       "E0000000500", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Loop(c.reply);
    // A handler sets up its consumer chain once, on its first call, so each case takes a new one
    // to be sure that the transport just filed is used.
    GenericHandler fresh;
    auto [values, err] = fresh.Invoke00(mpc::Context(), URNText("svc.generic.fail"), {});
    ASSERT_TRUE(err);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(cause::Coder(err), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(cause::Parse(err).message, c.message);
    }
  }
}

// A flag that names the binary codec: its envelope of any values has no binary form, which the
// call reports as its error before anything is sent.
TEST_F(GenericCallTest, ProtobufFlagFailsToEncode) {
  auto consumer = Answering({});
  auto [values, err] = handler.Invoke00(ctx, URNText("svc.generic.pb", "01", "01"), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  // The request is encoded before the transport is called, so an encoding failure leaves no trace
  // there.
  EXPECT_TRUE(seen.empty());
}

// A consumer filter that answers by itself, with no returns envelope.
class LocalAnswer final : public Filter {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "test-local-answer";
    // The pattern places the filter in the consumer chain, the side of the call that Invoke00 runs
    // through.
    att->Pattern = "CONSUMER";
    att->Priority = 0;
    return att;
  }
  // The next invoker is not called, so the chain ends here and the request goes no further.
  cause::Result<macro::Any> Invoke(const macro::ContextPtr&, const Invoker&,
                                   const Invocation&) const override {
    return {macro::Any::Of(std::string("answered here")), {}};
  }
};

TEST_F(GenericCallTest, AResultThatIsNoReturnsEnvelopeCannotBeResolved) {
  Answering({});
  // Filed before the first call because the handler fills its chain then, and held in a variable
  // because the replacement is undone when that variable goes out of scope.
  auto local = macro::ReplaceForTest<Filter>(std::make_shared<LocalAnswer>());
  auto [values, err] = handler.Invoke00(ctx, URNText("svc.generic.local"), {});
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_EQ(cause::Parse(err).message, "Cant resolve response ");
  EXPECT_TRUE(seen.empty());
}

TEST_F(GenericCallTest, IsolateModeAnswersRegistryWritesLocally) {
  Answering({});
  const macro::Modes before = macro::GetMode();
  // The flag is added to the modes already set, so the others keep their effect during the call.
  macro::SetMode(before | macro::Isolate);
  auto [values, err] = handler.Invoke00(ctx, URNText("mesh.registry.put"), {});
  // The old modes come back right after the call, before anything is checked, because the mode is
  // shared by the whole process and other tests would see it.
  macro::SetMode(before);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  // The local answer has no returns envelope, and the generic handler needs one to take its values
  // from. The call therefore ends in this error, where the reference handler reports success with
  // an empty value.
  EXPECT_EQ(cause::Parse(err).message, "Cant resolve response ");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace mesh::mpc::testing
