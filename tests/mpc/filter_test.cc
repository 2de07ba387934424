// Filter chains: the four filters, their composition and the call digest.
#include "mesh/mpc/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core_testing.h"
#include "mesh/mpc/aware.h"
#include "mesh/mpc/context.h"
#include "mesh/tool/settings.h"
#include "mesh/types/time.h"

namespace mesh::mpc::testing {
namespace {

// Google Test takes ownership of the environment, so the bare new needs no delete. Initialising
// this constant is what adds the environment; the pointer itself is not read again.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// The two ends of the priority range. A chain puts the lowest priority outermost, so nothing can
// sit outside kLeast or further inside than kGreatest.
constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
constexpr int64_t kGreatest = std::numeric_limits<int64_t>::max();

// Milliseconds, the same unit as the timestamp of a call context, so the tests can subtract and
// compare the two directly.
int64_t Now() { return types::Time::Now().UnixMilliseconds(); }

std::shared_ptr<Filter> FilterNamed(const std::string& name) {
  return macro::Load<Filter>().GetAs<Filter>(name);
}

// An invocation of the registry's Register operation for the URN, with an empty attachment map.
struct Call {
  // The method is the same for every name: the filters under test are told apart by the URN name
  // alone, so a test varies that. With with_attachments false the member attachments stays null,
  // and a test must then read the map through the invocation.
  explicit Call(const std::string& name, bool with_attachments = true) {
    auto method = MethodOf<didor::Registry>("Register");
    invocation.Inspector = method;
    invocation.Parameters = method->NewInbound();
    if (with_attachments) {
      attachments = std::make_shared<didor::Attachments>();
      // The envelope and the member share one map, so a test can fill it after construction and
      // later see in it what a filter wrote.
      invocation.Parameters->SetAttachments(nullptr, attachments);
    }
    types::URN urn;
    urn.Name = name;
    // The invocation holds a pointer to a const URN. A test that wants another URN, or none,
    // replaces the pointer instead of editing the value.
    invocation.URN = std::make_shared<const types::URN>(urn);
  }
  AttachmentMap attachments;
  ServiceInvocation invocation;
};

// The next link of a filter under test: counts its calls, keeps the context and a copy of the
// attachments it saw, and answers with answer.
struct Next {
  // Left as it is, the answer is an empty value without an error, so a test sets only the part it
  // wants to see come back.
  cause::Result<macro::Any> answer;
  int calls = 0;
  macro::ContextPtr ctx;
  didor::Attachments seen;
  // The lambda holds this, so a Next must stay where it was built: a copy would still count and
  // record into the first object.
  InvokerFn invoker{[this](const macro::ContextPtr& c, const Invocation& invocation) {
    ++calls;
    ctx = c;
    // The map is copied at the moment of the call, so writes made after it do not show in seen. A
    // call without a map leaves seen as the previous call set it.
    if (AttachmentMap attachments = invocation.GetAttachments(c)) seen = *attachments;
    return answer;
  }};
};

// Every test gets its own fakes. The member is built before SetUp and outlives the test body, so
// the call core is bound to live fakes while a test runs.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { sys.Bind(); }
  MeshSys sys;
};

// ---- annotations and composition -----------------------------------------------------------

TEST_F(FilterTest, TheFourFiltersAndTheirAnnotations) {
  // These priorities fix the order of the consumer chain: kLeast puts CONSUMER outermost, kLeast +
  // 1 puts ISOLATE directly inside it, and kGreatest puts robust next to the end. PROVIDER can
  // have kGreatest as well because it belongs to another pattern.
  struct Case {
    std::string name;
    std::string pattern;
    int64_t priority;
  } cases[] = {
      {"CONSUMER", "CONSUMER", kLeast},
      {"ISOLATE", "CONSUMER", kLeast + 1},
      {"robust", "CONSUMER", kGreatest},
      {"PROVIDER", "PROVIDER", kGreatest},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Filter> filter = FilterNamed(c.name);
    ASSERT_NE(filter, nullptr) << c.name;
    std::shared_ptr<macro::Att> att = filter->Att();
    EXPECT_EQ(att->Name, c.name);
    EXPECT_EQ(att->Pattern, c.pattern);
    EXPECT_EQ(att->Priority, c.priority) << c.name;
    EXPECT_FALSE(att->Prototype);
    EXPECT_TRUE(att->Alias.empty());
    EXPECT_NE(filter->Att(), att) << "a fresh annotation at every call";
  }
  EXPECT_EQ(ConsumerFilter().Name(), "CONSUMER");
  EXPECT_EQ(ConsumerFilter().Pattern(), "CONSUMER");
  EXPECT_EQ(IsolateFilter().Name(), "ISOLATE");
  EXPECT_EQ(IsolateFilter().Pattern(), "CONSUMER");
  EXPECT_EQ(ProviderFilter().Name(), "PROVIDER");
  EXPECT_EQ(ProviderFilter().Pattern(), "PROVIDER");
}

// A filter filed under a name, in a pattern, at a priority.
class RankedFilter : public Filter {
 public:
  // Invoke is left to the derived filters; this base only answers with the annotation by which a
  // chain selects and sorts them.
  RankedFilter(std::string name, std::string pattern, int64_t priority)
      : name_(std::move(name)), pattern_(std::move(pattern)), priority_(priority) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    att->Pattern = pattern_;
    att->Priority = priority_;
    return att;
  }

 private:
  std::string name_, pattern_;
  int64_t priority_;
};

// A filter of the pattern "ORDER" that writes its label into a shared trail and calls next.
class TrailFilter final : public RankedFilter {
 public:
  TrailFilter(std::string name, std::string pattern, int64_t priority, std::string label,
              std::vector<std::string>* trail)
      : RankedFilter(std::move(name), std::move(pattern), priority),
        label_(std::move(label)),
        trail_(trail) {}
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                   const Invocation& invocation) const override {
    // The label is written before next is called, so the trail shows the order of entry, outermost
    // filter first.
    trail_->push_back(label_);
    return next.Invoke(ctx, invocation);
  }

 private:
  std::string label_;
  // Not owned: the vector must outlive the filter, which stays filed after the test that made it.
  std::vector<std::string>* trail_;
};

TEST_F(FilterTest, ChainsWrapByPriorityLowestOutermostFromGroupHeads) {
  // Static because the filters handed to macro::Provide are not taken back here and keep the
  // address of the trail. It is cleared because a repeated run in the same process would find the
  // old labels.
  static std::vector<std::string> trail;
  trail.clear();
  auto put = [](std::string name, std::string pattern, int64_t priority, std::string label) {
    macro::Provide<Filter>(std::make_shared<TrailFilter>(name, pattern, priority, label, &trail));
  };
  put("order-c", "ORDER", 7, "c");
  put("order-a", "ORDER", kLeast, "a");
  put("order-e", "ORDER", kGreatest, "e");
  put("order-b", "ORDER", -3, "b-second");  // not the head of its group
  // This filter shares its name with the one above and has the lower priority, -5 against -3, so
  // it heads the group although it was filed later. A chain takes only the head of each name.
  put("order-b", "ORDER", -5, "b");
  // The pattern is compared exactly: a trailing space here and lower case in the next line each
  // keep a filter out of the chain, even though their priorities would place them between c and e.
  put("order-d", "ORDER ", 8, "not the pattern");
  put("order-f", "order", 9, "not the pattern either");

  auto end = std::make_shared<InvokerFn>([](const macro::ContextPtr&, const Invocation&) {
    trail.push_back("end");
    return cause::Result<macro::Any>{macro::Any::Of(std::string("answer")), {}};
  });
  // Sorted by priority the heads are a (kLeast), b (-5), c (7) and e (kGreatest), with the end
  // innermost. The order of filing, c, a, e, b, plays no part.
  std::shared_ptr<const Invoker> chain = Composite(end, "ORDER");
  Call call("mesh.kv.get");
  auto [value, err] = chain->Invoke(CallContextOf("t", "0", 1, 1, ""), call.invocation);
  ASSERT_FALSE(err);
  EXPECT_EQ(*value.As<std::string>(), "answer");
  EXPECT_EQ(trail, (std::vector<std::string>{"a", "b", "c", "e", "end"}));

  // The pointers are compared, so an empty chain must not even add a wrapper around the end.
  EXPECT_EQ(Composite(end, "NO-SUCH-PATTERN"), end) << "no filter gives the end itself";
}

// A filter that calls next and says whether it never blocks.
class DeclaredFilter final : public RankedFilter {
 public:
  DeclaredFilter(std::string name, std::string pattern, int64_t priority, bool never_blocks)
      : RankedFilter(std::move(name), std::move(pattern), priority), never_blocks_(never_blocks) {}
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                   const Invocation& invocation) const override {
    return next.Invoke(ctx, invocation);
  }
  // NeverBlocks is a statement by the filter and is not measured: Invoke is the same whichever
  // value was given.
  bool NeverBlocks() const override { return never_blocks_; }

 private:
  bool never_blocks_;
};

TEST_F(FilterTest, AChainNeverBlocksOnlyWhenEachFilterAndItsEndNeverBlock) {
  // Chains of two filters (outer, inner) around an end, each declared or not.
  struct Case {
    // Each case has a pattern of its own because filters stay filed once provided. With a shared
    // pattern, the filters of earlier cases would join the later chains and spoil their result.
    const char* pattern;
    bool outer, inner, end, chain;
  };
  const Case cases[] = {
      {"DECLARED-ALL", true, true, true, true},
      {"DECLARED-NO-END", true, true, false, false},
      {"DECLARED-NO-OUTER", false, true, true, false},
      {"DECLARED-NO-INNER", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Priority 1 makes this the outer filter and priority 2 makes the next one the inner.
    macro::Provide<Filter>(
        std::make_shared<DeclaredFilter>(std::string(c.pattern) + "-outer", c.pattern, 1, c.outer));
    macro::Provide<Filter>(
        std::make_shared<DeclaredFilter>(std::string(c.pattern) + "-inner", c.pattern, 2, c.inner));
    // The second argument of InvokerFn is the end's own statement. The chain's answer is the
    // logical and of all three: true, true, false gives false, so one link that may block is
    // enough.
    auto end = std::make_shared<InvokerFn>(
        [](const macro::ContextPtr&, const Invocation&) { return cause::Result<macro::Any>{}; }, c.end);
    EXPECT_EQ(Composite(end, c.pattern)->NeverBlocks(), c.chain);
  }
  EXPECT_TRUE(ProviderFilter().NeverBlocks());
  EXPECT_FALSE(ConsumerFilter().NeverBlocks());
}

// Whether the mesh address is offered for choice.
bool Offered(const std::string& address) {
  // An address missing from the list also fails the test, so a mistyped address cannot pass for
  // one that is merely unavailable.
  for (const tool::StatefulServer& server : tool::Address().Servers()) {
    if (server.address == address) return server.available.load();
  }
  ADD_FAILURE() << address << " is not a mesh address";
  return false;
}

TEST_F(FilterTest, ConsumerChainIsConsumerIsolateRobustThenTheEnd) {
  const std::string address = "10.0.0.1:7304";
  int ends = 0;
  auto end = std::make_shared<InvokerFn>([&](const macro::ContextPtr&, const Invocation&) {
    ++ends;
    return cause::Result<macro::Any>{};
  });
  // The chain is built once, before the isolate mode is switched on, and still obeys it, because
  // the isolate filter reads the mode at each call and not when the chain is composed.
  std::shared_ptr<const Invoker> chain = Composite(end, "CONSUMER");
  ModeGuard isolate(macro::Isolate);
  for (bool ignore : {false, true}) {
    // Starting from unavailable makes the robust filter visible. With ignore false the isolate
    // filter answers and the mark stays false; with ignore true the call reaches the end,
    // succeeds, and the robust filter marks the address available.
    tool::Address().Available(address, false);
    Call call("mesh.registry.put");
    auto ctx = CallContextOf("trace-chain", "0", Now(), 1, "u");
    ctx->Attributes[AddressKey.Name] = macro::Any::Of(address);
    if (ignore) ctx->Attributes[IsolateIgnoreKey.Name] = macro::Any::Of(true);
    // A new capture in each pass, so the digest count below covers one call and not the sum of
    // both.
    LineCapture log;
    ASSERT_FALSE(chain->Invoke(ctx, call.invocation).err);
    // The consumer filter is outside the isolate filter: its metadata and digest line are there
    // for a call answered locally too; the robust filter is inside it: it marks only a call sent.
    EXPECT_EQ(call.attachments->at("mesh-trace-id"), "trace-chain");
    EXPECT_EQ(log.Digests("trace-chain").size(), 1u);
    EXPECT_EQ(ends, ignore ? 1 : 0);
    EXPECT_EQ(Offered(address), ignore);
  }
  // The address list is shared by the whole process. The test of the robust filter expects this
  // address to be on offer, so it is put back here.
  tool::Address().Available(address, true);
}

// ---- the consumer filter -------------------------------------------------------------------

TEST_F(FilterTest, ConsumerFilterWritesTheCallMetadataIntoTheEnvelope) {
  auto ctx = CallContextOf("trace-cf", "0.1", 1700000000123, 1, "get.kv.mesh.urn");
  // The key Mesh-Urn is another spelling of mesh-urn. It starts with a stale value to show that
  // the filter replaces the value under the existing key and does not add a second key beside it.
  ctx->Attachments = {{"x-custom", "v"}, {"empty", ""}, {"Mesh-Urn", "old"}};
  ctx->Consumer->Principal.NodeId = "LX0000000000007";
  ctx->Consumer->IP = "10.9.9.9";
  Call call("mesh.kv.get");
  Next next;
  auto [value, err] = FilterNamed("CONSUMER")->Invoke(ctx, next.invoker, call.invocation);
  ASSERT_FALSE(err);
  ASSERT_EQ(next.calls, 1);
  EXPECT_EQ(next.ctx, ctx) << "the call context itself goes on";
  // Comparing the whole map also shows that nothing else is written. The consumer entry is encoded
  // from the context as edited above, while the provider entry is the location of this process.
  const didor::Attachments expected = {
      {"x-custom", "v"},
      {"empty", ""},
      {"Mesh-Urn", "get.kv.mesh.urn"},  // the canonical form already present is reused
      {"mesh-trace-id", "trace-cf"},
      {"mesh-span-id", "0.1"},
      {"mesh-timestamp", "1700000000123"},
      {"mesh-run-mode", "1"},
      {"mesh-consumer", JSON(macro::Any::Of(*ctx->Consumer))},
      {"mesh-provider", JSON(macro::Any::Of(*Locale(ctx)))},
  };
  EXPECT_EQ(next.seen, expected);
  EXPECT_EQ(*call.attachments, expected) << "the writes land in the envelope's own map";
}

TEST_F(FilterTest, ConsumerFilterSendsTheConsumerAttributeAsProvider) {
  auto ctx = CallContextOf("trace-ck", "0", 1700000000000, 1, "");
  types::Location as;
  as.Principal.NodeId = "LX0000000000005";
  as.Principal.InstId = "JG0100000000000005";
  as.IP = "10.5.5.5";
  as.Port = "8864";
  as.Host = "relay";
  as.Name = "mesh";
  // The attribute has to hold a shared pointer to a Location. Its value travels under
  // mesh-provider and takes the place of this process's own location.
  ctx->Attributes[ConsumerKey.Name] = macro::Any::Of(std::make_shared<types::Location>(as));
  Call call("mesh.kv.get");
  Next next;
  ASSERT_FALSE(FilterNamed("CONSUMER")->Invoke(ctx, next.invoker, call.invocation).err);
  // The expected text is written out, not encoded by the helper, so the field names and their
  // order on the wire are fixed here too.
  EXPECT_EQ(next.seen.at("mesh-provider"),
            R"({"node_id":"LX0000000000005","inst_id":"JG0100000000000005","ip":"10.5.5.5","port":"8864",)"
            R"("host":"relay","name":"mesh"})");
  EXPECT_EQ(next.seen.count("mesh-urn"), 0u) << "an empty URN writes nothing";

  // A value of another type under the attribute counts as none: this process goes as provider.
  ctx->Attributes[ConsumerKey.Name] = macro::Any::Of(as);
  // This call reuses the envelope, whose mesh-provider still names the relay, so the check below
  // holds only if the filter overwrites the earlier entry.
  ASSERT_FALSE(FilterNamed("CONSUMER")->Invoke(ctx, next.invoker, call.invocation).err);
  EXPECT_EQ(next.seen.at("mesh-provider"), JSON(macro::Any::Of(*Locale(ctx))));
}

TEST_F(FilterTest, ConsumerFilterGivesAnEnvelopeWithoutAttachmentsAMapOfItsOwn) {
  auto ctx = CallContextOf("trace-cm", "0", 1700000000000, 1, "u");
  Call call("mesh.kv.get", /*with_attachments=*/false);
  // Confirms the starting point: with a map already present, the rest of the test would prove
  // nothing about creating one.
  ASSERT_EQ(call.invocation.GetAttachments(ctx), nullptr);
  Next next;
  ASSERT_FALSE(FilterNamed("CONSUMER")->Invoke(ctx, next.invoker, call.invocation).err);
  // Read through the invocation because call.attachments is still null; the new map is known only
  // to the envelope.
  AttachmentMap set = call.invocation.GetAttachments(ctx);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->at("mesh-trace-id"), "trace-cm");
  EXPECT_EQ(set->at("mesh-urn"), "u");
}

TEST_F(FilterTest, ConsumerFilterThatCannotWriteTheLocationsEndsTheCall) {
  macro::Replacement broken = macro::ReplaceForTest<codec::Codec>(std::make_shared<BrokenCodec>("json"));
  // The call core keeps the JSON codec it was bound to, so the replacement takes effect in the
  // consumer filter only after another Bind.
  sys.Bind();
  auto ctx = CallContextOf("trace-broken", "0", 1700000000000, 1, "u");
  ctx->Attachments = {{"x-custom", "v"}};
  Call call("mesh.kv.get");
  Next next;
  LineCapture log;
  auto [value, err] = FilterNamed("CONSUMER")->Invoke(ctx, next.invoker, call.invocation);
  // Restored and bound again before the first ASSERT, whose early return would otherwise skip the
  // second Bind and leave the call core with the broken codec.
  broken.Restore();
  sys.Bind();
  ASSERT_TRUE(err);
  // The codec's error is a plain text without a code, and Parse reads such an error as E0000000500
  // with the text kept as its message.
  EXPECT_EQ(cause::Parse(err).code, "E0000000500");
  EXPECT_EQ(cause::Parse(err).message, "broken codec");
  EXPECT_EQ(next.calls, 0);
  EXPECT_EQ(*call.attachments, (didor::Attachments{{"x-custom", "v"}})) << "copied, no metadata written";
  EXPECT_TRUE(log.Digests("trace-broken").empty());
}

// ---- the call digest -----------------------------------------------------------------------

TEST_F(FilterTest, DigestLineIsWrittenFieldByField) {
  // A start five seconds back keeps the two elapsed times apart: the time since the start is at
  // least 5000, while the time since the digest was made is close to zero. Swapped fields would
  // break the bounds below.
  const int64_t start = Now() - 5000;
  auto ctx = CallContextOf("trace-dg", "0.1.2", start, 3, "get.kv.mesh.0001.lx1.mesh.internal");
  ctx->Consumer->Principal.NodeId = "LX0000000000001";
  ctx->Consumer->Principal.InstId = "JG0100000000000001";
  ctx->Consumer->IP = "10.1.2.3";
  ctx->Consumer->Host = "caller";
  ctx->Attributes[AddressKey.Name] = macro::Any::Of(std::string("10.0.0.1:7304"));

  // The clock is read before and after, so digest.Now can be bounded without a fixed clock.
  const int64_t before = Now();
  Digest digest = NewDigest(ctx);
  const int64_t after = Now();
  std::shared_ptr<types::Location> self = Locale(ctx);
  EXPECT_EQ(digest.TraceId, "trace-dg");
  EXPECT_EQ(digest.SpanId, "0.1.2");
  EXPECT_EQ(digest.Mode, "3");
  // The fields beginning with C come from the consumer in the context, those beginning with P from
  // Locale, the location of this process.
  EXPECT_EQ(digest.CNI, "LX0000000000001");
  EXPECT_EQ(digest.CII, "JG0100000000000001");
  EXPECT_EQ(digest.CIP, "10.1.2.3");
  EXPECT_EQ(digest.CHost, "caller");
  EXPECT_EQ(digest.PNI, self->Principal.NodeId);
  EXPECT_EQ(digest.PII, self->Principal.InstId);
  EXPECT_EQ(digest.PIP, self->IP);
  EXPECT_EQ(digest.PHost, self->Host);
  EXPECT_EQ(digest.URN, "get.kv.mesh.0001.lx1.mesh.internal");
  EXPECT_GE(digest.Now, before);
  EXPECT_LE(digest.Now, after);

  LineCapture log;
  Print(digest, ctx, "C", "E0000000404");
  const int64_t printed = Now();
  std::vector<std::string> lines = log.Digests("trace-dg");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
  std::vector<std::string> f = Fields(lines[0]);
  ASSERT_EQ(f.size(), 19u) << lines[0];
  // The two elapsed times are read back and bounded; every other byte is fixed.
  const int64_t since_start = std::stoll(f[4]);
  const int64_t in_side = std::stoll(f[5]);
  // The line is printed at some moment between after and printed. The time since the start
  // therefore lies between after - start and printed - start, and the time since the digest
  // between 0 and printed - digest.Now.
  EXPECT_GE(since_start, after - start);
  EXPECT_LE(since_start, printed - start);
  EXPECT_GE(in_side, 0);
  EXPECT_LE(in_side, printed - digest.Now);
  // This spells out the layout that the other tests use by index: 2 is the start, 6 the run mode,
  // 7 the side, 8 to 15 the two locations, 16 the address, 17 the URN and 18 the code.
  const std::string expected = "trace-dg,0.1.2," + std::to_string(start) + "," + std::to_string(digest.Now) +
                               "," + f[4] + "," + f[5] + ",3,C,LX0000000000001,JG0100000000000001," +
                               self->Principal.NodeId + "," + self->Principal.InstId + ",10.1.2.3," +
                               self->IP + ",caller," + self->Host +
                               ",10.0.0.1:7304,get.kv.mesh.0001.lx1.mesh.internal,E0000000404";
  EXPECT_EQ(lines[0], expected);
}

TEST_F(FilterTest, DigestFieldsCannotAddFields) {
  // Commas separate the fields and a newline ends the line, so both must be escaped inside a
  // value. The backslash is escaped as well, so that an escape cannot be confused with the same
  // characters in the original text.
  auto ctx = CallContextOf("t,r\\x", "0,1", Now(), 1, "a,b\nc");
  ctx->Consumer->Host = "h,\x01";
  ctx->Attributes[AddressKey.Name] = macro::Any::Of(std::string("1.2.3.4:1,5"));
  Digest digest = NewDigest(ctx);
  LineCapture log;
  Print(digest, ctx, "C", "E0000000500,x");
  // The line carries the trace id in its escaped form, so the search has to use that form: a comma
  // becomes the four characters \x2c and a backslash becomes \x5c.
  std::vector<std::string> lines = log.Digests("t\\x2cr\\x5cx");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
  std::vector<std::string> f = Fields(lines[0]);
  // Six of the values hold one comma each. Left as they are, they would turn the 19 fields into 25
  // and shift every index after the first.
  ASSERT_EQ(f.size(), 19u) << lines[0];
  EXPECT_EQ(f[0], "t\\x2cr\\x5cx");
  EXPECT_EQ(f[1], "0\\x2c1");
  EXPECT_EQ(f[14], "h\\x2c\\x01");
  EXPECT_EQ(f[16], "1.2.3.4:1\\x2c5");
  EXPECT_EQ(f[17], "a\\x2cb\\x0ac");
  EXPECT_EQ(f[18], "E0000000500\\x2cx");
}

TEST_F(FilterTest, DigestShowsTheAddressAttributeInItsPlainForm) {
  struct Case {
    macro::Any address;
    std::string shown;
  } cases[] = {
      {macro::Any(), ""},  // unset: the attribute's default, the empty text
      {macro::Any::Of(std::string("10.0.0.2:7304")), "10.0.0.2:7304"},
      {macro::Any::Of(int64_t{42}), "42"},
  };
  for (const Case& c : cases) {
    auto ctx = CallContextOf("trace-addr", "0", Now(), 1, "u");
    // An Any without a type means that the attribute is left out altogether, which is not the same
    // as setting it to an empty Any.
    if (c.address.type()) ctx->Attributes[AddressKey.Name] = c.address;
    LineCapture log;
    // The side is whatever the caller passes to Print; the digest does not work it out from the
    // context.
    Print(NewDigest(ctx), ctx, "P", "E0000000000");
    std::vector<std::string> lines = log.Digests("trace-addr");
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> f = Fields(lines[0]);
    ASSERT_EQ(f.size(), 19u) << lines[0];
    // A number is shown as its text, 42 as "42", whereas the robust filter ignores an address
    // attribute that is not a text.
    EXPECT_EQ(f[16], c.shown);
    EXPECT_EQ(f[7], "P");
  }
}

// ---- the isolate filter --------------------------------------------------------------------

TEST_F(FilterTest, IsolateAnswersTheNamesInsideItsFixedText) {
  // The test is whether the name occurs anywhere in one text that joins four names with commas,
  // not whether it equals one of them. So mesh.registry matches as a part, while
  // mesh.registry.puts.all does not, although it begins with a listed name.
  struct Case {
    std::string name;
    bool isolated;
  } cases[] = {
      {"mesh.registry.put", true},
      {"mesh.registry.puts", true},
      {"mesh.registry.remove", true},
      {"mesh.net.environ", true},
      {"mesh.registry", true},       // a leading part of a name
      {"registry.puts,mesh", true},  // a piece across a comma
      {"", true},                    // the empty name
      {"mesh.registry.export", false},
      {"mesh.registry.puts.all", false},
      {"mesh.kv.get", false},
  };
  for (const Case& c : cases) {
    Call call(c.name);
    auto ctx = CallContextOf("trace-iso", "0", Now(), 1, "");
    // IsIsolate judges only the call and not the run mode: here it says true for the listed names
    // while the isolate mode is off.
    EXPECT_EQ(IsolateFilter::IsIsolate(ctx, call.invocation), c.isolated) << c.name;

    Next next;
    {
      // The guard lives in a block of its own, so the mode is off again for the second half of the
      // loop body.
      ModeGuard isolate(macro::Isolate);
      auto [value, err] = FilterNamed("ISOLATE")->Invoke(ctx, next.invoker, call.invocation);
      EXPECT_FALSE(err);
      // An isolated call and a sent one look alike here, because the default answer of Next is
      // also empty. Only the call count below tells them apart.
      EXPECT_FALSE(value.type()) << "no result";
    }
    EXPECT_EQ(next.calls, c.isolated ? 0 : 1) << c.name;
    // Outside the isolate run mode every call is sent; the mode is read at each call.
    ASSERT_FALSE(macro::Isolate.Enable());
    next.calls = 0;
    (void)FilterNamed("ISOLATE")->Invoke(ctx, next.invoker, call.invocation);
    EXPECT_EQ(next.calls, 1) << c.name;
  }
}

TEST_F(FilterTest, IsolateIgnoreAttributeSendsTheCall) {
  // Only the boolean true lets the call through. A text or a number is not converted, so "true"
  // and 1 leave the call isolated.
  struct Case {
    macro::Any ignore;
    bool isolated;
  } cases[] = {
      {macro::Any::Of(true), false},
      {macro::Any::Of(false), true},
      {macro::Any::Of(std::string("true")), true},  // not a boolean: as if unset
      {macro::Any::Of(int64_t{1}), true},
  };
  ModeGuard isolate(macro::Isolate);
  for (const Case& c : cases) {
    Call call("mesh.registry.put");
    auto ctx = CallContextOf("trace-ign", "0", Now(), 1, "");
    ctx->Attributes[IsolateIgnoreKey.Name] = c.ignore;
    EXPECT_EQ(IsolateFilter::IsIsolate(ctx, call.invocation), c.isolated);
    Next next;
    (void)FilterNamed("ISOLATE")->Invoke(ctx, next.invoker, call.invocation);
    EXPECT_EQ(next.calls, c.isolated ? 0 : 1);
  }
  // A call without a parsed URN is none of the four.
  Call call("mesh.registry.put");
  // Only the pointer is removed, although the name was one that matches. IsIsolate must therefore
  // check for a null URN before it looks at any name.
  call.invocation.URN = nullptr;
  EXPECT_FALSE(IsolateFilter::IsIsolate(CallContextOf("t", "0", Now(), 1, ""), call.invocation));
}

// ---- the robust filter ---------------------------------------------------------------------

TEST_F(FilterTest, RobustFilterMarksRegistryAddresses) {
  const std::string address = "10.0.0.2:7304";
  // The cases rely on exactly these two mesh addresses. If the list were set up differently, the
  // test stops here with a clear reason.
  ASSERT_EQ(tool::Address().All(), (std::vector<std::string>{"10.0.0.1:7304", address}));
  // For a name under mesh.registry, a timeout or an unavailable network takes the address off the
  // offer and a success puts it back. Any other error leaves the mark alone, which is why
  // SystemError is tried from both starting states.
  struct Case {
    std::string name;
    bool before;
    cause::Error err;
    bool after;
  } cases[] = {
      {"mesh.registry.put", true, cause::Timeout.Error(), false},
      {"mesh.registry.puts", true, cause::NetUnavailable.Error(), false},
      {"mesh.registry.put", false, {}, true},
      {"mesh.registry.remove", true, cause::SystemError.Error(), true},
      {"mesh.registry.remove", false, cause::SystemError.Error(), false},
      {"mesh.registry.put", true, cause::Error::Plain("no code"), true},
      {"mesh.kv.get", true, cause::Timeout.Error(), true},  // outside "mesh.registry"
      {"mesh.kv.get", false, {}, false},
  };
  for (const Case& c : cases) {
    // Each case sets its own starting state, since the mark left by the previous case would
    // otherwise carry over.
    tool::Address().Available(address, c.before);
    Call call(c.name);
    auto ctx = CallContextOf("trace-rb", "0", Now(), 1, "");
    ctx->Attributes[AddressKey.Name] = macro::Any::Of(address);
    Next next;
    next.answer.err = c.err;
    auto [value, err] = FilterNamed("robust")->Invoke(ctx, next.invoker, call.invocation);
    EXPECT_EQ(next.calls, 1);
    EXPECT_TRUE(err.Same(c.err)) << "the error comes back unchanged";
    EXPECT_EQ(Offered(address), c.after) << c.name << " " << c.err.Text();
  }
  // An address attribute that is not a text, or an address outside the list, changes nothing.
  tool::Address().Available(address, true);
  // A timeout on mesh.registry.put would normally take the address off the offer, so the marks
  // staying true shows that neither the number 7 nor the unlisted address reached an entry.
  for (macro::Any value : {macro::Any::Of(int64_t{7}), macro::Any::Of(std::string("10.9.9.9:7304"))}) {
    Call call("mesh.registry.put");
    auto ctx = CallContextOf("trace-rb", "0", Now(), 1, "");
    ctx->Attributes[AddressKey.Name] = value;
    Next next;
    next.answer.err = cause::Timeout.Error();
    (void)FilterNamed("robust")->Invoke(ctx, next.invoker, call.invocation);
    EXPECT_TRUE(Offered(address));
    // The other listed address is checked too, in case an unknown address were to fall back to
    // some entry of the list.
    EXPECT_TRUE(Offered("10.0.0.1:7304"));
  }
}

// ---- the provider filter -------------------------------------------------------------------

types::Location Caller() {
  // Plays the remote side. A caller sends its own location as mesh-provider, and the serving side
  // takes that entry as its consumer.
  types::Location caller;
  caller.Principal.NodeId = "LX0000000000003";
  caller.Principal.InstId = "JG0100000000000003";
  caller.IP = "10.3.3.3";
  caller.Port = "8864";
  caller.Host = "far";
  caller.Name = "mesh";
  return caller;
}

TEST_F(FilterTest, ProviderFilterRebuildsTheServingContext) {
  // The parsed URN of the invocation wins over the mesh-urn attachment; the attachment counts only
  // when the invocation has no URN. Both passes carry the attachment, so the first shows the
  // fallback and the second the precedence.
  for (bool with_urn : {false, true}) {
    Call call("mesh.kv.get");
    if (with_urn) {
      types::URN urn =
          types::FromURN(nullptr, "get.kv.mesh.0001000000000000000000000000000000000.lx1.mesh.internal");
      call.invocation.URN = std::make_shared<const types::URN>(urn);
    } else {
      call.invocation.URN = nullptr;
    }
    *call.attachments = {
        {"mesh-trace-id", "trace-pf"},
        {"Mesh-Span-Id", "0.3"},
        {"mesh_timestamp", "1700000000999"},
        {"mesh-run-mode", "5"},
        {"mesh-urn", "from.attachment"},
        {"mesh-provider", JSON(macro::Any::Of(Caller()))},
        {"x-extra", "1"},
        {"blank", ""},
    };
    // Starts out blank, so every value checked below must have been put there by the filter.
    auto serving = CallContextOf("", "", 0, 0, "");
    Next next;
    // A failing answer serves two checks: the error must come back unchanged, and its code must
    // close the digest line as E0000000404.
    next.answer.err = cause::NotFound.Error();
    LineCapture log;
    auto [value, err] = FilterNamed("PROVIDER")->Invoke(serving, next.invoker, call.invocation);
    EXPECT_TRUE(err.Same(next.answer.err));
    ASSERT_EQ(next.calls, 1);
    ASSERT_EQ(next.ctx, serving) << "the transport's call context, rewritten";
    EXPECT_EQ(serving->GetTraceId(), "trace-pf");
    // The span id was sent as Mesh-Span-Id and the timestamp as mesh_timestamp, so the filter must
    // accept these spellings as well as the plain one.
    EXPECT_EQ(serving->GetSpanId(), "0.3");
    EXPECT_EQ(serving->GetTimestamp(), 1700000000999);
    EXPECT_EQ(serving->GetRunMode(), 5);
    const std::string urn =
        with_urn ? "get.kv.mesh.0001000000000000000000000000000000000.lx1.mesh.internal" : "from.attachment";
    EXPECT_EQ(serving->GetUrn(), urn);
    ASSERT_NE(serving->GetConsumer(serving), nullptr);
    EXPECT_EQ(*serving->GetConsumer(serving), Caller());
    EXPECT_EQ(serving->Attachments.at("x-extra"), "1");
    EXPECT_EQ(serving->Attachments.count("blank"), 0u) << "empty values are not copied";

    std::vector<std::string> lines = log.Digests("trace-pf");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
    std::vector<std::string> f = Fields(lines[0]);
    ASSERT_EQ(f.size(), 19u);
    std::shared_ptr<types::Location> self = Locale(serving);
    EXPECT_EQ(f[2], "1700000000999");
    EXPECT_EQ(f[6], "5");
    EXPECT_EQ(f[7], "P");
    // Fields 8 to 15 alternate in pairs: node and institution id of the caller, then of this
    // process, then the IP of each and the host of each.
    EXPECT_EQ((std::vector<std::string>(f.begin() + 8, f.begin() + 16)),
              (std::vector<std::string>{"LX0000000000003", "JG0100000000000003", self->Principal.NodeId,
                                        self->Principal.InstId, "10.3.3.3", self->IP, "far", self->Host}));
    EXPECT_EQ(f[16], "");
    EXPECT_EQ(f[17], urn);
    EXPECT_EQ(f[18], "E0000000404");
    EXPECT_TRUE(log.With(" ERR ").empty()) << ::testing::PrintToString(log.Lines());
  }
}

TEST_F(FilterTest, ProviderFilterLogsAndReplacesBadAttachments) {
  struct Case {
    std::string what;
    didor::Attachments attachments;
    // The value passes through two escapes. Quoting turns the newline of the first case into a
    // backslash and n, then the log escapes the comma and that backslash, which gives
    // 12\x2c3\x5cn.
    std::vector<std::string> errors;  // a piece of each error line, in order
    // The mode sent is kept when it can be read, as 2 in the second case, and 1 takes its place
    // when it is missing.
    int64_t run_mode;
    // A timestamp that is unreadable, zero or missing is replaced by the current time. A zero is
    // replaced without an error line, while an unreadable one is logged.
    bool now;  // the timestamp reads as the current time
  } cases[] = {
      {"bad timestamp",
       {{"mesh-trace-id", "trace-bad"},
        {"mesh-timestamp", "12,3\n"},
        {"mesh-run-mode", "1"},
        {"mesh-provider", JSON(macro::Any::Of(Caller()))}},
       {"strconv.ParseInt: parsing \"12\\x2c3\\x5cn\": invalid syntax"},
       1,
       true},
      {"zero timestamp",
       {{"mesh-trace-id", "trace-bad"},
        {"mesh-timestamp", "0"},
        {"mesh-run-mode", "2"},
        {"mesh-provider", JSON(macro::Any::Of(Caller()))}},
       {},
       2,
       true},
      {"no run mode, no provider, no timestamp",
       {{"mesh-trace-id", "trace-bad"}},
       {"strconv.ParseInt: parsing \"\": invalid syntax", ""},
       1,
       true},
      {"bad provider",
       {{"mesh-trace-id", "trace-bad"}, {"mesh-run-mode", "1"}, {"mesh-provider", "[1,"}},
       {""},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Call call("mesh.kv.get");
    *call.attachments = c.attachments;
    auto serving = CallContextOf("", "", 0, 0, "");
    Next next;
    LineCapture log;
    const int64_t before = Now();
    // Bad attachments do not end the call: the filter logs them, puts in substitutes and still
    // calls next without an error.
    ASSERT_FALSE(FilterNamed("PROVIDER")->Invoke(serving, next.invoker, call.invocation).err);
    ASSERT_EQ(next.calls, 1);
    EXPECT_EQ(serving->GetRunMode(), c.run_mode);
    if (c.now) {
      EXPECT_GE(serving->GetTimestamp(), before);
      EXPECT_LE(serving->GetTimestamp(), Now());
    }
    std::vector<std::string> errors = log.With(" ERR ");
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(log.Lines());
    for (size_t i = 0; i < errors.size(); ++i)
      EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
    std::vector<std::string> lines = log.Digests("trace-bad");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
    std::vector<std::string> f = Fields(lines[0]);
    ASSERT_EQ(f.size(), 19u);
    // Without a readable provider the consumer is empty, so the caller's half of the digest is
    // blank: node id, institution id, IP and host at 8, 9, 12 and 14.
    if (c.attachments.count("mesh-provider") == 0 || c.attachments.at("mesh-provider") == "[1,") {
      EXPECT_EQ((std::vector<std::string>{f[8], f[9], f[12], f[14]}),
                (std::vector<std::string>{"", "", "", ""}))
          << "an empty consumer";
    }
  }
}

TEST_F(FilterTest, ProviderFilterWithoutJSONCodecFailsAtOnce) {
  // The Stranger is filed under the right name but is no codec, so the typed lookup finds nothing.
  // No second Bind is needed here, unlike in the test with the broken codec: the provider filter
  // sees the replacement at the call itself.
  macro::Replacement none =
      macro::Load<codec::Codec>().ReplaceForTest("json", std::make_shared<Stranger>("json"));
  Call call("mesh.kv.get");
  *call.attachments = {{"mesh-trace-id", "trace-nojson"}};
  Next next;
  LineCapture log;
  auto [value, err] =
      FilterNamed("PROVIDER")->Invoke(CallContextOf("", "", 0, 0, ""), next.invoker, call.invocation);
  // Restored before the first ASSERT, so that a failure cannot keep the codec replaced through the
  // rest of the test.
  none.Restore();
  ASSERT_TRUE(err);
  EXPECT_EQ(cause::Parse(err).code, "E0000000500");
  // The space at the end belongs to the message, and the comparison is exact.
  EXPECT_EQ(cause::Parse(err).message, "No codec named json exist ");
  EXPECT_EQ(next.calls, 0);
  EXPECT_TRUE(log.Digests("trace-nojson").empty());
}

TEST_F(FilterTest, ProviderFilterWithoutAttachmentsUsesAnEmptyMap) {
  Call call("mesh.kv.get", /*with_attachments=*/false);
  Next next;
  LineCapture log;
  auto serving = CallContextOf("", "", 0, 0, "");
  // The filter must cope with a null map: it reads it as one without entries and does not fail.
  ASSERT_FALSE(FilterNamed("PROVIDER")->Invoke(serving, next.invoker, call.invocation).err);
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(serving->GetRunMode(), 1);
  // With no attachments to read, the URN can come only from the invocation, and the context stores
  // it in its text form.
  EXPECT_EQ(serving->GetUrn(), call.invocation.URN->String());
}

}  // namespace
}  // namespace mesh::mpc::testing
