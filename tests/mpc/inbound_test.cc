// The one incoming call of the call core: the returns envelope of a success, the failures of each
// step as each transport's rules word them, the Outbound record, and the failure and lines of a
// crash.
#include "mesh/mpc/inbound.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_testing.h"
#include "mesh/codec/buffer.h"
#include "mesh/didor/services.h"

namespace mesh::mpc::testing {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

constexpr InboundRules kHTTPRules{"mpc.Eden", false, true, true};
constexpr InboundRules kGRPCRules{"Eden", true, false, false};

constexpr const char* kText =
    "doc.builtin.mesh.0001000106000000000012700000000107304.lx0000000000000.mesh.internal";

// An execution of Builtin's Doc (or of no operation, with a null inspector) that answers with
// answer and keeps the invocation of each call.
class Answering final : public Execution {
 public:
  using Answer = std::function<cause::Result<macro::Any>(const Invocation&)>;
  Answering(std::shared_ptr<const macro::Inspector> inspector, Answer answer)
      : inspector_(std::move(inspector)), answer_(std::move(answer)) {}
  std::shared_ptr<const macro::Inspector> Inspect() const override { return inspector_; }
  cause::Result<macro::Any> Invoke(const macro::ContextPtr&, const Invocation& invocation) const override {
    const auto& call = dynamic_cast<const ServiceInvocation&>(invocation);
    invocations.push_back(
        {call.Proxy.get(), call.Inspector, call.Parameters, call.Buffer, call.Execution.get(), call.URN});
    return answer_(invocation);
  }
  std::shared_ptr<const Generic> Schema() const override { return nullptr; }

  // What an invocation held; the execution (this one) by address, so that none holds itself.
  struct Seen {
    const Invoker* proxy;
    std::shared_ptr<const macro::Inspector> inspector;
    std::shared_ptr<macro::Parameters> parameters;
    codec::BufferPtr buffer;
    const Execution* execution;
    std::shared_ptr<const types::URN> urn;
  };
  mutable std::vector<Seen> invocations;

 private:
  std::shared_ptr<const macro::Inspector> inspector_;
  Answer answer_;
};

// A registry of executions whose Infer gives one execution for every URN and records the URN
// texts and parsed URNs that it was asked for; everything else is not implemented.
class Inferring final : public Eden {
 public:
  explicit Inferring(std::shared_ptr<Execution> execution) : execution_(std::move(execution)) {}
  cause::Error Define(const macro::ContextPtr&, const std::shared_ptr<const macro::MPI>&,
                      const dsa::AnyKey&) const override {
    return cause::NotImplementError();
  }
  cause::Result<std::shared_ptr<Execution>> Infer(const macro::ContextPtr&,
                                                  const std::string&) const override {
    return {nullptr, cause::NotImplementError()};
  }
  cause::Result<std::shared_ptr<Execution>> InferURN(const macro::ContextPtr&, const types::URN& urn,
                                                     const std::string& text) const override {
    asked.push_back({urn, text});
    return {execution_, {}};
  }
  cause::Result<std::vector<std::shared_ptr<macro::MPS>>> InferTypes(
      const macro::ContextPtr&) const override {
    return {{}, cause::NotImplementError()};
  }
  cause::Result<std::shared_ptr<Execution>> Refer(const macro::ContextPtr&,
                                                  const std::shared_ptr<const macro::MPI>&,
                                                  const dsa::AnyKey&,
                                                  const macro::Inspector&) const override {
    return {nullptr, cause::NotImplementError()};
  }
  cause::Result<std::vector<std::shared_ptr<macro::MPI>>> ReferTypes(
      const macro::ContextPtr&) const override {
    return {{}, cause::NotImplementError()};
  }
  cause::Error Store(const macro::ContextPtr&, const dsa::AnyKey&,
                     const std::shared_ptr<macro::SPI>&) const override {
    return cause::NotImplementError();
  }

  struct Asked {
    types::URN urn;
    std::string text;
  };
  mutable std::vector<Asked> asked;

 private:
  std::shared_ptr<Execution> execution_;
};

// Decodes a JSON text into the parameters envelope, or fails with failure when it is set; counts
// its calls.
class JSONFiller final : public Filler {
 public:
  explicit JSONFiller(std::string text, cause::Error failure = {})
      : text_(std::move(text)), failure_(std::move(failure)) {}
  cause::Error Fill(const std::shared_ptr<didor::Context>&,
                    const std::shared_ptr<macro::Parameters>& parameters) const override {
    ++calls;
    if (failure_) return failure_;
    auto json = macro::Load<codec::Codec>().GetAs<codec::Codec>("json");
    return json->Decode(std::make_shared<codec::Buffer>(text_), parameters->Value()).err;
  }
  mutable int calls = 0;

 private:
  std::string text_;
  cause::Error failure_;
};

std::shared_ptr<didor::Context> CallContext() { return CallContextOf("T1", "0", 0, 0, kText); }

std::shared_ptr<const types::URN> Parsed() {
  return std::make_shared<const types::URN>(types::FromURN(nullptr, kText));
}

// The echo of Doc's "name" argument.
cause::Result<macro::Any> EchoName(const Invocation& invocation) {
  std::vector<macro::Any> args = invocation.GetArguments(nullptr);
  return {args.empty() ? macro::Any() : args.front(), {}};
}

TEST(InboundTest, ASuccessIsTheReturnsEnvelopeOfTheOneResultAndTheInvocationHoldsTheCall) {
  auto doc = MethodOf<didor::Builtin>("Doc");
  auto execution = std::make_shared<Answering>(doc, EchoName);
  Inferring eden(execution);
  const JSONFiller filler(R"({"name":"ada","formatter":"md"})");
  const auto urn = Parsed();
  const auto buffer = std::make_shared<codec::Buffer>(std::string("bytes"));
  auto ctx = CallContext();

  auto [returns, err] = Inbound(ctx, &eden, urn, kText, filler, buffer, kGRPCRules);

  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(returns);
  EXPECT_EQ(JSON(returns->Value()), R"({"code":"E0000000000","message":")" + cause::Success.GetMessage() +
                                        R"(","cause":null,"content":"ada"})");
  ASSERT_EQ(eden.asked.size(), 1u);
  EXPECT_EQ(eden.asked[0].text, kText);
  EXPECT_EQ(eden.asked[0].urn, *urn);
  EXPECT_EQ(filler.calls, 1);
  ASSERT_EQ(execution->invocations.size(), 1u);
  const Answering::Seen& call = execution->invocations[0];
  EXPECT_EQ(call.urn, urn);  // the parsed URN itself, not a new reading
  EXPECT_EQ(call.buffer, buffer);
  EXPECT_EQ(call.execution, execution.get());
  EXPECT_EQ(call.proxy, static_cast<const Invoker*>(execution.get()));
  EXPECT_EQ(call.inspector, doc);
  ASSERT_TRUE(call.parameters);
  EXPECT_EQ(JSON(call.parameters->Value()), R"({"attachments":null,"name":"ada","formatter":"md"})");
}

// The failures of each step, by the rules of each transport.
TEST(InboundTest, EachStepFailsWithTheTransportsTextAndCode) {
  auto doc = MethodOf<didor::Builtin>("Doc");
  const auto urn = Parsed();
  struct Case {
    std::string name;
    const InboundRules& rules;
    bool eden;                         // a registry is there
    bool inferred;                     // it infers an execution (else fails as not implemented)
    bool inspector;                    // the execution has one
    cause::Error fill;                 // the filler's failure
    cause::Result<macro::Any> answer;  // the execution's
    std::string code;
    std::string message;
    int fills;
    int invokes;
  };
  const cause::Error bind = cause::ValidateErrorf("bad form");
  const Case cases[] = {
      {"no registry, HTTP",
       kHTTPRules,
       false,
       true,
       true,
       {},
       {},
       "E0000000500",
       "No mpc.Eden provider named mesh-spi exist ",
       0,
       0},
      {"no registry, gRPC",
       kGRPCRules,
       false,
       true,
       true,
       {},
       {},
       "E0000000500",
       "No Eden provider named mesh-spi exist ",
       0,
       0},
      {"inference fails",
       kHTTPRules,
       true,
       false,
       true,
       {},
       {},
       std::string(cause::Compatible.Code()),
       "API not implement now! ",
       0,
       0},
      {"no inspector, HTTP",
       kHTTPRules,
       true,
       true,
       false,
       {},
       {},
       "E0000000500",
       "Service mesh.builtin.doc not exist.",
       0,
       0},
      {"no inspector, gRPC",
       kGRPCRules,
       true,
       true,
       false,
       {},
       {},
       "E0000000404",
       std::string("No mpi found for ") + kText + ".",
       0,
       0},
      {"bind fails", kHTTPRules, true, true, true, bind, {}, "E0000000400", "bad form", 1, 0},
      {"invoke fails",
       kGRPCRules,
       true,
       true,
       true,
       {},
       {{}, cause::Errorcf(cause::NotFound, "gone")},
       "E0000000404",
       "gone",
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto execution =
        std::make_shared<Answering>(c.inspector ? doc : nullptr, [&](const Invocation&) { return c.answer; });
    Inferring inferring(execution);
    FakeEden failing([](const macro::Inspector&) { return cause::Result<std::shared_ptr<Execution>>{}; });
    failing.FailWith(cause::NotImplementError());
    const Eden* eden = !c.eden ? nullptr : c.inferred ? static_cast<const Eden*>(&inferring) : &failing;
    const JSONFiller filler(R"({"name":"ada"})", c.fill);

    auto [returns, err] = Inbound(CallContext(), eden, urn, kText, filler, nullptr, c.rules);

    ASSERT_TRUE(err);
    EXPECT_FALSE(returns);
    const cause::CodeMessage cm = cause::Parse(err);
    EXPECT_EQ(cm.code, c.code);
    EXPECT_EQ(cm.message, c.message);
    const types::Outbound outbound = OutboundOf(err);
    EXPECT_EQ(outbound.Code, c.code);
    EXPECT_EQ(outbound.Message, c.message);
    EXPECT_FALSE(outbound.Cause);
    EXPECT_EQ(filler.calls, c.fills);
    EXPECT_EQ(static_cast<int>(execution->invocations.size()), c.invokes);
  }
}

// A crash inside a call: what it stands for and the order of its two lines, by the rules.
TEST(InboundTest, ACrashIsLoggedAndStandsForItsFailureByTheRules) {
  struct Case {
    std::string name;
    const InboundRules& rules;
    std::function<void()> crash;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"exception, HTTP", kHTTPRules, [] { throw std::runtime_error("boom"); }, "E0000000500", "boom"},
      {"exception, gRPC", kGRPCRules, [] { throw std::runtime_error("boom"); }, "E0000000500", "boom"},
      {"mesh error, HTTP", kHTTPRules, [] { throw cause::Errorcf(cause::NotFound, "lost"); }, "E0000000404",
       "lost"},
      {"mesh code, HTTP", kHTTPRules, [] { throw cause::MeshCode(cause::NotFound); }, "E0000000404",
       cause::NotFound.GetMessage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = CallContext();
    cause::Error failure;
    std::string reason;
    LineCapture capture;
    try {
      c.crash();
    } catch (...) {
      reason = log::AbortReason();
      failure = Crashed(ctx, c.rules);
    }
    const std::vector<std::string>& lines = capture.Lines();
    ASSERT_TRUE(failure);
    const cause::CodeMessage cm = cause::Parse(failure);
    EXPECT_EQ(cm.code, c.code);
    EXPECT_EQ(cm.message, c.message);
    // The reason's line, then the stack's (one line or more), or the other way round.
    ASSERT_GE(lines.size(), 2u);
    const std::string& first = lines.front();
    const std::string& last = lines.back();
    const std::string& reason_line = c.rules.stack_first ? last : first;
    const std::string& stack_end = c.rules.stack_first ? first : last;
    EXPECT_NE(reason_line.find("ERR " + reason), std::string::npos) << reason_line;
    EXPECT_EQ(stack_end.find("ERR " + reason), std::string::npos) << stack_end;
  }
}

// A thrown mesh error under rules that keep only the reason: E0000000500 and the reason's text.
TEST(InboundTest, ACrashOfAMeshErrorIsItsReasonWhenTheRulesKeepNoThrownCode) {
  auto ctx = CallContext();
  cause::Error failure;
  std::string reason;
  {
    LineCapture capture;
    try {
      throw cause::Errorcf(cause::NotFound, "lost");
    } catch (...) {
      reason = log::AbortReason();
      failure = Crashed(ctx, kGRPCRules);
    }
  }
  const cause::CodeMessage cm = cause::Parse(failure);
  EXPECT_EQ(cm.code, "E0000000500");
  EXPECT_EQ(cm.message, reason);
}

}  // namespace
}  // namespace mesh::mpc::testing
