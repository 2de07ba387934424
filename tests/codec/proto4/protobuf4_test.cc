/*
 * Sends values through one shared Protobuf4 codec and checks both the bytes and what comes back.
 * MixedParameters and TestReturns play the two envelopes: the codec reads them through their
 * getters, and their setters record what a decode delivers. The encoded bytes are also parsed with
 * the generated InBound and OutBound messages, so an error that encoder and decoder share would
 * still show. Later tests cover plain messages, raw bytes, values that are no messages and input
 * that cannot be parsed.
 */
#include "mesh/codec/proto4/protobuf4.h"

#include <gtest/gtest.h>

#include "proto4/protobuf4.pb.h"
#include "records.h"

namespace mesh::codec::proto4 {
namespace {

namespace pb = com::qo::mesh::client::codec::proto;
using namespace testing;  // NOLINT

using Attachments = std::shared_ptr<std::map<std::string, std::string>>;

// Arguments (message A, a text, message B); records what SetArguments received.
struct MixedParameters final : macro::Parameters {
  static constexpr std::string_view kTypeName = "proxy.MeshTestMixedParameters";
  Attachments attachments;
  std::shared_ptr<pb::Cause> A;
  std::string T;
  std::shared_ptr<pb::OutBound> B;
  // SetArguments writes only here and leaves A, T and B alone, so a test can tell decoded values
  // from those it put in.
  std::vector<Any> received;
  // Tells a SetAttachments call with a null map from no call at all, as attachments is null in
  // both cases.
  bool attachments_set = false;

  // The order fixes the keys on the wire: A is 0, T is 1, B is 2. In an envelope that is to be
  // filled, A and B are null, but the list still carries their types, and these are the types of
  // the messages handed to SetArguments.
  std::vector<Any> GetArguments(const macro::ContextPtr&) const override {
    return {Any::Of(A), Any::Of(T), Any::Of(B)};
  }
  Attachments GetAttachments(const macro::ContextPtr&) const override { return attachments; }
  // A fresh envelope that shares nothing with this one.
  std::shared_ptr<macro::Parameters> GetKind() const override { return std::make_shared<MixedParameters>(); }
  void SetArguments(const macro::ContextPtr&, const std::vector<Any>& args) override { received = args; }
  void SetAttachments(const macro::ContextPtr&, Attachments a) override {
    attachments = std::move(a);
    attachments_set = true;
  }
  // Refers to this object instead of a copy, so a decode through it writes here, and the object
  // must outlive the Any.
  Any Value() override { return Any::AddressOf(this); }
};

// Content prototypes as given; records the calls.
struct TestReturns final : macro::Returns {
  static constexpr std::string_view kTypeName = "proxy.MeshTestReturns";
  std::string code, message;
  std::shared_ptr<macro::Cause> cause;
  // Used in both directions: the values to encode, or, for a decode, null pointers that only tell
  // the wanted types.
  std::vector<Any> content;
  // The counters tell a setter that was skipped from one that was called with an empty or null
  // value.
  int content_calls = 0, cause_calls = 0;
  std::vector<Any> received;

  std::string GetCode() const override { return code; }
  std::string GetMessage() const override { return message; }
  std::shared_ptr<macro::Cause> GetCause(const macro::ContextPtr&) const override { return cause; }
  std::vector<Any> GetContent(const macro::ContextPtr&) const override { return content; }
  void SetCause(const macro::ContextPtr&, std::shared_ptr<macro::Cause> c) override {
    cause = std::move(c);
    ++cause_calls;
  }
  void SetCode(std::string c) override { code = std::move(c); }
  void SetContent(const macro::ContextPtr&, const std::vector<Any>& values) override {
    received = values;
    ++content_calls;
  }
  void SetMessage(std::string m) override { message = std::move(m); }
  Any Value() override { return Any::AddressOf(this); }
};

Protobuf4 codec;

// An error is recorded without stopping the test, and a null buffer turns into an empty string, so
// the result can be used in an expression right away.
std::string Encode(const Any& v) {
  auto [buf, err] = codec.Encode(v);
  EXPECT_FALSE(err) << err.Text();
  return buf ? buf->String() : "";
}

TEST(Protobuf4Test, ParametersCarryMessageArgumentsByPosition) {
  MixedParameters p;
  p.A = std::make_shared<pb::Cause>();
  p.A->set_name("a");
  p.T = "text";
  p.B = std::make_shared<pb::OutBound>();
  p.B->set_code("b");
  p.attachments = std::make_shared<std::map<std::string, std::string>>();
  (*p.attachments)["mesh-trace-id"] = "t";
  std::string bytes = Encode(p.Value());

  pb::InBound in;
  ASSERT_TRUE(in.ParseFromString(bytes));
  // The text at position 1 has no entry, for only messages are carried. The others keep their own
  // positions 0 and 2 and are not renumbered.
  EXPECT_EQ(in.arguments().size(), 2u);
  EXPECT_TRUE(in.arguments().contains(0));
  EXPECT_TRUE(in.arguments().contains(2));
  EXPECT_EQ(in.attachments().at("mesh-trace-id"), "t");

  MixedParameters back;
  auto [v, err] = codec.DecodeString(bytes, back.Value());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.As<std::shared_ptr<MixedParameters>>()->get(), &back);  // the envelope itself
  ASSERT_EQ(back.received.size(), 2u);                                // the messages alone, in argument order
  EXPECT_EQ((*back.received[0].As<std::shared_ptr<pb::Cause>>())->name(), "a");
  // Sent under key 2 but received at index 1, since the text between the messages leaves no slot.
  EXPECT_EQ((*back.received[1].As<std::shared_ptr<pb::OutBound>>())->code(), "b");
  ASSERT_TRUE(back.attachments);
  EXPECT_EQ(back.attachments->at("mesh-trace-id"), "t");

  // No attachments in the bytes: an absent map.
  MixedParameters none;
  MixedParameters got;
  ASSERT_FALSE(codec.DecodeString(Encode(none.Value()), got.Value()).err);
  // SetAttachments is called even when the bytes hold none, with a null map, so the flag is true
  // while the map is absent.
  EXPECT_TRUE(got.attachments_set);
  EXPECT_FALSE(got.attachments);
  ASSERT_EQ(got.received.size(), 2u);  // absent arguments read as empty messages
  EXPECT_EQ((*got.received[0].As<std::shared_ptr<pb::Cause>>())->name(), "");
}

TEST(Protobuf4Test, ReturnsCarryCodeMessageCauseAndFirstMessageContent) {
  TestReturns r;
  r.code = "E0000000500";
  r.message = "boom";
  r.cause = std::make_shared<macro::Cause>();
  r.cause->Name = "n";
  r.cause->Text = "t";
  r.cause->Buff = Bytes("stack");
  auto first = std::make_shared<pb::Cause>();
  first->set_text("content");
  // Both values are messages, but only the first is encoded; the empty second one must not replace
  // it.
  r.content = {Any::Of(first), Any::Of(std::make_shared<pb::Cause>())};
  std::string bytes = Encode(r.Value());
  pb::OutBound out;
  ASSERT_TRUE(out.ParseFromString(bytes));
  EXPECT_EQ(out.code(), "E0000000500");
  EXPECT_EQ(out.cause().buff(), "stack");
  // The content field holds a message already serialized to bytes, so reading it takes a second
  // parse.
  pb::Cause content;
  ASSERT_TRUE(content.ParseFromString(out.content()));
  EXPECT_EQ(content.text(), "content");

  // Two prototypes of one type both receive the same content.
  TestReturns back;
  // The string in the middle is no message and gets no value: three prototypes lead to two
  // received values.
  back.content = {Any::Of(std::shared_ptr<pb::Cause>()), Any::Of(std::string()),
                  Any::Of(std::shared_ptr<pb::Cause>())};
  ASSERT_FALSE(codec.DecodeString(bytes, back.Value()).err);
  EXPECT_EQ(back.code, "E0000000500");
  EXPECT_EQ(back.message, "boom");
  ASSERT_EQ(back.cause_calls, 1);
  EXPECT_EQ(back.cause->Buff, "stack");
  ASSERT_EQ(back.received.size(), 2u);
  EXPECT_EQ((*back.received[0].As<std::shared_ptr<pb::Cause>>())->text(), "content");
  EXPECT_EQ((*back.received[1].As<std::shared_ptr<pb::Cause>>())->text(), "content");
}

TEST(Protobuf4Test, ReturnsWithoutMessageContent) {
  TestReturns r;
  r.code = "E0000000000";
  // An envelope wrapped by address and a copy held in a shared_ptr must give the same bytes.
  EXPECT_EQ(Encode(r.Value()), Encode(Any::Of(std::make_shared<TestReturns>(r))));
  pb::OutBound out;
  ASSERT_TRUE(out.ParseFromString(Encode(r.Value())));
  EXPECT_TRUE(out.content().empty());
  // Content that is no message is left out without an error, just like no content.
  r.content = {Any::Of(std::string("not a message"))};
  ASSERT_TRUE(out.ParseFromString(Encode(r.Value())));
  EXPECT_TRUE(out.content().empty());

  // Only a code: empty message, no cause call, empty messages for every prototype.
  pb::OutBound only;
  only.set_code("E0000000000");
  TestReturns back;
  // The null prototype is enough for the decoder to build a message, though the bytes carry no
  // content: received[0] points to an empty one.
  back.content = {Any::Of(std::shared_ptr<pb::Cause>())};
  ASSERT_FALSE(codec.DecodeString(only.SerializeAsString(), back.Value()).err);
  EXPECT_EQ(back.code, "E0000000000");
  EXPECT_EQ(back.message, "");
  EXPECT_EQ(back.cause_calls, 0);
  ASSERT_EQ(back.content_calls, 1);
  ASSERT_EQ(back.received.size(), 1u);
  EXPECT_EQ((*back.received[0].As<std::shared_ptr<pb::Cause>>())->ByteSizeLong(), 0u);
  // No content prototypes: no SetContent call.
  TestReturns bare;
  ASSERT_FALSE(codec.DecodeString(only.SerializeAsString(), bare.Value()).err);
  EXPECT_EQ(bare.content_calls, 0);
}

TEST(Protobuf4Test, SingleMessagesRawBytesAndOtherValues) {
  pb::Cause c;
  c.set_name("x");
  // A message on its own is written as its plain serialization, with no envelope around it.
  EXPECT_EQ(Encode(Any::Of(c)), c.SerializeAsString());
  pb::Cause target;
  auto [v, err] = codec.DecodeString(c.SerializeAsString(), Any::Ref(&target));
  ASSERT_FALSE(err);
  EXPECT_EQ(target.name(), "x");
  EXPECT_EQ(v.Ptr(), &target);
  // With a reference to a null shared_ptr the decoder has to create the message and store it in
  // the holder.
  std::shared_ptr<pb::Cause> holder;
  ASSERT_FALSE(codec.DecodeString(c.SerializeAsString(), Any::Ref(&holder)).err);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->name(), "x");

  EXPECT_EQ(Encode(Any::Of(Bytes("\x01\x02"))), "\x01\x02");
  EXPECT_EQ(cause::Coder(codec.Encode(Any::Of(Principal{})).err), "E0000000616");
  Principal p;
  // These bytes are well formed: 0x0a opens field 1 as length-delimited, then come length 1 and
  // one character. The error is due to the target, which is no message.
  auto [pv, perr] = codec.DecodeString("\x0a\x01x", Any::Ref(&p));
  EXPECT_EQ(cause::Coder(perr), "E0000000616");
  EXPECT_EQ(codec.Att()->Name, "protobuf4");
}

TEST(Protobuf4Test, MalformedBytesFail) {
  // Each input ends too early: 0x0a 0x05 announces five bytes and none follow, three times 0xff is
  // a number whose last byte still says that more comes, and 0x12 0x03 announces three bytes where
  // one follows.
  for (std::string bad :
       {std::string("\x0a\x05", 2), std::string("\xff\xff\xff"), std::string("\x12\x03\x08", 3)}) {
    MixedParameters p;
    EXPECT_TRUE(codec.DecodeString(bad, p.Value()).err) << bad;
    // A failed parse must reach no setter, so the envelope stays as it was; the returns envelope
    // is checked in the same way through its code.
    EXPECT_FALSE(p.attachments_set);
    TestReturns r;
    EXPECT_TRUE(codec.DecodeString(bad, r.Value()).err);
    EXPECT_EQ(r.code, "");
    pb::Cause c;
    EXPECT_TRUE(codec.DecodeString(bad, Any::Ref(&c)).err);
  }
}

}  // namespace
}  // namespace mesh::codec::proto4
