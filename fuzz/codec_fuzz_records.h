// Records the codec fuzz targets decode into: every field kind the codecs know.
#pragma once

#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/macro/map_any.h"
#include "mesh/macro/method.h"
#include "mesh/macro/type.h"
#include "proto4/protobuf4.pb.h"

namespace mesh::codec::fuzz {

using macro::Any;
using macro::Field;

// Wide holds this record embedded, by pointer, as list elements and as map values, so a change
// here reaches four of its fields.
struct Leaf {
  static constexpr std::string_view kTypeName = "fuzz.Leaf";
  std::string A;
  int64_t B = 0;
  static constexpr auto kFields = std::make_tuple(Field<&Leaf::A>("A", "a", 0), Field<&Leaf::B>("B", "b", 5));
};

// Holds nanoseconds but reads and writes JSON as a bare count of milliseconds.
struct Millis {
  static constexpr std::string_view kTypeName = "fuzz.Millis";
  int64_t Nanos = 0;
  static constexpr auto kValue = &Millis::Nanos;
  // Integer division drops what is below a millisecond: 1500000 ns is written as 1 and reads back
  // as 1000000 ns.
  std::string MarshalJSON() const { return std::to_string(Nanos / 1000000); }
  cause::Error UnmarshalJSON(std::string_view raw) {
    // At most 18 digits fit an int64_t whatever they are, so the loop below cannot overflow.
    // Without the empty check, an empty text would read as zero.
    if (raw.size() > 18 || raw.empty()) return cause::Errorf("bad");
    int64_t v = 0;
    for (char c : raw) {
      // Digits only: a sign, a quote, a decimal point or null ends in the error.
      if (c < '0' || c > '9') return cause::Errorf("bad");
      v = v * 10 + (c - '0');
    }
    // The limit is 9223372036854 ms; one more would overflow the multiplication below.
    if (v > std::numeric_limits<int64_t>::max() / 1000000) return cause::Errorf("bad");
    // Assigned only after all checks, so a refused text leaves the old value in place.
    Nanos = v * 1000000;
    return {};
  }
};

// Every kind the binary codec writes.
struct Wide {
  static constexpr std::string_view kTypeName = "fuzz.Wide";
  bool Bool = false;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Str;
  macro::Bytes Raw;
  std::array<uint8_t, 4> Arr{};
  // Listed in kFields with a flag instead of a key and a number.
  Leaf Embedded;
  std::shared_ptr<Leaf> Ref;
  std::vector<std::string> Texts;
  std::vector<int64_t> Ints;
  // Elements are pointers, so an entry can be null as well as an empty record.
  std::vector<std::shared_ptr<Leaf>> Leaves;
  std::vector<macro::Bytes> Blobs;
  std::map<std::string, std::string> Dict;
  // JSON object keys are strings, so these integer keys need a conversion that those of Dict do
  // not.
  std::map<int64_t, std::shared_ptr<Leaf>> ByNumber;
  // Tells an absent list from an empty one, which Texts cannot.
  std::optional<std::vector<std::string>> Maybe;
  std::shared_ptr<std::map<std::string, std::string>> Attachments;
  std::optional<int64_t> Opt;
  Millis Wait;
  // C++ cannot list members by itself, so a member added above also needs an entry here.
  static constexpr auto kFields = std::make_tuple(
      Field<&Wide::Bool>("Bool", "bool", 1), Field<&Wide::I32>("I32", "i32", 2),
      Field<&Wide::I64>("I64", "i64", 3), Field<&Wide::U32>("U32", "u32", 4),
      Field<&Wide::U64>("U64", "u64", 5), Field<&Wide::F32>("F32", "f32", 6),
      Field<&Wide::F64>("F64", "f64", 7), Field<&Wide::Str>("Str", "str", 8),
      Field<&Wide::Raw>("Raw", "raw", 9), Field<&Wide::Arr>("Arr", "arr", 10),
      Field<&Wide::Embedded>("Embedded").Flags(macro::kEmbedded), Field<&Wide::Ref>("Ref", "ref", 12),
      Field<&Wide::Texts>("Texts", "texts", 13), Field<&Wide::Ints>("Ints", "ints", 14),
      Field<&Wide::Leaves>("Leaves", "leaves", 15), Field<&Wide::Blobs>("Blobs", "blobs", 16),
      Field<&Wide::Dict>("Dict", "dict", 17), Field<&Wide::ByNumber>("ByNumber", "by_number", 18),
      Field<&Wide::Maybe>("Maybe", "maybe", 19), Field<&Wide::Attachments>("Attachments", "attachments", -1),
      Field<&Wide::Opt>("Opt", "opt", 2), Field<&Wide::Wait>("Wait", "wait", 20));
};

// A record that contains itself.
struct Node {
  static constexpr std::string_view kTypeName = "fuzz.Node";
  std::string Name;
  // A pointer because a struct cannot contain itself by value; null ends the chain.
  std::shared_ptr<Node> Next;
  // A vector may be declared while Node is still incomplete, so children can be held by value.
  std::vector<Node> Kids;
  static constexpr auto kFields =
      std::make_tuple(Field<&Node::Name>("Name", "name", 1), Field<&Node::Next>("Next", "next", 2),
                      Field<&Node::Kids>("Kids", "kids", 3));
};

// Any-values, which only the text codecs write.
struct Loose {
  static constexpr std::string_view kTypeName = "fuzz.Loose";
  Any Content;
  std::map<std::string, Any> Factor;
  macro::MapAny Args;
  std::vector<Any> List;
  static constexpr auto kFields = std::make_tuple(
      Field<&Loose::Content>("Content", "content", 1), Field<&Loose::Factor>("Factor", "factor", 2),
      Field<&Loose::Args>("Args", "args", 3), Field<&Loose::List>("List", "list", 4));
};

namespace pb = com::qo::mesh::client::codec::proto;

// Envelopes with message arguments and content, as the call envelope codec reads them.
struct FuzzParameters final : macro::Parameters {
  static constexpr std::string_view kTypeName = "fuzz.Parameters";
  std::shared_ptr<std::map<std::string, std::string>> Attachments;
  // Null until set. The protobuf4 target encodes this envelope even after a failed decode, so null
  // messages reach the encoder.
  std::shared_ptr<pb::Cause> A;
  std::string T;
  std::shared_ptr<pb::OutBound> B;
  std::vector<Any> GetArguments(const macro::ContextPtr&) const override {
    // Always three entries in this order; a null A or B still takes its place.
    return {Any::Of(A), Any::Of(T), Any::Of(B)};
  }
  std::shared_ptr<std::map<std::string, std::string>> GetAttachments(
      const macro::ContextPtr&) const override {
    return Attachments;
  }
  std::shared_ptr<macro::Parameters> GetKind() const override { return std::make_shared<FuzzParameters>(); }
  // Matches by type, not position: a Cause goes to A and an OutBound to B wherever they stand, and
  // the last of a type wins. Other values, strings included, are passed over, and a type that is
  // missing leaves its member as it was.
  void SetArguments(const macro::ContextPtr&, const std::vector<Any>& args) override {
    for (const Any& a : args) {
      if (auto* m = a.As<std::shared_ptr<pb::Cause>>()) A = *m;
      if (auto* m = a.As<std::shared_ptr<pb::OutBound>>()) B = *m;
    }
  }
  void SetAttachments(const macro::ContextPtr&,
                      std::shared_ptr<std::map<std::string, std::string>> a) override {
    Attachments = std::move(a);
  }
  // Hands out the object's own address, so the Any must not be used once the object is gone.
  Any Value() override { return Any::AddressOf(this); }
};

// The answering side of FuzzParameters: one message as content, beside a code, a text and a cause.
struct FuzzReturns final : macro::Returns {
  static constexpr std::string_view kTypeName = "fuzz.Returns";
  std::string Code, Message;
  std::shared_ptr<macro::Cause> Cause;
  std::shared_ptr<pb::InBound> Content;
  std::string GetCode() const override { return Code; }
  std::string GetMessage() const override { return Message; }
  std::shared_ptr<macro::Cause> GetCause(const macro::ContextPtr&) const override { return Cause; }
  std::vector<Any> GetContent(const macro::ContextPtr&) const override {
    // The same message twice, giving a content list of two entries that share one InBound.
    return {Any::Of(Content), Any::Of(Content)};
  }
  void SetCause(const macro::ContextPtr&, std::shared_ptr<macro::Cause> c) override { Cause = std::move(c); }
  void SetCode(std::string c) override { Code = std::move(c); }
  // Takes the first value only, which is enough to restore what GetContent returns. An empty list
  // or a first value of another type keeps the old Content.
  void SetContent(const macro::ContextPtr&, const std::vector<Any>& values) override {
    // The empty check must come first, since indexing an empty vector is undefined.
    if (!values.empty() && values[0].As<std::shared_ptr<pb::InBound>>())
      Content = *values[0].As<std::shared_ptr<pb::InBound>>();
  }
  void SetMessage(std::string m) override { Message = std::move(m); }
  Any Value() override { return Any::AddressOf(this); }
};

}  // namespace mesh::codec::fuzz
