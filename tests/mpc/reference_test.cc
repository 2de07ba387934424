// The reference handler: target URN and address, the call through the consumer chain to the
// transport consumer, and the mapping of the reply.
#include "mesh/mpc/reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_testing.h"
#include "mesh/mpc/context.h"
#include "mesh/tool/settings.h"
#include "mesh/types/time.h"

namespace mesh::mpc::testing {
namespace {

// Registering from a namespace-scope initialiser puts the environment in place before main runs
// the tests, which the framework requires. GoogleTest takes ownership of the object, so nothing
// here deletes it; the pointer exists to give the call something to initialise.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

constexpr const char* kFlag = "0001000000000000000000000000000000000";

int64_t Now() { return types::Time::Now().UnixMilliseconds(); }

// The URN text of a name, a node and a flag whose address and port are given.
std::string URNText(const std::string& name, const std::string& node = "LX0000000000001",
                    const std::string& address = "", const std::string& port = "") {
  types::URN urn;
  urn.Name = name;
  urn.NodeId = node;
  urn.Flag = types::FromURNFlag(nullptr, kFlag);
  // Address and port are assigned even when the arguments are empty, so the defaults clear
  // whatever the parsed flag text gave. A URN built without them therefore offers no flag address,
  // and the address choice has to go on to the mesh addresses.
  urn.Flag.Address = address;
  urn.Flag.Port = port;
  return urn.String();
}

// A call context made for a test call, with an attribute map of its own.
std::shared_ptr<MeshContext> Caller(const std::string& trace_id) {
  return CallContextOf(trace_id, "0", Now(), 1, "");
}

// ---- the target URN ------------------------------------------------------------------------

TEST(RewriteURNTest, PrincipalAndAttributesRewriteTheSchemaURN) {
  // The text holds the labels of the name in reverse order and the node in upper case. Both
  // details tell the outcomes apart: a rewritten URN comes back with a lower-case node, while a
  // case that changes nothing must return this text character for character.
  const std::string schema = "get.kv.${mesh.name}." + std::string(kFlag) + ".LX0000000000001.mesh.internal";
  const std::string rest = std::string(kFlag) + ".";
  // An empty argument leaves that field without a value. The third case needs both fields, to show
  // InstId taking the node's place, and the fourth needs neither, so that an empty principal on
  // top hides the filled one below it.
  auto principal = [](std::string node, std::string inst) {
    auto p = std::make_shared<types::Principal>();
    p->NodeId = std::move(node);
    p->InstId = std::move(inst);
    return p;
  };
  struct Case {
    std::string what;
    std::vector<std::shared_ptr<types::Principal>> principals;  // bottom first
    // An empty Any means the attribute is not set at all. That differs from an attribute of the
    // wrong type, which is set but has to be ignored. As an example, uname
    // "${mesh.name}.other.svc" with name "m" becomes "m.other.svc", which the URN text shows as
    // "svc.other.m".
    macro::Any uname, name;
    std::string urn;
  } cases[] = {
      {"nothing set: the text as it is", {}, {}, {}, schema},
      {"top principal's node",
       {principal("LX0000000000009", "")},
       {},
       {},
       "get.kv.${mesh.name}." + rest + "lx0000000000009.mesh.internal"},
      {"the institution wins",
       {principal("LX0000000000009", "JG0100000000000009")},
       {},
       {},
       "get.kv.${mesh.name}." + rest + "jg0100000000000009.mesh.internal"},
      {"only the top principal counts",
       {principal("LX0000000000009", "JG0100000000000009"), principal("", "")},
       {},
       {},
       schema},
      {"mesh name",
       {},
       {},
       macro::Any::Of(std::string("mesh2")),
       "get.kv.mesh2." + rest + "lx0000000000001.mesh.internal"},
      {"uname then name",
       {},
       macro::Any::Of(std::string("${mesh.name}.other.svc")),
       macro::Any::Of(std::string("m")),
       "svc.other.m." + rest + "lx0000000000001.mesh.internal"},
      {"uname alone",
       {},
       macro::Any::Of(std::string("a.b")),
       {},
       "b.a." + rest + "lx0000000000001.mesh.internal"},
      {"attributes that are not texts", {}, macro::Any::Of(int64_t{1}), macro::Any::Of(true), schema},
  };
  auto method = MethodOf<didor::KV>("Get");
  for (const Case& c : cases) {
    auto ctx = Caller("trace-urn");
    // Pushing in list order makes the last entry of the list the top of the stack, the one
    // RewriteURN reads.
    for (const auto& p : c.principals) ctx->Principals.Push(p);
    if (c.uname.type()) ctx->Attributes[RemoteUname.Name] = c.uname;
    if (c.name.type()) ctx->Attributes[RemoteName.Name] = c.name;
    EXPECT_EQ(RewriteURN(ctx, TestExecution(method, schema)), c.urn) << c.what;
  }
}

// ---- the target address --------------------------------------------------------------------

TEST(RewriteAddressTest, ChoosesInOrder) {
  const std::vector<std::string> mesh = tool::Address().All();
  // The expected addresses below rest on these two settings, so the test stops here if the
  // environment was set up differently, instead of failing case by case with misleading messages.
  ASSERT_EQ(mesh, (std::vector<std::string>{"10.0.0.1:7304", "10.0.0.2:7304"}));
  ASSERT_EQ(tool::Direct(), kDirect);
  struct Case {
    std::string what;
    std::string urn;
    std::string attribute;
    // Calls RewriteAddress in no-rewrite mode. There mesh.net.environ goes to a mesh address even
    // though an attribute and a flag address are present, while mesh.net.edges still follows the
    // attribute.
    bool no_rewrite;
    std::string address;  // empty: one of the mesh addresses
  } cases[] = {
      {"the attribute wins", URNText("mesh.kv.get", "LX0000000000001", "127.0.0.1", "7304"), "1.1.1.1:1",
       false, "1.1.1.1:1"},
      {"a direct route by prefix", URNText("mesh.kv.get", "LX0000000000001", "127.0.0.1", "7304"), "", false,
       "10.1.1.1:7001"},
      {"a direct route by prefix and node", URNText("mesh.graph.x", "LX0000000000002"), "", false,
       "10.2.2.2:7002"},
      {"the node must match", URNText("mesh.graph.x", "LX0000000000003", "127.0.0.5", "7304"), "", false,
       "127.0.0.5:7304"},
      {"a route without address never applies", URNText("mesh.blank.x"), "", false, ""},
      {"a route with an empty node never applies", URNText("mesh.odd.x"), "", false, ""},
      {"the flag address", URNText("mesh.net.edges", "LX0000000000001", "127.0.0.1", "7304"), "", false,
       "127.0.0.1:7304"},
      {"a flag address without port", URNText("mesh.net.edges", "LX0000000000001", "192.168.1.20"), "", false,
       "192.168.1.20"},
      {"a flag address of zeros", URNText("mesh.net.edges", "LX0000000000001", "0.0.0.0", "7304"), "", false,
       ""},
      {"no flag address", URNText("mesh.net.edges"), "", false, ""},
      {"an unreadable URN", "not a urn", "", false, ""},
      {"no rewrite: the environment from the mesh",
       URNText("mesh.net.environ", "LX0000000000001", "127.0.0.1", "1"), "1.1.1.1:1", true, ""},
      {"no rewrite: other names as before", URNText("mesh.net.edges", "LX0000000000001", "127.0.0.1", "1"),
       "1.1.1.1:1", true, "1.1.1.1:1"},
      {"the environment outside no-rewrite", URNText("mesh.net.environ", "LX0000000000001", "127.0.0.1", "1"),
       "", false, "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    auto ctx = Caller("trace-addr");
    // An empty text in the table stands for no attribute, so it is left out of the map and not
    // stored as an empty address. The context is new for each case, so no attribute carries over
    // to the next one.
    if (!c.attribute.empty()) ctx->Attributes[AddressKey.Name] = macro::Any::Of(c.attribute);
    std::string address;
    if (c.no_rewrite) {
      // The guard has to be alive while RewriteAddress runs, and its block ends before the next
      // case, which may expect the ordinary mode.
      ModeGuard mode(macro::MeshNoRewrite);
      address = RewriteAddress(ctx, c.urn);
    } else {
      address = RewriteAddress(ctx, c.urn);
    }
    if (c.address.empty()) {
      // Which of the two mesh addresses is picked is not part of the expectation, so either one
      // passes.
      EXPECT_TRUE(address == mesh[0] || address == mesh[1]) << c.what << ": " << address;
    } else {
      EXPECT_EQ(address, c.address) << c.what;
    }
  }
}

TEST(RewriteAddressTest, DirectRouteItems) {
  // All items are matched against one URN, name mesh.kv.get on node LX0000000000002. Going through
  // the text and back gives IsDirect a parsed URN, as a caller would have.
  types::URN urn = types::FromURN(nullptr, URNText("mesh.kv.get", "LX0000000000002"));
  struct Case {
    // The pieces of one route item: a key, which may end in "@" and a node, then an address. The
    // key is a prefix of the URN name, so "mesh.kv" fits and "mesh.kv.get.more" does not. Without
    // "@" any node fits, but "mesh.kv@" asks for an empty node and fits none here. A third piece
    // is ignored. The views point at string literals, which live as long as the program.
    std::vector<std::string_view> parts;
    bool applies;
  } cases[] = {
      {{"mesh.kv", "1.1.1.1:1"}, true},
      {{"", "1.1.1.1:1"}, true},  // an empty key matches every name
      {{"mesh.kv.get.more", "1.1.1.1:1"}, false},
      {{"mesh.kv"}, false},
      {{"mesh.kv", ""}, false},
      {{"mesh.kv@lx0000000000002", "1.1.1.1:1"}, true},  // the node ignoring case
      {{"mesh.kv@LX0000000000003", "1.1.1.1:1"}, false},
      {{"mesh.graph@LX0000000000002", "1.1.1.1:1"}, false},
      {{"mesh.kv@", "1.1.1.1:1"}, false},
      {{"@LX0000000000002", "1.1.1.1:1"}, true},
      {{"mesh.kv", "1.1.1.1:1", "x"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDirect(urn, c.parts), c.applies) << ::testing::PrintToString(c.parts);
  }
}

// ---- calls ---------------------------------------------------------------------------------

// The reply of the loop-back consumer: a returns envelope of the operation, JSON-encoded.
struct Reply {
  // Success is the default, so a Reply written as {} in a table is a plain successful answer.
  std::string code = "E0000000000";
  std::string message;
  std::shared_ptr<macro::Cause> cause;
  std::string raw;  // sent as it is when not empty
};

codec::BufferPtr Encode(const macro::Inspector& method, const Reply& reply) {
  // Raw text skips the envelope altogether, which is how a test sends bytes that the JSON codec
  // cannot decode.
  if (!reply.raw.empty()) return std::make_shared<codec::Buffer>(reply.raw);
  // The envelope comes from the operation itself, so its record has the shape that the handler
  // decodes the reply into.
  std::shared_ptr<macro::Returns> returns = method.NewOutbound();
  returns->SetCode(reply.code);
  returns->SetMessage(reply.message);
  returns->SetCause(nullptr, reply.cause);
  return macro::Load<codec::Codec>().GetAs<codec::Codec>("json")->Encode(returns->Value()).value;
}

// A handler of the registry proxy's kind with a registry of executions that knows one execution
// per operation (each under its service name) and a loop-back consumer that answers with reply.
class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override { sys.Bind(); }

  std::shared_ptr<Execution> ExecutionOf(const macro::Inspector& method) {
    std::lock_guard lock(mu);
    // The map slot is created empty on first use and filled once. Later lookups of the same
    // operation return the same object, which lets a test compare executions by pointer. The codec
    // name is read at creation, so changing codec_name has no effect on an entry that is already
    // stored.
    auto& execution = executions[&method];
    if (!execution) {
      // Sharing with an empty owner makes a pointer that does not own the inspector. The execution
      // does not keep the operation alive, so whoever passes it in must hold it for as long as the
      // execution is used.
      auto inspector =
          std::shared_ptr<const macro::Inspector>(std::shared_ptr<const macro::Inspector>(), &method);
      // The URN is built from the operation's annotated name with no address, so calls through
      // this execution end up at one of the mesh addresses.
      execution =
          std::make_shared<TestExecution>(inspector, URNText(method.GetMPI()->Rtt()->Name), codec_name);
    }
    return execution;
  }

  MeshSys sys;
  std::mutex mu;
  std::map<const macro::Inspector*, std::shared_ptr<Execution>> executions;
  std::string codec_name = "json";
  // While set, this fails every lookup, the first one of a call included, and the lookup is not
  // counted in lookups.
  cause::Error refer_error;
  // The second lookup of every call (the one inside the chain): fails with this error, or gives no
  // execution when second_none is set.
  cause::Error second_error;
  bool second_none = false;
  // Counts the lookups that got past refer_error. An even number is taken as the second lookup of
  // a call, which holds as long as earlier calls made both of theirs; a test that sets
  // second_error or second_none therefore sets it back to 0 before each call.
  int lookups = 0;
  std::shared_ptr<FakeEden> eden = std::make_shared<FakeEden>([this](const macro::Inspector& method) {
    if (refer_error) return cause::Result<std::shared_ptr<Execution>>{nullptr, refer_error};
    // With second_none set and second_error empty, the result has neither an execution nor an
    // error, which the code under test must turn into an error of its own.
    if (++lookups % 2 == 0 && (second_error || second_none))
      return cause::Result<std::shared_ptr<Execution>>{nullptr, second_error};
    return cause::Result<std::shared_ptr<Execution>>{ExecutionOf(method), {}};
  });
  // Members are built in the order written, so the fake exists before it is filed. They are
  // destroyed in reverse, so the replacement ends before the fake and the fields its callback
  // reads are gone.
  macro::Replacement eden_r = macro::ReplaceForTest<Eden>(eden);

  Reply reply;
  cause::Error transport_error;
  std::shared_ptr<macro::Parameters> sent;  // the last request, decoded
  macro::ContextPtr sent_ctx;
  std::shared_ptr<macro::Method> method = MethodOf<didor::Registry>("Export");
  std::shared_ptr<FakeConsumer> consumer = std::make_shared<FakeConsumer>(
      [this](const macro::ContextPtr& ctx, const std::string&, const codec::BufferPtr& request) {
        sent_ctx = ctx;
        // Every request is decoded as a request of method, even when a test sends another
        // operation. The decode result is dropped for that reason; tests that look at the
        // arguments call method itself.
        sent = method->NewInbound();
        (void)macro::Load<codec::Codec>().GetAs<codec::Codec>("json")->Decode(request, sent->Value());
        // The failure comes after the request was recorded, so sent and sent_ctx are filled for a
        // failed transport too.
        if (transport_error) return cause::Result<codec::BufferPtr>{nullptr, transport_error};
        return cause::Result<codec::BufferPtr>{Encode(*method, reply), {}};
      });
  // Filed under "grpc", the name by which the handler looks up its consumer in these tests.
  macro::Replacement consumer_r = macro::ReplaceForTest<Consumer>("grpc", consumer);

  // An annotation with nothing filled in is enough, because the first test checks that this very
  // object reaches both lookups, not what it says.
  std::shared_ptr<macro::MPIAnnotation> mpi =
      std::make_shared<macro::MPIAnnotation>(std::make_shared<macro::Rtt>());
  ReferenceHandler handler{mpi};
};

TEST_F(ReferenceTest, CallGoesThroughTheChainToTheConsumer) {
  auto ctx = Caller("trace-call");
  // An entry the framework does not know, to show that the caller's own attachments travel beside
  // the metadata written by the chain.
  ctx->Attachments["x-custom"] = "v";
  LineCapture log;
  auto [value, err] = handler.Call(ctx, macro::Any(), *method, {macro::Any::Of(std::string("kind-a"))});
  ASSERT_FALSE(err) << err.Text();
  const auto* returns = value.As<proxy::MeshRegistryExportReturns>();
  ASSERT_NE(returns, nullptr) << "the returns envelope of the reply, as its own record";
  EXPECT_EQ(returns->Code, "E0000000000");
  // The value is also read through its type description, which has to offer the envelope interface
  // without the reader knowing the concrete record.
  ASSERT_NE(value.type()->returns, nullptr);
  EXPECT_EQ(value.type()->returns(value.MutablePtr())->GetCode(), "E0000000000");

  const std::string urn = URNText("mesh.registry.export");
  ASSERT_EQ(consumer->urns, std::vector<std::string>{urn});
  // The consumer receives the context as the general type; this gets the call context back, so the
  // URN and address stored for the call can be read. They are on the clone that was sent.
  auto call = didor::CallContext(sent_ctx);
  ASSERT_NE(call, nullptr);
  EXPECT_NE(call, ctx) << "a clone of the caller's context";
  EXPECT_EQ(call->GetTraceId(), "trace-call");
  EXPECT_EQ(call->GetUrn(), urn);
  macro::Any address = call->GetAttribute(AddressKey);
  ASSERT_NE(address.As<std::string>(), nullptr);
  EXPECT_TRUE(*address.As<std::string>() == "10.0.0.1:7304" || *address.As<std::string>() == "10.0.0.2:7304");

  // The envelope carried the argument and the metadata that the consumer filter wrote.
  ASSERT_NE(sent, nullptr);
  std::vector<macro::Any> args = sent->GetArguments(nullptr);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(*args[0].As<std::string>(), "kind-a");
  AttachmentMap attachments = sent->GetAttachments(nullptr);
  ASSERT_NE(attachments, nullptr);
  EXPECT_EQ(attachments->at("mesh-trace-id"), "trace-call");
  EXPECT_EQ(attachments->at("mesh-urn"), urn);
  EXPECT_EQ(attachments->at("x-custom"), "v");

  // Both lookups present the handler's annotation, the operation's kind and the operation itself.
  ASSERT_EQ(eden->refers.size(), 2u);
  for (const auto& refer : eden->refers) {
    EXPECT_EQ(refer.mpi, mpi);
    EXPECT_EQ(refer.kind, method->DeclaredKind);
    EXPECT_EQ(refer.method, method.get());
  }
  std::vector<std::string> digests = log.Digests("trace-call");
  ASSERT_EQ(digests.size(), 1u) << ::testing::PrintToString(log.Lines());
  std::vector<std::string> f = Fields(digests[0]);
  // The count is checked first because the fields are read by position: 7 is the side, "C" for the
  // consumer, 16 the address, 17 the URN and 18 the outcome code. A field added in the middle
  // would shift these.
  ASSERT_EQ(f.size(), 19u);
  EXPECT_EQ(f[7], "C");
  EXPECT_EQ(f[16], *address.As<std::string>());
  EXPECT_EQ(f[17], urn);
  EXPECT_EQ(f[18], "E0000000000");
}

TEST_F(ReferenceTest, RepliesMapToOutcomes) {
  const std::string bad_json = "{\"code\":";
  std::shared_ptr<macro::Returns> probe = method->NewOutbound();
  // The expected message is produced by decoding the same broken text into the same kind of
  // record, so the test follows the codec's wording and does not copy it.
  const std::string decode_text = cause::Parse(cause::ErrorOf(macro::Load<codec::Codec>()
                                                                  .GetAs<codec::Codec>("json")
                                                                  ->DecodeString(bad_json, probe->Value())
                                                                  .err))
                                      .message;
  ASSERT_FALSE(decode_text.empty());
  auto cause_of = [](std::string text) {
    auto c = std::make_shared<macro::Cause>();
    c->Name = "n";
    c->Text = std::move(text);
    return c;
  };
  // A cause makes the call fail whatever the code says. Under the success code it becomes
  // E0000000500 with the cause's text "it broke", not the envelope's "fine"; under E0000000404 the
  // code stays and the text is still the cause's. Without a cause, a code other than success
  // brings the envelope's message.
  struct Case {
    std::string what;
    Reply reply;
    cause::Error transport;
    bool ok;
    std::string code, message;
  } cases[] = {
      {"success", {}, {}, true, "E0000000000", ""},
      {"a cause under the success code",
       {"E0000000000", "fine", cause_of("it broke"), ""},
       {},
       false,
       "E0000000500",
       "it broke"},
      {"a cause under its own code",
       {"E0000000404", "missing", cause_of("not here"), ""},
       {},
       false,
       "E0000000404",
       "not here"},
      {"another code", {"E0000000403", "forbidden", nullptr, ""}, {}, false, "E0000000403", "forbidden"},
      {"a reply that does not decode", {"", "", nullptr, bad_json}, {}, false, "E0000000500", decode_text},
      {"a transport failure keeps its code",
       {},
       cause::Timeout.Error(),
       false,
       "E0000000601",
       std::string(cause::Timeout.Message())},
      {"a plain transport failure", {}, cause::Error::Plain("refused"), false, "E0000000500", "refused"},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    transport_error = c.transport;
    // The distance from the start of the array is the index of the case, so each case has its own
    // trace id and cannot pick up the digest line of another. This works because c is a reference
    // into the array.
    const std::string trace = "trace-reply-" + std::to_string(&c - cases);
    LineCapture log;
    auto [value, err] = handler.Call(Caller(trace), macro::Any(), *method, {});
    EXPECT_EQ(!err, c.ok) << c.what;
    EXPECT_EQ(cause::Coder(err), c.code) << c.what;
    if (err) {
      EXPECT_EQ(cause::Parse(err).message, c.message) << c.what;
      EXPECT_FALSE(value.type()) << c.what;
    }
    std::vector<std::string> digests = log.Digests(trace);
    ASSERT_EQ(digests.size(), 1u) << c.what;
    // The digest must report the code the caller gets, including codes that are worked out from
    // the reply after the transport itself succeeded.
    EXPECT_EQ(Fields(digests[0]).back(), c.code) << c.what;
  }
}

TEST_F(ReferenceTest, FailuresBeforeTheChainWriteNoDigest) {
  struct Case {
    std::string what;
    cause::Error refer;
    std::string code, message;
  } cases[] = {
      {"the registry fails with a code", cause::NotFound.Error(), "E0000000404",
       std::string(cause::NotFound.Message())},
      {"the registry fails plainly", cause::Error::Plain("registry down"), "E0000000500", "registry down"},
  };
  for (const Case& c : cases) {
    // This makes the first lookup fail, which happens before the chain is entered. The chain
    // writes the digest line, so there must be none.
    refer_error = c.refer;
    LineCapture log;
    auto [value, err] = handler.Call(Caller("trace-before"), macro::Any(), *method, {});
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(cause::Coder(err), c.code) << c.what;
    EXPECT_EQ(cause::Parse(err).message, c.message) << c.what;
    EXPECT_TRUE(log.Digests("trace-before").empty()) << c.what;
  }
  EXPECT_TRUE(consumer->urns.empty());
}

// The end of the chain looks the execution up again; when that fails, the call fails with it, nothing
// is sent, and the chain's digest line carries the failure's code.
TEST_F(ReferenceTest, ASecondLookupFailingInsideTheChainIsInTheDigest) {
  struct Case {
    std::string what;
    cause::Error error;
    bool none;
    std::string code, message;
  } cases[] = {
      {"with a code", cause::NotFound.Error(), false, "E0000000404", std::string(cause::NotFound.Message())},
      {"plainly", cause::Error::Plain("registry gone"), false, "E0000000500", "registry gone"},
      {"without an execution", {}, true, "E0000000500", "Method Export cant be compatible"},
  };
  for (const Case& c : cases) {
    second_error = c.error;
    second_none = c.none;
    // Without the reset, the parity of the count would depend on the earlier cases, and the error
    // could hit the first lookup, which leaves no digest line.
    lookups = 0;
    const std::string trace = "trace-second-" + std::to_string(&c - cases);
    LineCapture log;
    auto [value, err] = handler.Call(Caller(trace), macro::Any(), *method, {});
    EXPECT_EQ(lookups, 2) << c.what;
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(cause::Coder(err), c.code) << c.what;
    EXPECT_EQ(cause::Parse(err).message, c.message) << c.what;
    std::vector<std::string> digests = log.Digests(trace);
    ASSERT_EQ(digests.size(), 1u) << c.what << ::testing::PrintToString(log.Lines());
    std::vector<std::string> f = Fields(digests[0]);
    ASSERT_EQ(f.size(), 19u) << c.what;
    EXPECT_EQ(f[7], "C") << c.what;
    // The first lookup succeeded, so the URN is already known and the digest can name it although
    // nothing was sent.
    EXPECT_EQ(f[17], URNText("mesh.registry.export")) << c.what;
    EXPECT_EQ(f[18], c.code) << c.what;
  }
  EXPECT_TRUE(consumer->urns.empty()) << "nothing sent";
}

TEST_F(ReferenceTest, MissingRegistryExecutionConsumerOrCodec) {
  {
    FakeEden none([](const macro::Inspector&) { return cause::Result<std::shared_ptr<Execution>>{}; });
    // The fake lives on the stack, so it is filed through a pointer that does not own it. The
    // replacement is declared after the fake and so ends before it.
    macro::Replacement r =
        macro::ReplaceForTest<Eden>(std::shared_ptr<FakeEden>(std::shared_ptr<FakeEden>(), &none));
    auto [value, err] = handler.Call(Caller("t"), macro::Any(), *method, {});
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, "Method Export cant be compatible");
  }
  {
    // The name is taken, but by a provider of another kind. The lookup must treat that like an
    // empty name and report that no such provider exists.
    macro::Replacement r =
        macro::Load<Eden>().ReplaceForTest("mesh-spi", std::make_shared<Stranger>("mesh-spi"));
    auto [value, err] = handler.Call(Caller("t"), macro::Any(), *method, {});
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, "No Eden provider named mesh-spi exist ");
  }
  {
    // A new handler has kept nothing from other calls, so it has to look the consumer up while the
    // stranger is filed.
    ReferenceHandler fresh(mpi);
    macro::Replacement r = macro::Load<Consumer>().ReplaceForTest("grpc", std::make_shared<Stranger>("grpc"));
    LineCapture log;
    auto [value, err] = fresh.Call(Caller("trace-noconsumer"), macro::Any(), *method, {});
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, "No Consumer provider named grpc exist ");
    std::vector<std::string> digests = log.Digests("trace-noconsumer");
    ASSERT_EQ(digests.size(), 1u) << "a failure inside the chain is in its digest";
    EXPECT_EQ(Fields(digests[0]).back(), "E0000000500");
    // Restored by hand and not at the end of the block, because the same handler must now succeed
    // with the consumer that is back in place.
    r.Restore();
    // Nothing was kept: the next call finds the consumer.
    EXPECT_FALSE(fresh.Call(Caller("t"), macro::Any(), *method, {}).err);
  }
  {
    ReferenceHandler fresh(mpi);
    codec_name = "nope";
    // Executions already stored would still carry "json"; emptying the map makes the next lookup
    // build one with the unknown codec name.
    executions.clear();
    auto [value, err] = fresh.Call(Caller("t"), macro::Any(), *method, {});
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, "No Codec provider named nope exist ");
  }
}

TEST_F(ReferenceTest, IsolateRunModeAnswersRegistryWritesLocally) {
  ModeGuard isolate(macro::Isolate);
  auto put = MethodOf<didor::Registry>("Register");
  LineCapture log;
  // The write succeeds with an empty value and reaches no consumer, yet the chain still logs one
  // digest line with the success code.
  auto [value, err] = handler.Call(Caller("trace-isolated"), macro::Any(), *put, {});
  EXPECT_FALSE(err);
  EXPECT_FALSE(value.type()) << "no result";
  EXPECT_TRUE(consumer->urns.empty()) << "nothing sent";
  std::vector<std::string> digests = log.Digests("trace-isolated");
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(Fields(digests[0]).back(), "E0000000000");

  // "mesh.registry.export" is sent, and so is a write whose caller asks to ignore the mode.
  EXPECT_FALSE(handler.Call(Caller("t"), macro::Any(), *method, {}).err);
  auto ignoring = Caller("t");
  ignoring->Attributes[IsolateIgnoreKey.Name] = macro::Any::Of(true);
  (void)handler.Call(ignoring, macro::Any(), *put, {});
  // One for the export and one for the write that ignores the mode; the first write of this test
  // was not sent.
  EXPECT_EQ(consumer->urns.size(), 2u);
}

TEST_F(ReferenceTest, ReferExecutionAsksTheRegistryOfExecutions) {
  auto [execution, err] = handler.ReferExecution(Caller("t"), *method);
  ASSERT_FALSE(err);
  // ExecutionOf returns its stored object, so equal pointers show that the handler passes on what
  // the registry gave it.
  EXPECT_EQ(execution, ExecutionOf(*method));
}

}  // namespace
}  // namespace mesh::mpc::testing
