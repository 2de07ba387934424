// Executions made from a URN alone, their inspector and the map-based envelopes.
#include "mesh/mpc/generic.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "mesh/macro/plain_context.h"
#include "testing.h"

namespace mesh::mpc::testing {
namespace {

using TextMap = std::map<std::string, std::string>;
using types::Capture;

// The test framework builds a new fixture object for each test, so ctx is set up anew and
// registration is requested again before each body runs.
class GenericTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }
  macro::ContextPtr ctx = macro::PlainContext::Background();
};

// The Reference of an execution's schema; a copy, since a schema may be made at each call.
types::Reference RecordOf(const Execution& execution) {
  // A null schema and a schema of another type both give null here, so the one check covers both.
  auto schema = std::dynamic_pointer_cast<const ReferenceSchema>(execution.Schema());
  EXPECT_NE(schema, nullptr);
  // EXPECT_NE records a failure but does not leave the function, so the null case needs its own
  // way out. The default Reference lets the caller's field checks go on without dereferencing
  // null.
  return schema ? *schema->Record() : types::Reference();
}

TEST_F(GenericTest, ReferenceOfTakesTheFlagCodesAndFields) {
  struct Case {
    std::string proto, codec;
    std::string want_proto, want_codec;
  };
  // The two codes are resolved independently. "07" is no protocol and becomes grpc while its codec
  // "00" is still json; "99" is no codec and becomes json while its protocol "01" is still grpc.
  const Case cases[] = {
      {"01", "05", "grpc", "protobuf4"}, {"07", "00", "grpc", "json"},   {"00", "01", "http", "protobuf"},
      {"03", "04", "tcp", "yaml"},       {"02", "03", "mqtt", "thrift"}, {"01", "99", "grpc", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto + "/" + c.codec);
    const std::string text = URNText("mesh.registry.put", c.proto, c.codec);
    GenericExecution execution(types::FromURN(ctx, text), {});
    const types::Reference ref = RecordOf(execution);
    // URN keeps the complete text, while Name holds just the dotted part that was passed to
    // URNText.
    EXPECT_EQ(ref.URN, text);
    EXPECT_EQ(ref.Namespace, "");
    EXPECT_EQ(ref.Name, "mesh.registry.put");
    EXPECT_EQ(ref.Version, "1.6.0");
    EXPECT_EQ(ref.Proto, c.want_proto);
    EXPECT_EQ(ref.Codec, c.want_codec);
    // The codes show up as names in Proto and Codec and are not repeated as a number: Flags is 0
    // even for the pair "01" and "05".
    EXPECT_EQ(ref.Flags, 0);
    EXPECT_EQ(ref.Timeout, 10000);
    EXPECT_EQ(ref.Retries, 5);
    EXPECT_EQ(ref.Node, "lx0000000000000");
    EXPECT_EQ(ref.Inst, "");
    EXPECT_EQ(ref.Zone, "01");
    EXPECT_EQ(ref.Cluster, "02");
    EXPECT_EQ(ref.Cell, "");
    EXPECT_EQ(ref.Group, "04");
    EXPECT_EQ(ref.Address, "10.1.2.3");
    // The schema's getters must agree with the fields of the record it wraps, so the values are
    // checked by both routes.
    EXPECT_EQ(execution.Schema()->GetURN(), text);
    EXPECT_EQ(execution.Schema()->GetTimeout(), 10000);
    EXPECT_EQ(execution.Schema()->GetRetries(), 5);
    ASSERT_NE(execution.Inspect(), nullptr);
    // The inspector goes by the full URN here, not by the shorter Name of the reference.
    EXPECT_EQ(execution.Inspect()->GetName(), text);
  }
}

TEST_F(GenericTest, GenericExecutionKeepsItsArgumentsAndAnEmptyOneIsNotInitialised) {
  // A default-constructed execution has neither inspector nor schema, so code that may receive one
  // has to ask Initialised() before it dereferences either.
  GenericExecution empty;
  EXPECT_FALSE(empty.Initialised());
  EXPECT_EQ(empty.Inspect(), nullptr);
  EXPECT_EQ(empty.Schema(), nullptr);

  ArgMap args{{"name", macro::Any::Of(std::string("x"))}};
  GenericExecution execution(types::FromURN(ctx, URNText("a.b")), args);
  EXPECT_TRUE(execution.Initialised());
  // ASSERT stops the test here, because at() on the next line would throw if the argument were
  // missing.
  ASSERT_EQ(execution.Args().size(), 1u);
  EXPECT_EQ(*execution.Args().at("name").As<std::string>(), "x");
  // The same arguments can be reached by a second route, the Args field of the inspector that the
  // execution hands out.
  auto inspector = std::dynamic_pointer_cast<const GenericInspector>(execution.Inspect());
  ASSERT_NE(inspector, nullptr);
  EXPECT_EQ(inspector->Args.size(), 1u);
  // The schema and the inspector are the execution's own, the same at every call.
  EXPECT_EQ(execution.Schema(), execution.Schema());
  EXPECT_EQ(execution.Inspect(), execution.Inspect());
}

// Every operation of the two URN-made inspectors names the one name and makes new records.
TEST_F(GenericTest, InspectorsNameEverythingByOneName) {
  const std::string text = URNText("mesh.registry.put");
  auto generic = std::make_shared<GenericInspector>(text, ArgMap{});
  auto inspect = std::make_shared<InspectExecution>(types::FromURN(ctx, text));
  struct Case {
    std::string label;
    std::shared_ptr<const macro::Inspector> inspector;
    std::string name;
  };
  // Both inspectors come from the same URN but differ in the name they use: GenericInspector has
  // the whole text, InspectExecution the part "mesh.registry.put".
  const Case cases[] = {{"generic", generic, text}, {"inspect", inspect, "mesh.registry.put"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const macro::Inspector& in = *c.inspector;
    EXPECT_EQ(in.GetName(), c.name);
    EXPECT_EQ(in.GetTName(), c.name);
    EXPECT_EQ(in.Signature(), c.name);
    EXPECT_EQ(in.String(), c.name);

    auto mpi = in.GetMPI();
    ASSERT_NE(mpi, nullptr);
    ASSERT_NE(mpi->Rtt(), nullptr);
    // The expected text is taken from a default Rtt with just the name set, so the test does not
    // fix the format of String(), and a field filled by mistake would show as a difference.
    macro::Rtt want_rtt;
    want_rtt.Name = c.name;
    EXPECT_EQ(mpi->Rtt()->Name, c.name);
    EXPECT_EQ(mpi->Rtt()->String(), want_rtt.String());
    EXPECT_EQ(mpi->Rtt()->Proto, "");
    EXPECT_EQ(mpi->Rtt()->Codec, "");
    EXPECT_EQ(mpi->Rtt()->Timeout, 0);
    EXPECT_NE(in.GetMPI()->Rtt(), mpi->Rtt()) << "a new annotation at each call";

    ASSERT_NE(in.GetMPS(), nullptr);
    EXPECT_EQ(in.GetMPS()->Stt()->Name, c.name);
    EXPECT_EQ(in.GetMPS()->Stt()->Version, "");
    ASSERT_NE(in.GetSPI(), nullptr);
    EXPECT_EQ(in.GetSPI()->Att()->Name, c.name);
    EXPECT_EQ(in.GetSPI()->Att()->Pattern, "");

    auto bindings = in.GetBinding();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0]->Btt()->Topic, c.name);
    EXPECT_EQ(bindings[0]->Btt()->Code, "");

    dsa::AnyKey kind = in.GetDeclaredKind();
    // The declared kind is a typed null: a pointer key with no address, which still equals a key
    // made for macro::Any. A null Pointer() therefore does not mean that the key has no type.
    EXPECT_TRUE(kind.IsPointer());
    EXPECT_EQ(kind.Pointer(), nullptr);
    EXPECT_EQ(kind, dsa::AnyKey::Of<macro::Any>(nullptr));

    // GetIntype and NewInbound must both give an empty GenericParameters, so one loop checks the
    // pair; the returns side below follows the same pattern.
    for (const auto& parameters : {in.GetIntype(), in.NewInbound()}) {
      auto p = std::dynamic_pointer_cast<GenericParameters>(parameters);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(p->Map.empty());
    }
    // Both results stay alive until the comparison is over, so the second cannot reuse the memory
    // of the first. Different addresses therefore prove two separate objects.
    EXPECT_NE(in.GetIntype(), in.GetIntype());
    for (const auto& returns : {in.GetRetype(), in.NewOutbound()}) {
      auto r = std::dynamic_pointer_cast<GenericReturns>(returns);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->Map.empty());
    }
    EXPECT_NE(in.GetRetype(), in.GetRetype());

    // Call ends without an error and with an absent value even though an argument is passed. A
    // caller can't read the missing error as a sign that a result was produced; the type of the
    // value tells.
    auto [value, err] = in.Call(ctx, macro::Any(), in, {macro::Any::Of(1)});
    EXPECT_FALSE(err);
    EXPECT_FALSE(value.type());
  }
}

// Unlike GenericExecution, which keeps one schema and one inspector, this class serves as its own
// inspector and builds its schema on request. Code that changes a schema obtained here does not
// change the next one.
TEST_F(GenericTest, InspectExecutionIsItsOwnInspectorWithAFreshSchema) {
  const std::string text = URNText("mesh.registry.put", "01", "05");
  auto inspect = std::make_shared<InspectExecution>(types::FromURN(ctx, text));
  // The pointer is cast to the Inspector base before comparing, because a base part may lie at
  // another address than the whole object.
  EXPECT_EQ(inspect->Inspect().get(), static_cast<const macro::Inspector*>(inspect.get()));
  auto first = inspect->Schema();
  auto second = inspect->Schema();
  EXPECT_NE(first, second) << "made at each call";
  const types::Reference ref = RecordOf(*inspect);
  GenericExecution generic(types::FromURN(ctx, text), {});
  // The reference of a GenericExecution made from the same URN is the yardstick: the two ways of
  // making an execution must describe the same target.
  const types::Reference want = RecordOf(generic);
  EXPECT_EQ(ref.URN, want.URN);
  EXPECT_EQ(ref.Name, want.Name);
  EXPECT_EQ(ref.Codec, "protobuf4");
  EXPECT_EQ(ref.Proto, want.Proto);
  EXPECT_EQ(ref.Timeout, 10000);
  EXPECT_EQ(ref.Retries, 5);
  EXPECT_EQ(ref.Address, want.Address);
}

TEST_F(GenericTest, ParametersGiveArgumentsAndTheirAttachments) {
  auto attachments = std::make_shared<TextMap>(TextMap{{"mesh-trace-id", "t1"}});
  GenericParameters p;
  // Attachments live in the same map as the arguments, under the reserved key "attachments".
  // GetArguments leaves that entry out, so three entries give two arguments.
  p.PutAll({{"attachments", macro::Any::Of(attachments)},
            {"a", macro::Any::Of(std::string("one"))},
            {"b", macro::Any::Of(int64_t{2})}});
  std::vector<macro::Any> args = p.GetArguments(ctx);
  ASSERT_EQ(args.size(), 2u);
  std::vector<std::string> types;
  for (const auto& a : args) types.push_back(a.type()->name);
  // Sorting makes the check independent of the order in which GetArguments returns the values.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"int64", "string"}));
  EXPECT_EQ(p.GetAttachments(ctx), attachments) << "the very map";

  // A plain list carries no keys, and SetArguments leaves the map as it was, still with three
  // entries. Arguments are put in by name through PutAll.
  p.SetArguments(ctx, {macro::Any::Of(std::string("ignored"))});
  EXPECT_EQ(p.Map.size(), 3u);
  EXPECT_EQ(p.GetArguments(ctx).size(), 2u);

  // PutAll overwrites; Get gives the value or the absent value.
  p.PutAll({{"a", macro::Any::Of(std::string("uno"))}});
  EXPECT_EQ(*p.Get("a").As<std::string>(), "uno");
  // A key that is not there gives a value without a type and does not throw, so the type has to be
  // checked before the result of As is dereferenced.
  EXPECT_FALSE(p.Get("missing").type());

  auto replaced = std::make_shared<TextMap>();
  p.SetAttachments(ctx, replaced);
  EXPECT_EQ(p.GetAttachments(ctx), replaced);
  // SetAttachments stores the shared pointer itself, so the entry is read back as AttachmentMap
  // and not as TextMap.
  ASSERT_NE(p.Get("attachments").As<AttachmentMap>(), nullptr);

  // GetKind gives an empty envelope of the same type; the three entries of p are not carried over.
  auto kind = std::dynamic_pointer_cast<GenericParameters>(p.GetKind());
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->Map.empty());
}

TEST_F(GenericTest, AttachmentsOfEveryForm) {
  using Make = std::function<macro::Any()>;
  struct Case {
    std::string label;
    // A function is used so that null can mean that the key is missing, which differs from a key
    // whose value is absent.
    Make value;  // null: no "attachments" entry
    bool present;
    TextMap want;
    std::string logged;  // a part of the error line written, empty: none
  };
  // Missing, absent and null entries count as no attachments and log no error. A decoded object is
  // converted through the JSON codec and works if its values are texts. The number 1.5 or a bare
  // text fails in that conversion, which gives null and an error line.
  const Case cases[] = {
      {"no entry", nullptr, false, {}, ""},
      {"absent value", [] { return macro::Any(); }, false, {}, ""},
      {"null map", [] { return macro::Any::Of(AttachmentMap()); }, false, {}, ""},
      {"text map by value",
       [] {
         return macro::Any::Of(TextMap{{"k", "v"}});
       },
       true,
       {{"k", "v"}},
       ""},
      {"decoded JSON object of texts",
       [] {
         return macro::Any::Of(
             ArgMap{{"k", macro::Any::Of(std::string("v"))}, {"x-id", macro::Any::Of(std::string("7"))}});
       },
       true,
       {{"k", "v"}, {"x-id", "7"}},
       ""},
      {"numbers",
       [] {
         return macro::Any::Of(ArgMap{{"k", macro::Any::Of(1.5)}});
       },
       false,
       {},
       "json: "},
      {"a text", [] { return macro::Any::Of(std::string("k=v")); }, false, {}, "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GenericParameters p;
    if (c.value) p.Map["attachments"] = c.value();
    // The capture has to exist before GetAttachments runs, or the error line would be written
    // before there is anything to catch it.
    Capture log;
    AttachmentMap got = p.GetAttachments(ctx);
    // Failure shows as a null pointer, not as an empty map, so callers must test the pointer
    // before reading.
    EXPECT_EQ(got != nullptr, c.present);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.HoldsAt("ERR", c.logged)) << log.Text();
    } else {
      EXPECT_FALSE(log.Holds(" ERR ")) << log.Text();
    }
  }
}

TEST_F(GenericTest, AttachmentsHeldByValueAreLive) {
  GenericParameters p;
  // Here the entry is the map itself rather than a shared pointer to it. If GetAttachments
  // returned a copy, the trace id written below would be lost to the envelope.
  p.Map["attachments"] = macro::Any::Of(TextMap{{"k", "v"}});
  AttachmentMap got = p.GetAttachments(ctx);
  ASSERT_NE(got, nullptr);
  (*got)["mesh-trace-id"] = "t";
  EXPECT_EQ(p.Get("attachments").As<TextMap>()->at("mesh-trace-id"), "t");
}

// A provider under "json" that is no codec stands for a process without the "json" codec.
class NoCodec final : public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    // The name has to be "json", the one it is registered under below, so that a lookup by that
    // name meets this provider.
    att->Name = "json";
    return att;
  }
};

TEST_F(GenericTest, WithoutTheJSONCodecAttachmentsAreNoneAndCausesSaySo) {
  auto gone = macro::Load<codec::Codec>().ReplaceForTest("json", std::make_shared<NoCodec>());
  // The name is taken, but its provider is not a codec, so the lookup gives null. The rest of the
  // test depends on this, hence ASSERT.
  ASSERT_EQ(CodecNamed("json"), nullptr);

  GenericParameters p;
  // This form is chosen because it needs conversion; a TextMap or an AttachmentMap would be
  // returned without the codec.
  p.Map["attachments"] = macro::Any::Of(ArgMap{{"k", macro::Any::Of(std::string("v"))}});
  Capture log;
  EXPECT_EQ(p.GetAttachments(ctx), nullptr);
  EXPECT_TRUE(log.HoldsAt("ERR", "Parse attachments without codec named json exist")) << log.Text();

  GenericReturns r;
  r.Map["cause"] = macro::Any::Of(ArgMap{{"name", macro::Any::Of(std::string("n"))}});
  // The two envelopes report the lack of a codec differently. Attachments become null with an
  // error line, while GetCause returns a record that describes the problem, so the receiver still
  // learns that there was a cause.
  auto cause = r.GetCause(ctx);
  ASSERT_NE(cause, nullptr);
  // rfind with position 0 tests for a prefix, which leaves the wording after the colon open.
  EXPECT_EQ(cause->Name.rfind("No codec named json exist :", 0), 0u) << cause->Name;
  EXPECT_EQ(cause->Text, cause->Name);
  // A record made up for the failure has just the message, in Name and in Text; there is no
  // position or buffer to give.
  EXPECT_EQ(cause->Pos, "");
  EXPECT_TRUE(cause->Buff.IsNull());

  // A text map and a cause record need no codec.
  auto held = std::make_shared<TextMap>();
  p.Map["attachments"] = macro::Any::Of(held);
  EXPECT_EQ(p.GetAttachments(ctx), held);
}

TEST_F(GenericTest, ReturnsCodeAndMessageInTheirTextForm) {
  struct Case {
    std::string label;
    std::function<macro::Any()> value;  // null: no entry
    std::string want;
  };
  // JSON numbers are decoded as doubles, so a code sent as 200 arrives as 200.0 and must read
  // "200", without a decimal part. A real fraction is kept, as in "1.5", and an absent value reads
  // as empty text.
  const Case cases[] = {
      {"decoded number", [] { return macro::Any::Of(200.0); }, "200"},
      {"integer", [] { return macro::Any::Of(int64_t{200}); }, "200"},
      {"text", [] { return macro::Any::Of(std::string("E0000000617")); }, "E0000000617"},
      {"boolean", [] { return macro::Any::Of(true); }, "true"},
      {"fraction", [] { return macro::Any::Of(1.5); }, "1.5"},
      {"absent value", [] { return macro::Any(); }, ""},
      {"no entry", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GenericReturns r;
    if (c.value) {
      r.Map["code"] = c.value();
      r.Map["message"] = c.value();
    }
    EXPECT_EQ(r.GetCode(), c.want);
    EXPECT_EQ(r.GetMessage(), c.want);
    // A returns envelope is a Codeable with the same code and message.
    const cause::Codeable& codeable = r;
    EXPECT_EQ(codeable.GetCode(), c.want);
  }
  GenericReturns r;
  r.SetCode("E0000000000");
  r.SetMessage("ok");
  // The setters store plain strings under the fixed keys "code" and "message", which are also the
  // keys the getters read.
  EXPECT_EQ(*r.Map.at("code").As<std::string>(), "E0000000000");
  EXPECT_EQ(*r.Map.at("message").As<std::string>(), "ok");
}

TEST_F(GenericTest, ContentIsEveryKeyThatHoldsContent) {
  GenericReturns r;
  r.SetCode("E0000000000");
  // The first value goes under "content" without a number and the following ones count from 1, so
  // three values fill "content", "content1" and "content2".
  r.SetContent(ctx, {macro::Any::Of(std::string("a")), macro::Any::Of(std::string("b")),
                     macro::Any::Of(std::string("c"))});
  EXPECT_EQ(*r.Map.at("content").As<std::string>(), "a");
  EXPECT_EQ(*r.Map.at("content1").As<std::string>(), "b");
  EXPECT_EQ(*r.Map.at("content2").As<std::string>(), "c");
  auto texts = [&] {
    std::vector<std::string> out;
    // The lambda dereferences As without a check, so it suits this test's text values alone.
    for (const auto& v : r.GetContent(ctx)) out.push_back(*v.As<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c"}));
  // The match looks for "content" anywhere in the key, so "mycontents" is picked up as a result
  // value too. Case matters, which leaves "Content" out, and "code" does not match either.
  r.Map["mycontents"] = macro::Any::Of(std::string("d"));
  r.Map["Content"] = macro::Any::Of(std::string("not matched: the match is exact"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c", "d"}));

  GenericReturns none;
  // An empty list writes no key at all, not even an empty "content", so the reader gets an empty
  // list back.
  none.SetContent(ctx, {});
  EXPECT_TRUE(none.Map.empty());
  EXPECT_TRUE(none.GetContent(ctx).empty());
}

TEST_F(GenericTest, CauseOfEveryForm) {
  auto record = std::make_shared<macro::Cause>();
  record->Name = "n";
  record->Text = "t";
  auto json = CodecNamed("json");
  ASSERT_NE(json, nullptr);
  // What the JSON codec gives for the text that is not an object, to compare with.
  macro::Cause probe;
  // The JSON text is quoted because GetCause brings the plain text oops into JSON form before
  // decoding it as a cause. Taking the error from the codec itself keeps its wording out of the
  // test.
  auto probe_err = json->DecodeString("\"oops\"", macro::Any::Ref(&probe)).err;
  ASSERT_TRUE(probe_err);

  struct Case {
    std::string label;
    std::function<macro::Any()> value;  // null: no entry
    bool present;
    std::string name, text;
  };
  // Missing, absent and null entries all mean no cause. A record is returned as it is and a
  // decoded object is rebuilt from its fields. A text can't be decoded, and the error then becomes
  // the name and text of the returned cause, so it is not mistaken for success.
  const Case cases[] = {
      {"no entry", nullptr, false, "", ""},
      {"absent value", [] { return macro::Any(); }, false, "", ""},
      {"null record", [] { return macro::Any::Of(std::shared_ptr<macro::Cause>()); }, false, "", ""},
      {"record", [&] { return macro::Any::Of(record); }, true, "n", "t"},
      {"decoded JSON object",
       [] {
         return macro::Any::Of(ArgMap{{"name", macro::Any::Of(std::string("NoService"))},
                                      {"text", macro::Any::Of(std::string("No service named x"))}});
       },
       true, "NoService", "No service named x"},
      {"text", [] { return macro::Any::Of(std::string("oops")); }, true, probe_err.Text(), probe_err.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GenericReturns r;
    if (c.value) r.Map["cause"] = c.value();
    auto got = r.GetCause(ctx);
    ASSERT_EQ(got != nullptr, c.present);
    // Nothing is left to compare when no cause was expected; the assertion above has already
    // confirmed that null is right.
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Text, c.text);
  }
  GenericReturns r;
  r.SetCause(ctx, record);
  EXPECT_EQ(r.GetCause(ctx), record) << "the very record";
}

TEST_F(GenericTest, EnvelopesTravelThroughJSON) {
  auto json = CodecNamed("json");
  ASSERT_NE(json, nullptr);

  GenericParameters sent;
  sent.SetAttachments(ctx, std::make_shared<TextMap>(TextMap{{"mesh-trace-id", "t1"}, {"k", "v"}}));
  sent.PutAll({{"name", macro::Any::Of(std::string("x"))}, {"count", macro::Any::Of(int64_t{3})}});
  auto [text, err] = json->EncodeString(sent.Value());
  ASSERT_FALSE(err) << err.Text();
  // The fixed text relies on sorted keys, both in the envelope and inside the attachments, so the
  // order of insertion does not show.
  EXPECT_EQ(text, R"({"attachments":{"k":"v","mesh-trace-id":"t1"},"count":3,"name":"x"})");

  GenericParameters got;
  // Value() serves in both directions: encoding reads the envelope's map through it, and decoding
  // fills the map of got through it.
  ASSERT_FALSE(json->DecodeString(text, got.Value()).err);
  // After decoding, the entry is no longer the shared map that was sent, so GetAttachments has to
  // rebuild a text map with the same content.
  AttachmentMap attachments = got.GetAttachments(ctx);
  ASSERT_NE(attachments, nullptr);
  EXPECT_EQ(*attachments, (TextMap{{"k", "v"}, {"mesh-trace-id", "t1"}}));
  EXPECT_EQ(*got.Get("name").As<std::string>(), "x");
  // JSON does not mark integers, so the int64 3 comes back as the double 3.0. Code that reads
  // decoded arguments has to ask for double.
  EXPECT_EQ(*got.Get("count").As<double>(), 3.0);
  EXPECT_EQ(got.GetArguments(ctx).size(), 2u);

  auto cause = std::make_shared<macro::Cause>();
  cause->Name = "n";
  cause->Text = "t";
  GenericReturns reply;
  reply.SetCode("E0000000617");
  reply.SetMessage("No service named x");
  reply.SetCause(ctx, cause);
  // The two values take the keys "content" and "content1", next to the code, message and cause in
  // the same map.
  reply.SetContent(ctx, {macro::Any::Of(std::string("a")), macro::Any::Of(int64_t{2})});
  auto [bytes, eerr] = json->Encode(reply.Value());
  ASSERT_FALSE(eerr) << eerr.Text();

  GenericReturns back;
  ASSERT_FALSE(json->Decode(bytes, back.Value()).err);
  EXPECT_EQ(back.GetCode(), "E0000000617");
  EXPECT_EQ(back.GetMessage(), "No service named x");
  // The record travels as an object with its fields, so what comes back is a new Cause with equal
  // name and text, not the pointer that was set.
  auto back_cause = back.GetCause(ctx);
  ASSERT_NE(back_cause, nullptr);
  EXPECT_EQ(back_cause->Name, "n");
  EXPECT_EQ(back_cause->Text, "t");
  std::vector<macro::Any> content = back.GetContent(ctx);
  // Code, message and cause share the map but are not content, so exactly the two values are
  // counted.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(*back.Map.at("content").As<std::string>(), "a");
  EXPECT_EQ(*back.Map.at("content1").As<double>(), 2.0);
}

// The binary codec has no form for values of any type, so a map of them does not encode: the
// failure is an error value, never a crash or a silent empty message.
TEST_F(GenericTest, ProtobufRefusesMapsOfAnyValues) {
  auto protobuf = CodecNamed("protobuf");
  ASSERT_NE(protobuf, nullptr);
  GenericParameters sent;
  sent.SetAttachments(ctx, std::make_shared<TextMap>(TextMap{{"k", "v"}}));
  sent.PutAll({{"name", macro::Any::Of(std::string("x"))}});
  // Even plain strings are refused here, because the envelope holds them as values of open type. A
  // generic envelope therefore can't be switched from JSON to this codec by name alone.
  auto [bytes, err] = protobuf->Encode(sent.Value());
  ASSERT_TRUE(err);
  // The code is read from the error itself, so a caller can put it into a reply without parsing
  // the message.
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_NE(err.Text().find("No codec for"), std::string::npos) << err.Text();

  GenericReturns back;
  // The reading direction is refused as well: the error is reported and the target ends up with no
  // content.
  auto decoded = protobuf->DecodeString(std::string("\x0a\x01x", 3), back.Value());
  EXPECT_TRUE(decoded.err);
  EXPECT_TRUE(back.GetContent(ctx).empty());
}

}  // namespace
}  // namespace mesh::mpc::testing
