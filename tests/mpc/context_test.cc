// The call context: its keys and their fresh defaults, the start of a trace, the lookups of
// identifiers, attachments, attributes and values, the merge of Resume, RewriteContext and
// CloneContextWithMode, the parent's end, and this process as a Location.
#include "mesh/mpc/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "../log/testing.h"
#include "fakes.h"
#include "mesh/codec/register.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/plain_context.h"
#include "mesh/mpc/aware.h"
#include "mesh/mpc/generic.h"
#include "mesh/mpc/register.h"
#include "mesh/tool/settings.h"

namespace mesh::mpc {
namespace {

using Strings = std::map<std::string, std::string>;
using Headers = std::map<std::string, std::string>;  // the type of HeaderKey

// The call core and the codecs, registered once for the process.
class CallCoreEnvironment final : public ::testing::Environment {
 public:
  // Googletest calls this before the first test runs, so a test body can build contexts, and the
  // processes it starts through RunChild find the codecs and the call core already registered.
  void SetUp() override {
    codec::RegisterCodecs();
    RegisterCallCore();
  }
};
// Registration happens during static initialisation, ahead of main. Googletest takes ownership of
// the environment and deletes it, so this pointer must not be deleted here; nothing reads it,
// hence the maybe_unused.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CallCoreEnvironment);

// Wall-clock milliseconds since the epoch, cut down to a whole number. Tests read it before and
// after a call and compare inclusively, since all three readings may fall into the same
// millisecond.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Downcast that gives the tests access to the fields of MeshContext. A failed cast is recorded as
// a failure but does not stop the test, because the null is still returned; a test that has to
// stop there adds its own ASSERT_NE.
std::shared_ptr<MeshContext> Mesh(const std::shared_ptr<didor::Context>& ctx) {
  auto mesh = std::dynamic_pointer_cast<MeshContext>(ctx);
  EXPECT_NE(mesh, nullptr);
  return mesh;
}

// A context whose fields are all set and differ from a fresh one's.
std::shared_ptr<MeshContext> Busy(macro::ContextPtr parent = nullptr) {
  // The last argument is the run mode. 8 differs from the 1 of a fresh context, so a copy that
  // dropped it would show.
  auto ctx = ContextWithTracer(std::move(parent), "trace-7", "0.4", 8);
  ctx->Timestamp = 1714552200123;
  // Besides setting the field, this writes the "mesh-urn" attachment, so the two agree before any
  // copy is made.
  ctx->RewriteURN("mesh.registry.put.0001000000000000000000000000000000000.lx0000000000000.mesh.test");
  ctx->Consumer = std::make_shared<types::Location>();
  ctx->Consumer->Principal.NodeId = "LX0000000000009";
  ctx->Consumer->Name = "caller";
  ctx->Attachments["x-user"] = "ann";
  // The empty attachment here and the empty RemoteName below are bait for the merges: an empty
  // value must neither reach a clone nor overwrite a value that the target already has.
  ctx->Attachments["x-empty"] = "";
  ctx->SetAttribute(AddressKey, macro::Any::Of(std::string("10.0.0.9:7304")));
  ctx->SetAttribute(RemoteName, macro::Any::Of(std::string()));
  // The default of InsecureKey is true, so a lost false would read back as true instead of going
  // unnoticed.
  ctx->SetAttribute(InsecureKey, macro::Any::Of(false));
  auto p = std::make_shared<types::Principal>();
  p->NodeId = "LX0000000000001";
  ctx->GetPrincipals().Push(p);
  return ctx;
}

TEST(ContextKeysTest, NamesAndFreshDefaults) {
  EXPECT_EQ(TimeoutKey.Name, "mesh.mpc.timeout");
  EXPECT_EQ(AddressKey.Name, "mesh.mpc.address");
  EXPECT_EQ(InsecureKey.Name, "mesh.mpc.insecure");
  EXPECT_EQ(CertificateKey.Name, "mesh.mpc.certificate");
  EXPECT_EQ(HeaderKey.Name, "mesh.mpc.headers");
  EXPECT_EQ(RemoteUname.Name, "mesh.mpc.uname");
  EXPECT_EQ(RemoteName.Name, "mesh.mpc.name");
  EXPECT_EQ(ConsumerKey.Name, "mesh.mpc.Consumer");
  EXPECT_EQ(IsolateIgnoreKey.Name, "mesh.mpc.isolate.ignore");
  EXPECT_EQ(ExecutionKey.Name, "mesh.generic.execution");

  auto ctx = Context();
  // As returns a pointer into the Any, so the value is held in a local while the pointer is in
  // use. Where a later check reads straight from a temporary, it does so within one expression,
  // before the temporary dies.
  const macro::Any t = ctx->GetAttribute(TimeoutKey);
  const auto* timeout = t.As<std::chrono::nanoseconds>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(*timeout, std::chrono::seconds(10));
  // The default of these three keys is a present but empty text, which is why the pointer is
  // checked before the content. ConsumerKey further down differs: its default is absent
  // altogether.
  for (const didor::Key* key : {&AddressKey, &RemoteUname, &RemoteName}) {
    const macro::Any value = ctx->GetAttribute(*key);
    const auto* text = value.As<std::string>();
    ASSERT_NE(text, nullptr) << key->Name;
    EXPECT_EQ(*text, "") << key->Name;
  }
  ASSERT_NE(ctx->GetAttribute(InsecureKey).As<bool>(), nullptr);
  EXPECT_TRUE(*ctx->GetAttribute(InsecureKey).As<bool>());
  ASSERT_NE(ctx->GetAttribute(IsolateIgnoreKey).As<bool>(), nullptr);
  EXPECT_FALSE(*ctx->GetAttribute(IsolateIgnoreKey).As<bool>());
  EXPECT_FALSE(ctx->GetAttribute(ConsumerKey).HasValue());

  // Every read makes a new value; none is stored.
  macro::Any h1 = ctx->GetAttribute(HeaderKey), h2 = ctx->GetAttribute(HeaderKey);
  auto* m1 = h1.As<Headers>();
  auto* m2 = h2.As<Headers>();
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(m2, nullptr);
  EXPECT_NE(m1, m2);
  (*m1)["x"] = "y";
  // The write through m1 must show neither in the second value nor in a third read. The attributes
  // map staying empty proves that reading a default does not file it in the context.
  EXPECT_TRUE(m2->empty());
  EXPECT_TRUE(ctx->GetAttribute(HeaderKey).As<Headers>()->empty());
  EXPECT_TRUE(ctx->GetAttributes().empty());

  macro::Any a1 = ctx->GetAttribute(CertificateKey), a2 = ctx->GetAttribute(CertificateKey);
  const auto* c1 = a1.As<std::shared_ptr<Certificate>>();
  const auto* c2 = a2.As<std::shared_ptr<Certificate>>();
  // Two levels can be null: the pointer from As, when the type does not match, and the shared
  // pointer inside the value. All four are checked before the objects are compared by address.
  ASSERT_TRUE(c1 && c2 && *c1 && *c2);
  EXPECT_NE(c1->get(), c2->get());
  EXPECT_TRUE((*c1)->RootCAs.empty() && (*c1)->CertChain.empty() && (*c1)->PrivateKey.empty() &&
              (*c1)->ServerName.empty());

  macro::Any x1 = ctx->GetAttribute(ExecutionKey), x2 = ctx->GetAttribute(ExecutionKey);
  const auto* e1 = x1.As<std::shared_ptr<GenericExecution>>();
  const auto* e2 = x2.As<std::shared_ptr<GenericExecution>>();
  ASSERT_TRUE(e1 && e2 && *e1 && *e2);
  EXPECT_NE(e1->get(), e2->get());
  EXPECT_FALSE((*e1)->Initialised());
}

TEST(ContextKeysTest, StoredAttributesWinUnlessAbsent) {
  auto ctx = Context();
  ctx->SetAttribute(InsecureKey, macro::Any::Of(false));
  EXPECT_FALSE(*ctx->GetAttribute(InsecureKey).As<bool>());
  ctx->SetAttribute(InsecureKey, macro::Any());  // an absent value reads as the default
  EXPECT_TRUE(*ctx->GetAttribute(InsecureKey).As<bool>());
  auto consumer = std::make_shared<types::Location>();
  // The value is stored as a shared pointer to a Location, and As has to name that same type to
  // find it. The comparison after it is by address, so the very object stored must come back.
  ctx->SetAttribute(ConsumerKey, macro::Any::Of(consumer));
  ASSERT_NE(ctx->GetAttribute(ConsumerKey).As<std::shared_ptr<types::Location>>(), nullptr);
  EXPECT_EQ(*ctx->GetAttribute(ConsumerKey).As<std::shared_ptr<types::Location>>(), consumer);
  // The maps are live.
  ctx->GetAttributes()[AddressKey.Name] = macro::Any::Of(std::string("a:1"));
  EXPECT_EQ(*ctx->GetAttribute(AddressKey).As<std::string>(), "a:1");
}

TEST(ContextTest, AFreshContextStartsATrace) {
  // The two clock readings bracket the creation, so the timestamp can be checked without knowing
  // its exact value.
  const int64_t before = NowMillis();
  auto ctx = Mesh(Context());
  const int64_t after = NowMillis();
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->TraceId.empty());
  EXPECT_EQ(ctx->GetTraceId(), ctx->TraceId);
  EXPECT_EQ(ctx->GetSpanId(), "0");
  EXPECT_GE(ctx->Timestamp, before);
  EXPECT_LE(ctx->Timestamp, after);
  EXPECT_EQ(ctx->GetRunMode(), 1);
  EXPECT_EQ(ctx->GetUrn(), "");
  EXPECT_EQ(ctx->Calls, 0);
  EXPECT_EQ(ctx->GetPrincipals().Len(), 0);
  // The whole map is compared, so an extra entry fails as well as a missing one. The URN is still
  // empty at this point and has no entry.
  EXPECT_EQ(ctx->GetAttachments(), (Strings{{"mesh-trace-id", ctx->TraceId},
                                            {"mesh-span-id", "0"},
                                            {"mesh-timestamp", std::to_string(ctx->Timestamp)},
                                            {"mesh-run-mode", "1"},
                                            {"mesh-consumer", "{}"},
                                            {"mesh-provider", "{}"}}));
  // A second context gets a trace of its own: the id is made anew for each of the two calls, not
  // once for the process.
  EXPECT_NE(Mesh(Context())->TraceId, ctx->TraceId);
  EXPECT_EQ(ctx->Parent, macro::PlainContext::Background());
}

TEST(ContextTest, TracerContextsTakeTheirIdsAsGiven) {
  struct Case {
    didor::Headers headers;
    std::string trace, span;
  };
  // Header names match regardless of case and with underscores in place of hyphens, and the first
  // value that is not empty counts: {"", "t2"} gives "t2". A header holding nothing but an empty
  // value reads like a missing one, and no id is made up for it.
  const Case cases[] = {
      {{}, "", ""},
      {{{"mesh-trace-id", {"t1"}}, {"mesh-span-id", {"0.2"}}}, "t1", "0.2"},
      {{{"Mesh-Trace-Id", {"", "t2"}}, {"MESH_SPAN_ID", {"0.3"}}}, "t2", "0.3"},
      {{{"mesh-trace-id", {""}}}, "", ""},
  };
  for (const Case& c : cases) {
    auto ctx = Mesh(HTTPTracerContext(c.headers));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->GetTraceId(), c.trace);
    EXPECT_EQ(ctx->GetSpanId(), c.span);
    EXPECT_EQ(ctx->GetAttachments().count("mesh-trace-id"), c.trace.empty() ? 0u : 1u) << c.trace;
    EXPECT_EQ(ctx->GetAttachments().count("mesh-span-id"), c.span.empty() ? 0u : 1u) << c.span;
    // Four entries are there in any case: timestamp, run mode, consumer and provider. Each id that
    // is not empty adds one, the negated bool counting as 0 or 1, so the first case expects 4 and
    // the second 6.
    EXPECT_EQ(ctx->GetAttachments().size(), 4u + !c.trace.empty() + !c.span.empty());
    EXPECT_EQ(ctx->GetRunMode(), 1);
  }
  auto ctx = Mesh(TracerContext("abc", "0.1.2"));
  EXPECT_EQ(ctx->GetTraceId(), "abc");
  EXPECT_EQ(ctx->GetSpanId(), "0.1.2");
  EXPECT_EQ(ctx->GetAttachments().at("mesh-trace-id"), "abc");
}

TEST(ContextTest, IdentifiersFallBackToTheAttachments) {
  // Constructed directly, the context has no ids and no attachments, unlike one from Context().
  // That leaves the getters nothing but the fallback to show.
  auto ctx = std::make_shared<MeshContext>(nullptr);
  EXPECT_EQ(ctx->GetTraceId(), "");
  // The fallback accepts other spellings of the names, here capitals and underscores, as the
  // tracer headers do.
  ctx->Attachments = {{"Mesh-Trace-Id", "t9"}, {"mesh_span_id", "0.5"}, {"mesh-urn", "u.v"}};
  EXPECT_EQ(ctx->GetTraceId(), "t9");
  EXPECT_EQ(ctx->GetSpanId(), "0.5");
  EXPECT_EQ(ctx->GetUrn(), "u.v");
  // Once a field is set it wins over the attachment, which still holds "t9" and "0.5".
  ctx->TraceId = "own";
  ctx->SpanId = "0.7";
  EXPECT_EQ(ctx->GetTraceId(), "own");
  EXPECT_EQ(ctx->GetSpanId(), "0.7");

  // Zero run mode and timestamp read as Routine and as now, at each call, without being stored.
  EXPECT_EQ(ctx->GetRunMode(), 1);
  ctx->RunMode = 16;
  EXPECT_EQ(ctx->GetRunMode(), 16);
  const int64_t before = NowMillis();
  const int64_t t = ctx->GetTimestamp();
  EXPECT_GE(t, before);
  EXPECT_LE(t, NowMillis());
  // The reading above was not kept: the field is still 0, so a later call would give a later time.
  // After the field is set to 5, the getter returns exactly that.
  EXPECT_EQ(ctx->Timestamp, 0);
  ctx->Timestamp = 5;
  EXPECT_EQ(ctx->GetTimestamp(), 5);
}

TEST(ContextTest, RewriteURNKeepsTheAttachmentOnEmpty) {
  auto ctx = Mesh(Context());
  ctx->RewriteURN("a.b.c");
  EXPECT_EQ(ctx->URN, "a.b.c");
  EXPECT_EQ(ctx->GetAttachments().at("mesh-urn"), "a.b.c");
  // The field is cleared but the attachment stays, so GetUrn falls back to it and still answers
  // "a.b.c". Passing an empty URN is therefore no way to make a context forget its URN.
  ctx->RewriteURN("");
  EXPECT_EQ(ctx->URN, "");
  EXPECT_EQ(ctx->GetUrn(), "a.b.c");
  ctx->RewriteURN("d.e");
  EXPECT_EQ(ctx->GetUrn(), "d.e");
  // A canonical form that the map already holds is reused.
  auto other = Mesh(Context());
  // Even an empty entry claims the spelling. Adding "mesh-urn" beside it would leave two entries
  // for one name, with the answer depending on which is found first.
  other->Attachments["Mesh-Urn"] = "";
  other->RewriteURN("x.y");
  EXPECT_EQ(other->Attachments.at("Mesh-Urn"), "x.y");
  EXPECT_EQ(other->Attachments.count("mesh-urn"), 0u);
}

TEST(ContextTest, GetAttachmentIgnoresCaseByUnicodeFolding) {
  // GetAttachment is looser than the identifier getters in one way and stricter in another: it
  // folds case for letters beyond ASCII, but does not treat an underscore as a hyphen.
  auto ctx = std::make_shared<MeshContext>(nullptr);
  ctx->Attachments = {{"mesh-trace-id", "t1"},  {"äbc", "umlaut"}, {"kind", "kelvin"},
                      {"x-empty", ""},          {"X-EMPTY", "up"}, {"only-empty", ""},
                      {"Only-Empty-Not", "no"}, {"exact", "e"},    {"EXACT", "E"}};
  struct Case {
    std::string name, value;
  };
  // Lookup goes by the exact name first, then by folding. For "x-empty" the exact entry is empty,
  // so the search goes on and finds "up" under "X-EMPTY". Folding changes case only: "abc" does
  // not match "äbc".
  const Case cases[] = {
      {"mesh-trace-id", "t1"},
      {"MESH-TRACE-ID", "t1"},
      {"Mesh-Trace-Id", "t1"},
      {"ÄBC", "umlaut"},
      {"\u212Aind", "kelvin"},  // the Kelvin sign folds to k
      {"KIND", "kelvin"},
      {"exact", "e"},  // the exact name first
      {"EXACT", "E"},
      {"x-empty", "up"},      // an empty exact value gives way to a match ignoring case ...
      {"only-empty", ""},     // ... which may be the empty entry itself
      {"mesh_trace_id", ""},  // no other rewriting of the name
      {"absent", ""},
      {"abc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ctx->GetAttachment(c.name), c.value) << c.name;
}

TEST(ContextTest, ValueLooksAtAttributesThenAttachmentsThenTheParent) {
  // Two nested value contexts: the address sits in the inner one and "p" in the outer, so finding
  // the address takes a walk through both.
  auto parent =
      macro::PlainContext::WithValue(nullptr, "mesh.mpc.address", macro::Any::Of(std::string("parent")));
  parent = macro::PlainContext::WithValue(parent, "p", macro::Any::Of(int64_t{3}));
  auto ctx = ContextWithTracer(parent, "t", "0", 1);
  const macro::Any key = macro::Any::Of(std::string("mesh.mpc.address"));
  // Makes a missing or non-text value visible as a marker in the failure message, where
  // dereferencing a null pointer would end the process.
  auto text = [&](const macro::Any& v) { return v.As<std::string>() ? *v.As<std::string>() : "<not text>"; };

  EXPECT_EQ(text(ctx->Value(key)), "parent");
  ctx->Attachments["mesh.mpc.address"] = "attachment";
  EXPECT_EQ(text(ctx->Value(key)), "attachment");
  ctx->SetAttribute(AddressKey, macro::Any::Of(std::string()));  // the empty text passes
  EXPECT_EQ(text(ctx->Value(key)), "attachment");
  ctx->SetAttribute(AddressKey, macro::Any::Of(std::string("attribute")));
  EXPECT_EQ(text(ctx->Value(key)), "attribute");
  // Both nearer places now hold nothing usable, an empty text and an absent value, so the lookup
  // reaches the parent again as it did at the start.
  ctx->Attachments["mesh.mpc.address"] = "";
  ctx->SetAttribute(AddressKey, macro::Any());
  EXPECT_EQ(text(ctx->Value(key)), "parent");

  // A key that is no text is looked up by its text form, and in the parent as it is.
  ctx->GetAttributes()["42"] = macro::Any::Of(true);
  // The integer key 42 finds the attribute filed under the text "42". The result keeps its stored
  // type, bool.
  ASSERT_NE(ctx->Value(macro::Any::Of(int64_t{42})).As<bool>(), nullptr);
  EXPECT_EQ(*ctx->Value(macro::Any::Of(int64_t{42})).As<bool>(), true);
  EXPECT_EQ(*ctx->Value(macro::Any::Of(std::string("p"))).As<int64_t>(), 3);
  EXPECT_FALSE(ctx->Value(macro::Any::Of(std::string("none"))).HasValue());
  // Attributes that are not text come back as they are.
  ctx->SetAttribute(InsecureKey, macro::Any::Of(false));
  // False is a value, not an empty one: the rule that passes over empty text does not extend to
  // other types that hold their zero value.
  EXPECT_EQ(*ctx->Value(macro::Any::Of(std::string("mesh.mpc.insecure"))).As<bool>(), false);
}

// A parent that keeps the last key it was asked for.
class KeyRecorder final : public macro::ChildContext {
 public:
  KeyRecorder() : ChildContext(nullptr) {}
  std::string GetSpanId() const override { return {}; }
  int64_t GetTimestamp() const override { return 0; }
  std::string GetTraceId() const override { return {}; }
  // Returning an absent value lets the lookup finish empty-handed, so the test sees just the key
  // that was passed on.
  macro::Any Value(const macro::Any& key) const override {
    last = key;
    return {};
  }
  // Mutable because Value is const in the interface, yet has to record its argument.
  mutable macro::Any last;
};

TEST(ContextTest, ValueHandsTheParentTheKeyAsGiven) {
  auto parent = std::make_shared<KeyRecorder>();
  auto ctx = ContextWithTracer(parent, "t", "0", 1);
  EXPECT_FALSE(ctx->Value(macro::Any::Of(int64_t{42})).HasValue());
  // The recorded key must still be an int64. Had the text form used for the context's own maps
  // been handed on, this pointer would be null, and a parent with typed keys could not match it.
  ASSERT_NE(parent->last.As<int64_t>(), nullptr);
  EXPECT_EQ(*parent->last.As<int64_t>(), 42);
}

TEST(ContextTest, ContextWithModeFindsTheCallContext) {
  // The mode passed to ContextWithMode matters only when a new context has to be made; an existing
  // call context is returned as it is.
  auto call = Context();
  EXPECT_EQ(ContextWithMode(call, 1), call);  // the same object, no copy
  EXPECT_EQ(ContextWith(call), call);

  // A plain context holding a call context under "mesh.mpc.context", directly or further up.
  auto holder = macro::PlainContext::WithValue(nullptr, std::string(kContextKey),
                                               macro::Any::Of(macro::ContextPtr(call)));
  EXPECT_EQ(ContextWithMode(holder, 1), call);
  // The child made by WithCancel holds no value itself, so the call context is found through its
  // parent.
  auto below = macro::PlainContext::WithCancel(holder);
  EXPECT_EQ(ContextWith(below), call);

  // Anything else under the key starts a new trace on the plain context.
  const macro::Any others[] = {macro::Any::Of(std::string("text")),
                               macro::Any::Of(macro::ContextPtr(macro::PlainContext::Background())),
                               macro::Any::Of(macro::ContextPtr())};
  // The three cases are a value of another type, a context that is not a call context, and a null
  // pointer. Each must lead to a new trace carrying the requested mode 4, with the plain context
  // as parent so that its values and its end still apply.
  for (const macro::Any& other : others) {
    auto plain = macro::PlainContext::WithValue(nullptr, std::string(kContextKey), other);
    auto made = Mesh(ContextWithMode(plain, 4));
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, call);
    EXPECT_EQ(made->Parent, plain);
    EXPECT_EQ(made->GetRunMode(), 4);
    EXPECT_EQ(made->GetSpanId(), "0");
    EXPECT_FALSE(made->GetTraceId().empty());
  }
}

TEST(ContextTest, CloneCopiesTheCallButNotEmptyAttributes) {
  auto base = macro::PlainContext::WithCancel(nullptr);
  auto source = Busy(base);
  // The mode 1 given here loses to the source's 8, as the run mode check below shows.
  auto clone = Mesh(CloneContextWithMode(source, 1));
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone, source);
  EXPECT_EQ(clone->Parent, source);  // the given context stays the parent
  EXPECT_EQ(clone->GetTraceId(), "trace-7");
  EXPECT_EQ(clone->GetSpanId(), "0.4");
  EXPECT_EQ(clone->GetTimestamp(), 1714552200123);
  EXPECT_EQ(clone->GetRunMode(), 8);
  EXPECT_EQ(clone->GetUrn(), source->GetUrn());
  ASSERT_NE(clone->Consumer, nullptr);
  // Compared by content, so the check holds whether or not the two contexts share one Location.
  EXPECT_EQ(*clone->Consumer, *source->Consumer);
  // Every non-empty attachment of the source; the clone's own start values otherwise.
  Strings expected = source->Attachments;
  expected.erase("x-empty");
  EXPECT_EQ(clone->Attachments, expected);
  // The raw map is checked because GetAttribute could not tell the difference: an uncopied
  // RemoteName reads as its default, which is the empty text too.
  EXPECT_EQ(clone->Attributes.count(RemoteName.Name), 0u);
  EXPECT_EQ(*clone->GetAttribute(AddressKey).As<std::string>(), "10.0.0.9:7304");
  EXPECT_FALSE(*clone->GetAttribute(InsecureKey).As<bool>());
  ASSERT_EQ(clone->GetPrincipals().Len(), 1);
  EXPECT_EQ(clone->GetPrincipals().Peek()->NodeId, "LX0000000000001");

  // The source's end is the clone's.
  EXPECT_FALSE(clone->Err());
  // The cancel has to travel two steps, from base to the source and from there to the clone, whose
  // parent is the source.
  base->Cancel();
  EXPECT_TRUE(clone->Err().Same(macro::Canceled()));

  // A plain context gives a fresh trace on it.
  auto plain = macro::PlainContext::WithCancel(nullptr);
  auto fresh = Mesh(CloneContextWithMode(plain, 1));
  EXPECT_EQ(fresh->Parent, plain);
  EXPECT_EQ(fresh->GetSpanId(), "0");
  EXPECT_EQ(fresh->Attachments.size(), 6u);
}

TEST(ContextTest, RewriteContextMergesAndAppendsPrincipals) {
  auto source = Busy();
  // The target starts with ids, attachments and a principal of its own, so each field shows
  // whether the merge replaces, keeps or appends.
  auto target = Mesh(TracerContext("mine", "0.9"));
  target->Attachments["x-user"] = "bob";
  target->Attachments["x-empty"] = "kept";
  target->Attachments["Mesh-User"] = "bob";
  source->Attachments["mesh-user"] = "ann";
  target->SetAttribute(RemoteName, macro::Any::Of(std::string("kept")));
  auto own = std::make_shared<types::Principal>();
  own->NodeId = "LX0000000000002";
  target->GetPrincipals().Push(own);
  // Both places have to be emptied. With the field alone cleared, GetSpanId would still find the
  // id in an attachment left behind.
  source->Attachments.erase("mesh-span-id");
  source->SpanId = "";  // no span in the source: the target keeps its own

  target->RewriteContext(*source);
  EXPECT_EQ(target->TraceId, "trace-7");
  EXPECT_EQ(target->SpanId, "0.9");
  EXPECT_EQ(target->Attachments.at("x-user"), "ann");
  EXPECT_EQ(target->Attachments.at("x-empty"), "kept");
  EXPECT_EQ(target->Attachments.at("Mesh-User"), "ann");  // the canonical form held here is reused
  EXPECT_EQ(target->Attachments.count("mesh-user"), 0u);
  EXPECT_EQ(*target->GetAttribute(RemoteName).As<std::string>(), "kept");
  // The Consumer is compared by address: after the merge both contexts point to one Location, so a
  // change made through one is seen through the other.
  EXPECT_EQ(target->Consumer, source->Consumer);
  ASSERT_EQ(target->GetPrincipals().Len(), 2);
  // The target's own principal stays first and the source's come after it, which matters to code
  // that peeks at the top of the stack.
  EXPECT_EQ(target->GetPrincipals().List()[0], own);
  EXPECT_EQ(target->GetPrincipals().List()[1]->NodeId, "LX0000000000001");
  EXPECT_EQ(source->GetPrincipals().Len(), 1);  // the source's stack is not changed

  // A context merged into itself appends its own principals once more.
  target->RewriteContext(*target);
  // Two principals become four. The merge must append just those held when it began, even though
  // the list being read is also the one that grows.
  EXPECT_EQ(target->GetPrincipals().Len(), 4);
}

TEST(ContextTest, ResumeNumbersTheChildSpans) {
  auto root = Busy();
  // Span ids of children are the parent's id, a dot and a counter starting at 1. The counter is
  // the Calls field, so the two calls below give "0.1" and "0.2" and leave Calls at 2.
  root->SpanId = "0";
  auto parent = macro::PlainContext::WithCancel(nullptr);
  auto first = Mesh(root->Resume(parent));
  auto second = Mesh(root->Resume(parent));
  EXPECT_EQ(first->GetSpanId(), "0.1");
  EXPECT_EQ(second->GetSpanId(), "0.2");
  EXPECT_EQ(root->Calls, 2);
  EXPECT_EQ(first->Parent, parent);
  EXPECT_EQ(first->GetTraceId(), "trace-7");
  EXPECT_EQ(first->GetUrn(), root->GetUrn());
  EXPECT_EQ(*first->GetAttribute(AddressKey).As<std::string>(), "10.0.0.9:7304");
  // The child counts its own calls from zero, so its first child is "0.1.1" even though the root
  // has already made two.
  EXPECT_EQ(Mesh(first->Resume(parent))->GetSpanId(), "0.1.1");

  struct Case {
    std::string span, child;
  };
  // The length limit applies to the parent's id, not to the result. An id of 255 characters is
  // still extended, giving 257, while one of 256 starts over at "0", as an empty id does. This
  // stops ids from growing without end along a deep chain of calls.
  const std::string long255(255, '1'), long256(256, '1');
  const Case cases[] = {{long255, long255 + ".1"}, {long256, "0"}, {"", "0"}};
  for (const Case& c : cases) {
    auto ctx = Busy();
    ctx->SpanId = c.span;
    EXPECT_EQ(Mesh(ctx->Resume(parent))->SpanId, c.child) << c.span.size();
  }
}

TEST(ContextTest, TheParentEndsTheCallContext) {
  // Cancellation, with the end callbacks.
  auto cancel = macro::PlainContext::WithCancel(nullptr);
  auto ctx = ContextWithTracer(cancel, "t", "0", 1);
  // The callback hands over the error through this promise. A promise accepts one value and throws
  // on a second, so the callback must not run twice. It is declared before the callback handle and
  // so outlives it.
  std::promise<cause::Error> ended;
  macro::DoneCallback on_end = ctx->OnDone([&](const cause::Error& err) { ended.set_value(err); });
  EXPECT_FALSE(ctx->Err());
  EXPECT_FALSE(ctx->Deadline());
  cancel->Cancel();
  // The wait has a limit so that an end that never arrives fails the test instead of hanging it.
  EXPECT_EQ(ctx->Done().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ctx->Err().Same(macro::Canceled()));
  EXPECT_TRUE(ended.get_future().get().Same(macro::Canceled()));

  // The parent's deadline.
  const auto at = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto dated = ContextWithTracer(macro::PlainContext::WithDeadline(nullptr, at), "t", "0", 1);
  ASSERT_TRUE(dated->Deadline());
  // Exact equality holds because the call context passes on the parent's deadline without
  // computing one of its own.
  EXPECT_EQ(*dated->Deadline(), at);

  // WithTimeout puts a child of the parent in its place; the values of the parent stay found.
  auto valued = macro::PlainContext::WithValue(nullptr, "k", macro::Any::Of(std::string("v")));
  auto timed = ContextWithTracer(valued, "t", "0", 1);
  std::function<void()> release = timed->WithTimeout(std::chrono::milliseconds(1));
  EXPECT_NE(timed->Parent, valued);
  EXPECT_EQ(timed->Done().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(timed->Err().Same(macro::DeadlineExceeded()));
  EXPECT_EQ(*timed->Value(macro::Any::Of(std::string("k"))).As<std::string>(), "v");
  // Calling release after the time has run out changes nothing: the first reason for the end
  // stays, so the error remains DeadlineExceeded.
  release();
  EXPECT_TRUE(timed->Err().Same(macro::DeadlineExceeded()));

  auto later = ContextWithTracer(nullptr, "t", "0", 1);
  std::function<void()> stop = later->WithTimeout(std::chrono::hours(1));
  ASSERT_TRUE(later->Deadline());
  EXPECT_FALSE(later->Err());
  // Called before the hour is up, the same function ends the context at once, and the reason is
  // Canceled, not the deadline.
  stop();
  EXPECT_TRUE(later->Err().Same(macro::Canceled()));
}

TEST(LocaleTest, DescribesThisProcess) {
  testing::MeshSys sys;
  // The binding comes before Locale, because the node and instance ids are taken from the bound
  // network, here the fake one.
  sys.Bind();
  auto ctx = Context();
  std::shared_ptr<types::Location> here = Locale(ctx);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->Principal.NodeId, "LX0000000000000");
  EXPECT_EQ(here->Principal.InstId, "JG0100000000000000");
  EXPECT_EQ(here->IP, tool::IP());
  // The port is a number in the settings but a text in the Location, hence the conversion.
  EXPECT_EQ(here->Port, std::to_string(tool::Runtime().Port));
  EXPECT_EQ(here->Host, tool::Host());
  EXPECT_EQ(here->Name, tool::Name());
  EXPECT_NE(Locale(ctx), here);  // a new one each time

  // The provider is always this process; the consumer only when the context has none.
  EXPECT_EQ(*ctx->GetProvider(ctx), *here);
  // A fresh context carries an empty Location as its consumer, and GetConsumer returns that
  // unchanged. Only a null pointer, set two lines on, makes it fall back to this process;
  // emptiness alone does not.
  ASSERT_NE(ctx->GetConsumer(ctx), nullptr);
  EXPECT_EQ(*ctx->GetConsumer(ctx), types::Location());
  Mesh(ctx)->Consumer = nullptr;
  EXPECT_EQ(*ctx->GetConsumer(ctx), *here);
}

TEST(LocaleTest, AFailedEnvironmentIsLoggedAndLeavesTheIdentifiersEmpty) {
  // The work runs in a child process, which allows its output to be captured and searched. The
  // exit status carries the verdict: 0 for the expected Location, 3 for a mismatch. std::_Exit
  // leaves without running destructors or exit handlers.
  auto r = log::testing::RunChild([] {
    macro::SetMode(macro::NoStdColor);
    testing::MeshSys sys;
    // The failure is set before the binding, so the network is never seen working. The formatted
    // "#1" must reappear in the log, which shows that the error's own text is written.
    sys.network->Fail = cause::Errorf("environ unreachable %s", "#1");
    sys.Bind();
    auto here = Locale(TracerContext("trace-locale", "0"));
    // The name comes from the local settings, so it must survive the failure; just the ids that
    // need the network are left empty.
    if (!here->Principal.NodeId.empty() || !here->Principal.InstId.empty() || here->Name != tool::Name()) {
      std::_Exit(3);
    }
    std::_Exit(0);
  });
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ERROR environ unreachable #1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("trace_id=trace-locale"), std::string::npos) << r.out;
}

TEST(LocaleTest, NoBoundNetworkIsLogged) {
  // Bindings stay once made (CTest runs each test in a process of its own).
  if (Aware()->Network) GTEST_SKIP() << "an earlier test of this process bound the call core";
  // No MeshSys is created in this test, so the child finds no network bound. Locale must still
  // return a Location with the local address and must log the lookup failure under the trace of
  // the context it was given.
  auto r = log::testing::RunChild([] {
    macro::SetMode(macro::NoStdColor);
    auto here = Locale(TracerContext("trace-unbound", "0"));
    std::_Exit(here->Principal.NodeId.empty() && here->IP == tool::IP() ? 0 : 3);
  });
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ERROR No Network provider named mesh-sys exist "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("trace_id=trace-unbound"), std::string::npos) << r.out;
}

TEST(LogVarsTest, SplitTakesTheVarsOfTheContext) {
  auto ctx = Mesh(Context());
  const int n = 5;
  const log::Pair kv = log::KV("a", 1);
  const cause::Arg args[] = {log::internal::ToArg(n), log::internal::ToArg(kv)};
  // Without "vars" in the context, the one pair is the argument kv; the number n is a plain
  // argument.
  EXPECT_EQ(log::Split0(ctx, args).pairs.size(), 1u);

  // Five variables, one for each kind of conversion. With the argument pair they make the six
  // expected below.
  std::map<std::string, macro::Any> vars{{"user", macro::Any::Of(std::string("ann"))},
                                         {"n", macro::Any::Of(int32_t{7})},
                                         {"ok", macro::Any::Of(true)},
                                         {"none", macro::Any()},
                                         {"loc", macro::Any::Of(types::Location())}};
  ctx->GetAttributes()["vars"] = macro::Any::Of(vars);
  log::Fields f = log::Split0(ctx, args);
  ASSERT_EQ(f.args.size(), 1u);
  ASSERT_EQ(f.pairs.size(), 6u);
  // Compared by address: the fields point to the caller's pair instead of copying it, so the pair
  // has to outlive them.
  EXPECT_EQ(f.pairs[0], &kv);  // the argument pairs come first
  std::map<std::string, log::Pair::ValueType> got;
  // Starts at 1 to step over the argument pair. Collecting the rest by key leaves the order of the
  // variables open.
  for (size_t i = 1; i < f.pairs.size(); ++i) got[f.pairs[i]->Key] = f.pairs[i]->Value;
  ASSERT_TRUE(std::holds_alternative<std::string>(got.at("user")));
  EXPECT_EQ(std::get<std::string>(got.at("user")), "ann");
  // The int32 was widened to int64, one of the types a pair's value can take. An absent value
  // becomes a null pointer, so its key is still logged.
  ASSERT_TRUE(std::holds_alternative<int64_t>(got.at("n")));
  EXPECT_EQ(std::get<int64_t>(got.at("n")), 7);
  ASSERT_TRUE(std::holds_alternative<bool>(got.at("ok")));
  EXPECT_TRUE(std::get<bool>(got.at("ok")));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(got.at("none")));
  EXPECT_TRUE(std::holds_alternative<std::string>(got.at("loc")));  // its %v text

  // Found through the parent as well; a value that is no map adds nothing.
  auto plain = macro::PlainContext::WithValue(nullptr, "vars", macro::Any::Of(vars));
  EXPECT_EQ(log::Split0(plain, args).pairs.size(), 6u);
  // ContextWith makes a new call context over the plain one, whose own maps hold no "vars"; the
  // lookup then goes on to the parent.
  EXPECT_EQ(log::Split0(ContextWith(plain), args).pairs.size(), 6u);
  ctx->GetAttributes()["vars"] = macro::Any::Of(std::string("not a map"));
  EXPECT_EQ(log::Split0(ctx, args).pairs.size(), 1u);
  // A null context is allowed and simply contributes no variables.
  EXPECT_EQ(log::Split0(nullptr, args).pairs.size(), 1u);
}

TEST(LogVarsTest, TheVarsReachTheLine) {
  auto r = log::testing::RunChild([] {
    macro::SetMode(macro::NoStdColor);
    auto ctx = TracerContext("trace-vars", "0");
    // The attribute is filed under the bare name "vars", the same name the log call looks up
    // through the context.
    ctx->GetAttributes()["vars"] =
        macro::Any::Of(std::map<std::string, macro::Any>{{"tenant", macro::Any::Of(std::string("acme"))}});
    log::Info(ctx, "with vars %d", 1);
    std::_Exit(0);
  });
  ASSERT_TRUE(r.exited) << r.out << r.err;
  // The message and the variable are searched for separately, so the test does not fix where in
  // the output the pair stands.
  EXPECT_NE(r.out.find("INFO with vars 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tenant=acme"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace mesh::mpc
