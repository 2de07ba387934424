// Tests of the client proxies' own work, on a stand-in caller that does what the call core's
// reference handler promises a proxy: it fills the operation's parameters envelope from the
// argument list (recording its JSON, the form of every proxy call) and answers with a returns
// envelope decoded from a given reply, no reply at all, or an error. Also the proxy of a table kept
// outside the interface folder (echo.def).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "echo.h"
#include "mesh/codec/text_codecs.h"
#include "mesh/mpc/reference.h"
#include "mesh/proxy/envelopes.h"
#include "mesh/proxy/proxy.h"

// table.inc is steered by macros, so both must be defined before it is included. The scope is the
// namespace that holds Echo, which the last test reaches as testing::Echo.
#define MESH_PROXY_SCOPE ::mesh::proxy::testing
#define MESH_PROXY_TABLE "echo.def"
#include "mesh/proxy/table.inc"
#undef MESH_PROXY_TABLE

namespace mesh::proxy {
namespace {

using namespace std::chrono_literals;
using macro::Any;

// A failed encoding is reported without stopping the test. The text is returned all the same, so a
// caller's own comparison still runs.
std::string JsonOf(const Any& value) {
  auto [text, err] = codec::Json().EncodeString(value);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// What the stand-in answers: an error, no reply (a call answered locally), a reply decoded from
// JSON into the operation's returns envelope, or a returns envelope of another operation.
struct Answer {
  // StandIn::Call looks at err first, then other_kind, then reply. A set field hides the ones
  // after it, though the request is recorded whichever applies.
  cause::Error err;
  std::optional<std::string> reply;
  // Takes precedence over reply, so a case that sets this can leave the reply absent.
  bool other_kind = false;
  bool as_reference = false;  // the reply as a reference to a returns envelope, not as the envelope
};

// A returns envelope as a value of its own record type that owns it.
Any AsItself(std::shared_ptr<macro::Returns> returns) {
  // The view may describe a pointer to the envelope rather than the envelope. A nullable type is
  // therefore followed one step, so that type and object both name the record itself.
  Any view = returns->Value();
  const macro::Type* type = view.type();
  void* object = view.MutablePtr();
  if (type->kind == macro::Kind::kNullable) {
    object = const_cast<void*>(type->deref(object));
    type = type->elem;
  }
  // The aliasing form of shared_ptr shares ownership of the whole envelope while pointing at the
  // record. Without it the record would die with the local pointer, and the Any would be left
  // dangling.
  return Any(type, std::shared_ptr<void>(std::move(returns), object));
}

// Each call overwrites everything the previous one recorded, so a test must look at these fields
// before it calls again. One instance can serve any number of proxies.
class StandIn final : public macro::Caller {
 public:
  Answer answer;
  // What the last call handed over.
  macro::ContextPtr ctx;
  // A shared_ptr here would make the caller own itself whenever it is handed over as the proxy,
  // and it would never be freed.
  const void* proxy = nullptr;  // what the proxy argument held (kept as an address: it may be this)
  // Not owned. The record belongs to the proxy's method table, so read it while that proxy is
  // still alive.
  const macro::Inspector* method = nullptr;
  std::vector<Any> args;
  std::string sent;  // the parameters envelope filled from args, in JSON

  cause::Result<Any> Call(const macro::ContextPtr& c, const Any& p, const macro::Inspector& m,
                          const std::vector<Any>& a) const override {
    auto* self = const_cast<StandIn*>(this);
    self->ctx = c;
    // As gives null when the argument holds some other type. The recorded address is then null,
    // and the comparison in the test fails instead of the call crashing.
    const auto* held = p.As<std::shared_ptr<macro::Caller>>();
    self->proxy = held ? held->get() : nullptr;
    self->method = &m;
    self->args = a;
    // A fresh envelope for each call, so no argument of an earlier call can leak into the recorded
    // JSON.
    std::shared_ptr<macro::Parameters> parameters = m.NewInbound();
    parameters->SetArguments(c, a);
    // An empty map is written as {}, while attachments that were not set are written as null. That
    // is why the expected texts below begin with "attachments":{}.
    parameters->SetAttachments(c, std::make_shared<std::map<std::string, std::string>>());
    self->sent = JsonOf(parameters->Value());
    // Placed after the recording, so a case that ends in an error can still check what was sent.
    if (answer.err) return {Any(), answer.err};
    if (answer.other_kind) {
      // The returns envelope of KV Get stands for the foreign kind, so a case using it must call
      // some other operation. It carries the success code, so a refusal can come only from the
      // kind of envelope, not from the code.
      std::shared_ptr<macro::Returns> other = std::make_shared<MeshKVGetReturns>();
      other->SetCode("E0000000000");
      return {answer.as_reference ? Any::Of(other) : AsItself(other), {}};
    }
    if (!answer.reply) return {Any(), {}};
    std::shared_ptr<macro::Returns> returns = m.GetRetype();
    // Decodes into the envelope through its view. A key missing from the reply leaves the field as
    // it was created, which is how kSuccess produces an envelope without content.
    auto read = codec::Json().DecodeString(*answer.reply, returns->Value());
    EXPECT_FALSE(read.err) << read.err.Text();
    // Any::Of wraps the shared pointer to the base type, while AsItself presents the concrete
    // record. A proxy has to recognise both forms.
    return {answer.as_reference ? Any::Of(returns) : AsItself(returns), {}};
  }
};

// Has no content key at all, which differs from a content of null.
constexpr const char* kSuccess = R"({"code":"E0000000000","message":"","cause":null})";
// The content is spliced in as raw JSON, so a text needs its own quotes: SuccessWith("3") ends in
// "content":3}, while a job name is passed as "job-9" with the quotes included.
std::string SuccessWith(const std::string& content) {
  return R"({"code":"E0000000000","message":"","cause":null,"content":)" + content + "}";
}

// The outcome of an operation as text: "error <code> <message>" or "ok <result>".
template <class R>
std::string Show(const didor::Outcome<R>& out, const std::function<std::string(const R&)>& show) {
  // An error wins and the value is not shown. Nothing is added after the message, so the blank
  // that ends the expected "Cant resolve response " belongs to the message itself.
  if (out.err) return "error " + cause::Coder(out.err) + " " + cause::Parse(out.err).message;
  return "ok " + show(out.value);
}
// For operations that return an error and no value.
std::string Show(const cause::Error& err) {
  if (err) return "error " + cause::Coder(err) + " " + cause::Parse(err).message;
  return "ok";
}

// The fixture is built anew for each test, so recorded calls and answers do not carry over from
// one test to the next.
class ProxyTest : public ::testing::Test {
 protected:
  template <class I>
  std::shared_ptr<I> Make() {
    // The proxies made here share one caller. Whichever of them was called last determines what
    // the caller has recorded.
    return NewProxy<I>(caller_);
  }
  std::shared_ptr<StandIn> caller_ = std::make_shared<StandIn>();
};

TEST_F(ProxyTest, EdgeCases) {
  // Its code and message must both survive the proxy: Show turns it into "error E0000000404 no
  // key".
  const cause::Error missing = cause::NotFoundErrorf("no %s", "key");
  struct Case {
    std::string name;
    Answer answer;
    // Deferred, because the answer has to be installed in the caller before the operation runs.
    std::function<std::string()> call;
    std::string sent;     // the parameters envelope's JSON
    std::string outcome;  // see Show
  };
  auto network = Make<didor::Network>();
  auto kv = Make<didor::KV>();
  auto cache = Make<didor::Cache>();
  auto scheduler = Make<didor::Scheduler>();
  auto session = Make<didor::Session>();
  auto locker = Make<didor::Locker>();
  auto tokenizer = Make<didor::Tokenizer>();
  auto registry = Make<didor::Registry>();
  auto transport = Make<didor::Transport>();
  auto cluster = Make<didor::Cluster>();
  // A lambda is not a std::function, so R cannot be deduced from it. The calls that return a value
  // therefore name R explicitly, as in Show<bool>.
  auto bool_text = [](const bool& b) { return std::string(b ? "true" : "false"); };
  auto int_text = [](const int64_t& i) { return std::to_string(i); };
  auto text = [](const std::string& s) { return "\"" + s + "\""; };
  // Null bytes are shown apart from empty ones, so the pop case can tell that no content arrived.
  auto bytes_text = [](const types::Bytes& b) { return b.IsNull() ? std::string("null") : std::string(b); };
  // An answer is written as error, reply, other_kind, so {{}, std::nullopt, true} means no error,
  // no reply and a foreign envelope. Spans given as chrono values go out in nanoseconds, 30 s as
  // 30000000000, while the types::Duration of Pop goes out in milliseconds, 2 s as 2000.
  const std::vector<Case> cases = {
      {"a null record argument keeps its key with null",
       {{}, kSuccess},
       [&] { return Show(kv->Put(nullptr, "k", nullptr)); },
       R"({"attachments":{},"key":"k","value":null})",
       "ok"},
      {"an absent list keeps its key with null",
       {{}, kSuccess},
       [&] { return Show(network->PutDomains(nullptr, "", std::nullopt)); },
       R"({"attachments":{},"kind":"","domains":null})",
       "ok"},
      {"a period of 30 s is nanoseconds under duration",
       {{}, SuccessWith(R"("job-9")")},
       [&] { return Show<std::string>(scheduler->Period(nullptr, 30s, nullptr), text); },
       R"({"attachments":{},"duration":30000000000,"topic":null})",
       R"(ok "job-9")"},
      {"a pop time-out of 2 s is milliseconds under timeout",
       {{}, kSuccess},
       [&] { return Show<types::Bytes>(session->Pop(nullptr, types::Duration::Of(2s), "t"), bytes_text); },
       R"({"attachments":{},"timeout":2000,"topic":"t"})",
       "ok null"},
      {"a lock span of 30 s is nanoseconds",
       {{}, SuccessWith("true")},
       [&] { return Show<bool>(locker->Lock(nullptr, "r", 30s), bool_text); },
       R"({"attachments":{},"rid":"r","timeout":30000000000})",
       "ok true"},
      {"a token lifetime of one hour is nanoseconds",
       {{}, SuccessWith(R"("t")")},
       [&] { return Show<std::string>(tokenizer->Apply(nullptr, "k", 1h), text); },
       R"({"attachments":{},"kind":"k","duration":3600000000000})",
       R"(ok "t")"},
      {"the step of Decr goes as given",
       {{}, SuccessWith("3")},
       [&] { return Show<int64_t>(cache->Decr(nullptr, "k", 5), int_text); },
       R"({"attachments":{},"key":"k","value":5})",
       "ok 3"},
      {"success without content gives false",
       {{}, kSuccess},
       [&] { return Show<bool>(network->Accessible(nullptr, nullptr), bool_text); },
       R"({"attachments":{},"route":null})",
       "ok false"},
      {"success without content gives no record",
       {{}, kSuccess},
       [&] {
         // The lambda is generic and R is spelled out, so the null check works on the shared
         // pointer that Get returns.
         return Show<std::shared_ptr<types::Entity>>(
             kv->Get(nullptr, "k"), [](const auto& e) { return std::string(e ? "entity" : "none"); });
       },
       R"({"attachments":{},"key":"k"})",
       "ok none"},
      {"success without content gives no session",
       {{}, kSuccess},
       [&] {
         return Show<std::shared_ptr<didor::Session>>(
             transport->Open(nullptr, "s", std::nullopt),
             [](const auto& s) { return std::string(s ? "session" : "none"); });
       },
       R"({"attachments":{},"session_id":"s","metadata":null})",
       "ok none"},
      {"an operation without arguments sends the attachments alone",
       {{}, SuccessWith("true")},
       [&] { return Show<bool>(cluster->IsLeader(nullptr), bool_text); },
       R"({"attachments":{}})",
       "ok true"},
      {"a call's error comes back unchanged with the zero result",
       {missing, {}},
       [&] { return Show<int64_t>(cache->Incr(nullptr, "k", 1), int_text); },
       R"({"attachments":{},"key":"k","value":1})",
       "error E0000000404 no key"},
      {"a call answered locally leaves a value operation without its reply",
       {{}, std::nullopt},
       [&] {
         // A success without content would end in "none" here. With no envelope at all the outcome
         // is an error, so Show returns before it reaches this lambda.
         return Show<std::shared_ptr<types::Environ>>(
             network->GetEnviron(nullptr), [](const auto& e) { return std::string(e ? "environ" : "none"); });
       },
       R"({"attachments":{}})",
       "error E0000000500 Cant resolve response "},
      {"a call answered locally lets an error-only operation succeed",
       {{}, std::nullopt},
       [&] { return Show(registry->Register(nullptr, nullptr)); },
       R"({"attachments":{},"registration":null})",
       "ok"},
      {"a reply of another operation is not this operation's",
       {{}, std::nullopt, true},
       [&] { return Show<std::string>(scheduler->Cron(nullptr, "* * * * * *", nullptr), text); },
       R"({"attachments":{},"cron":"* * * * * *","topic":null})",
       "error E0000000500 Cant resolve response "},
      {"an error-only operation never looks at the reply",
       {{}, std::nullopt, true},
       [&] { return Show(scheduler->Shutdown(nullptr, 3s)); },
       R"({"attachments":{},"duration":3000000000})",
       "ok"},
  };
  // The reply as the envelope itself, and as a reference to it.
  for (bool as_reference : {false, true}) {
    // Each case runs once per form of reply and must give the same outcome both times. For errors
    // and absent replies the form makes no difference.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (as_reference ? " (reference)" : ""));
      caller_->answer = c.answer;
      // Set after the copy, which would otherwise reset the flag to the default held by the case.
      caller_->answer.as_reference = as_reference;
      // Cleared so that a proxy which fails to reach the caller is compared with an empty text,
      // not with what the previous case sent.
      caller_->sent.clear();
      EXPECT_EQ(c.call(), c.outcome);
      EXPECT_EQ(caller_->sent, c.sent);
    }
  }
}

TEST_F(ProxyTest, HandsTheCallOverAsGiven) {
  auto scheduler = Make<didor::Scheduler>();
  // A cast across the hierarchy: the declared interface says nothing of macro::Interface, but the
  // proxy object implements both.
  auto* methods = dynamic_cast<macro::Interface*>(scheduler.get());
  ASSERT_NE(methods, nullptr);
  caller_->answer = {{}, SuccessWith(R"("job")")};
  macro::ContextPtr ctx = macro::ContextPtr();
  auto topic = std::make_shared<types::Topic>();
  topic->Topic = "mesh.x";
  auto [job, err] = scheduler->Period(ctx, 2s, topic);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(job, "job");
  EXPECT_EQ(caller_->ctx, ctx);
  // The method record of the table itself, and the caller as the proxy.
  EXPECT_EQ(caller_->method, methods->GetMethods().at("Period").get());
  EXPECT_EQ(caller_->proxy, caller_.get());
  // One element per argument, typed as declared.
  ASSERT_EQ(caller_->args.size(), 2u);
  // The literal 2s is converted to nanoseconds on its way into the call, and that type bears the
  // name "time.Duration". Chrono then compares across units, so the next check needs no
  // conversion.
  EXPECT_EQ(caller_->args[0].type()->name, "time.Duration");
  EXPECT_EQ(*caller_->args[0].As<std::chrono::nanoseconds>(), 2s);
  EXPECT_EQ(caller_->args[1].type()->name, "*types.Topic");
  // Pointer equality: the proxy passes the topic along without cloning it.
  EXPECT_EQ(*caller_->args[1].As<std::shared_ptr<types::Topic>>(), topic);
  // A null record stays typed.
  caller_->answer = {{}, kSuccess};
  ASSERT_FALSE(scheduler->Emit(ctx, nullptr));
  ASSERT_EQ(caller_->args.size(), 1u);
  // The type lets the receiver see which record is absent, which an untyped null could not tell
  // it.
  EXPECT_EQ(caller_->args[0].type()->name, "*types.Topic");
  // No arguments: an empty list.
  ASSERT_FALSE(scheduler->Dump(ctx).err);
  // The previous call left one element, so an empty list also shows that the recording was
  // replaced.
  EXPECT_TRUE(caller_->args.empty());
}

TEST_F(ProxyTest, PreProxyValuesPassAsGiven) {
  auto pre = Make<didor::PreProxy>();
  struct Case {
    std::string name;
    Any param;
    std::string type;  // of the element handed over; empty: an untyped null
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"no value", Any(), "", R"({"attachments":{},"param":null})"},
      {"a text", Any::Of<std::string>("x"), "string", R"({"attachments":{},"param":"x"})"},
      {"a number", Any::Of<int64_t>(7), "int64", R"({"attachments":{},"param":7})"},
      {"a map", Any::Of(std::map<std::string, std::string>{{"a", "b"}}), "map[string]string",
       R"({"attachments":{},"param":{"a":"b"}})"},
  };
  // A list of mixed types inside a map, so no single declared element type could describe the
  // content.
  caller_->answer = {{}, SuccessWith(R"({"ok":[1,"two"]})")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [value, err] = pre->ProxyInvokeZurle2Yarvo(nullptr, c.param);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(caller_->args.size(), 1u);
    // An untyped null has no type to ask for a name, hence the guard. It is compared as an empty
    // text.
    EXPECT_EQ(caller_->args[0].type() ? caller_->args[0].type()->name : "", c.type);
    EXPECT_EQ(caller_->args[0].Ptr(), c.param.Ptr());  // the same value, not a copy in a box
    EXPECT_EQ(caller_->sent, c.sent);
    // The content comes back as the codec gives an untyped value.
    EXPECT_EQ(JsonOf(value), R"({"ok":[1,"two"]})");
  }
  caller_->answer = {{}, kSuccess};
  auto [none, err] = pre->InvokeHealthcheck(nullptr, Any());
  ASSERT_FALSE(err);
  // With no content in the reply, an untyped result stays without a type and is not turned into
  // some typed zero.
  EXPECT_FALSE(none.type());
  // The recorded method leads back to its annotation, which shows that the second call went out
  // under its own operation.
  EXPECT_EQ(caller_->method->GetMPI()->Rtt()->Name, "mesh.zurle.healthcheck.api");
}

TEST(PreProxyEnvelopeTest, UntypedFieldsHoldTheValueItself) {
  MeshPreProxyInvokeHealthcheckParameters p;
  // There is one element per parameter even when nothing has been set, so positions stay stable.
  // The unset one is an untyped null.
  std::vector<Any> args = p.GetArguments(nullptr);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_FALSE(args[0].type());
  p.SetArguments(nullptr, {Any::Of<std::string>("x")});
  args = p.GetArguments(nullptr);
  ASSERT_TRUE(args[0].As<std::string>());
  EXPECT_EQ(*args[0].As<std::string>(), "x");
  // A null element leaves the field.
  p.SetArguments(nullptr, {Any()});
  // A null with a type is skipped just like one without. Setting a null therefore cannot clear a
  // field: "x" from above is still there in the JSON.
  p.SetArguments(nullptr, {Any::Empty<int64_t>()});
  EXPECT_EQ(JsonOf(ValueOf(p)), R"({"attachments":null,"param":"x"})");

  MeshPreProxyInvokeHealthcheckReturns r;
  EXPECT_FALSE(r.GetContent(nullptr).at(0).type());
  r.SetContent(nullptr, {Any::Of<int64_t>(3)});
  // The returns envelope follows the same rule, so the 3 survives.
  r.SetContent(nullptr, {Any()});
  ASSERT_TRUE(r.GetContent(nullptr).at(0).As<int64_t>());
  EXPECT_EQ(*r.GetContent(nullptr).at(0).As<int64_t>(), 3);
}

TEST_F(ProxyTest, AnnotationsAndTable) {
  auto kv = Make<didor::KV>();
  auto* spi = dynamic_cast<macro::SPI*>(kv.get());
  auto* mpi = dynamic_cast<macro::MPI*>(kv.get());
  auto* methods = dynamic_cast<macro::Interface*>(kv.get());
  // Fatal, because the pointers are dereferenced from here on.
  ASSERT_TRUE(spi && mpi && methods);
  std::shared_ptr<macro::Att> att = spi->Att();
  EXPECT_EQ(att->Name, "mesh-mpi");
  EXPECT_EQ(att->Priority, 0);
  EXPECT_FALSE(att->Prototype);
  EXPECT_TRUE(att->Pattern.empty() && att->Alias.empty() && !att->Constructor);
  // att is still held, so the second object cannot reuse its address and the comparison is
  // reliable.
  EXPECT_NE(spi->Att(), att);  // a new one on each call
  EXPECT_EQ(mpi->Rtt()->Name, "mesh-mpi");
  EXPECT_NE(mpi->Rtt(), mpi->Rtt());
  // The same records at every look: the proxy's own table.
  macro::MethodTable table = methods->GetMethods();
  EXPECT_EQ(table.size(), 5u);
  // GetMethods may hand out separate maps, but their entries must point to the same records.
  EXPECT_EQ(table.at("Get"), methods->GetMethods().at("Get"));
}

TEST(ProxyHandlerTest, EachProxyMakesAReferenceHandlerOfItsOwn) {
  // Made without a caller, so the proxy has to supply its own handler.
  auto a = NewProxy<didor::KV>();
  auto b = NewProxy<didor::KV>();
  // A cast to a reference throws when the type does not fit, so no null check is needed. The
  // handler is bound by reference and relies on a and b staying alive.
  const auto& ha = dynamic_cast<Proxy&>(*a).Invoker();
  const auto& hb = dynamic_cast<Proxy&>(*b).Invoker();
  ASSERT_NE(ha, hb);
  auto* handler = dynamic_cast<mpc::ReferenceHandler*>(ha.get());
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(handler->MPI());
  auto* annotation = dynamic_cast<const macro::MPIAnnotation*>(handler->MPI().get());
  ASSERT_NE(annotation, nullptr);
  const macro::Rtt& rtt = *annotation->Meta;
  // The annotation exists but its fields are all blank or zero, unlike the proxy's own Rtt, which
  // carries the name "mesh-mpi".
  EXPECT_TRUE(rtt.Name.empty() && rtt.Version.empty() && rtt.Proto.empty() && rtt.Codec.empty() &&
              rtt.Flags == 0 && rtt.Timeout == 0 && rtt.Retries == 0 && rtt.Node.empty() &&
              rtt.Inst.empty() && rtt.Zone.empty() && rtt.Cluster.empty() && rtt.Cell.empty() &&
              rtt.Group.empty() && rtt.Address.empty());
}

TEST_F(ProxyTest, ATableKeptElsewhereNamesItsOwnType) {
  auto echo = NewProxy<testing::Echo>(caller_);
  auto* methods = dynamic_cast<macro::Interface*>(echo.get());
  ASSERT_NE(methods, nullptr);
  macro::MethodTable table = methods->GetMethods();
  ASSERT_EQ(table.size(), 2u);
  // Both records must name Echo, not a type of the interface folder, as text and as declared kind.
  for (const auto& [name, method] : table) {
    EXPECT_EQ(method->GetTName(), "Echo") << name;
    EXPECT_EQ(method->GetDeclaredKind(), macro::Sentinel<testing::Echo>()) << name;
  }
  // The placeholder is expected as written: the record holds the unexpanded name.
  EXPECT_EQ(table.at("Say")->GetMPI()->Rtt()->Name, "${mesh.name}.echo.say");
  EXPECT_EQ(table.at("Hush")->GetMPI()->Rtt()->Flags, 4);
  caller_->answer = {{}, SuccessWith(R"("hi")")};
  auto [said, err] = echo->Say(nullptr, "hi");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(said, "hi");
  EXPECT_EQ(caller_->sent, R"({"attachments":{},"text":"hi"})");
  // The answer with the content "hi" is still installed. Hush returns just an error, so the
  // content does not matter and the call succeeds.
  EXPECT_FALSE(echo->Hush(nullptr));
  EXPECT_EQ(caller_->sent, R"({"attachments":{}})");
}

}  // namespace
}  // namespace mesh::proxy
