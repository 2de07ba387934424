// Records the codec tests share: an embedded record, records with lists, maps and bytes, a type
// with its own JSON form, and a parameters and a returns envelope in the form the client proxies
// declare them.
#pragma once

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/macro/any.h"
#include "mesh/macro/method.h"
#include "mesh/macro/type.h"

namespace mesh::codec::testing {

using macro::Any;
using macro::Bytes;
using macro::Field;
using macro::kEmbedded;
using macro::kOmitEmpty;

// Each Field gives the member's name, which TOML writes, then the lower-case name used by JSON,
// YAML and XML, then a position for the binary codec.
struct Principal {
  static constexpr std::string_view kTypeName = "types.Principal";
  std::string NodeId;
  std::string InstId;
  static constexpr auto kFields = std::make_tuple(Field<&Principal::NodeId>("NodeId", "node_id", 0),
                                                  Field<&Principal::InstId>("InstId", "inst_id", 5));
};

// Principal is embedded: inline in JSON and XML, nested under "principal" in YAML, a nested record
// at position 0 in the binary codec.
struct Location {
  static constexpr std::string_view kTypeName = "types.Location";
  // The type is qualified because the member has the same name: unqualified, the name would change
  // its meaning inside the struct, which C++ does not allow.
  testing::Principal Principal;
  std::string IP;
  std::string Port;
  std::string Host;
  std::string Name;
  // The embedded record is given neither a second name nor a position. The fields of Location
  // itself start at 10, above the 0 and 5 used inside Principal.
  static constexpr auto kFields =
      std::make_tuple(Field<&Location::Principal>("Principal").Flags(kEmbedded),
                      Field<&Location::IP>("IP", "ip", 10), Field<&Location::Port>("Port", "port", 15),
                      Field<&Location::Host>("Host", "host", 20), Field<&Location::Name>("Name", "name", 25));
};

// Both fields are left out of JSON when empty.
struct Versions {
  static constexpr std::string_view kTypeName = "types.Versions";
  std::string Version;
  // Optional, so that no map and an empty map are two different values.
  std::optional<std::map<std::string, std::string>> Infos;
  static constexpr auto kFields =
      std::make_tuple(Field<&Versions::Version>("Version", "version", 0).Flags(kOmitEmpty),
                      Field<&Versions::Infos>("Infos", "infos", 5).Flags(kOmitEmpty));
};

// A span of time whose JSON form is whole milliseconds; other codecs write its nanoseconds.
struct Duration {
  static constexpr std::string_view kTypeName = "types.Duration";
  int64_t Nanos = 0;
  // Makes the type stand for this one number instead of a record with fields. A codec that does
  // not use the JSON methods reads and writes Nanos directly: the YAML test gets its 7 back.
  static constexpr auto kValue = &Duration::Nanos;
  // The division cuts towards zero, so anything below a millisecond is lost in JSON: 1500000 is
  // written as 1 and 999999 as 0.
  std::string MarshalJSON() const { return std::to_string(Nanos / 1000000); }
  // Takes the raw JSON text and turns milliseconds into nanoseconds: 12 gives 12000000. Nanos
  // changes only on success, so a failed read keeps the old value.
  cause::Error UnmarshalJSON(std::string_view raw) {
    int64_t ms = 0;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), ms);
    // Checking the error code alone is not enough: for "12ms" from_chars reports success and stops
    // at the m. The end pointer must reach the end of the text, which also refuses 1.5 and an
    // empty remainder of any other kind. A leading space, a plus sign or a quote already fails in
    // from_chars.
    if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) {
      return cause::Errorf("strconv.ParseInt: parsing %q: invalid syntax", raw);
    }
    Nanos = ms * 1000000;
    return {};
  }
};

// The result type of MeshKVGetReturns, which holds it by shared_ptr, so a missing result is a null
// pointer.
struct Entity {
  static constexpr std::string_view kTypeName = "types.Entity";
  std::string Codec;
  std::string Schema;
  Bytes Buffer;
  static constexpr auto kFields = std::make_tuple(Field<&Entity::Codec>("Codec", "codec", 0),
                                                  Field<&Entity::Schema>("Schema", "schema", 5),
                                                  Field<&Entity::Buffer>("Buffer", "buffer", 10));
};

// Lists, maps, bytes, references and any-values.
struct Bag {
  static constexpr std::string_view kTypeName = "types.Bag";
  std::vector<std::string> Names;
  std::vector<int64_t> Nums;
  std::map<std::string, int64_t> Counts;
  Bytes Data;
  // An absent list differs from an empty one here, unlike Names, which can only be empty.
  std::optional<std::vector<std::string>> Maybe;
  std::shared_ptr<Principal> Owner;
  std::vector<std::shared_ptr<Principal>> Owners;
  // Has no declared type, so a decode picks one from the document: a YAML string comes back as
  // std::string, the TOML number 5 as int64_t.
  Any Content;
  Duration Wait;
  bool Flag = false;
  double Ratio = 0;
  // The order of the list and the order of the positions differ on purpose of use: Names stands
  // first but has position 3, while Nums has 1 and Counts 2. Going by list order or by position
  // therefore gives two different layouts.
  static constexpr auto kFields =
      std::make_tuple(Field<&Bag::Names>("Names", "names", 3), Field<&Bag::Nums>("Nums", "nums", 1),
                      Field<&Bag::Counts>("Counts", "counts", 2), Field<&Bag::Data>("Data", "data", 4),
                      Field<&Bag::Maybe>("Maybe", "maybe", 5), Field<&Bag::Owner>("Owner", "owner", 6),
                      Field<&Bag::Owners>("Owners", "owners", 7),
                      Field<&Bag::Content>("Content", "content", 8), Field<&Bag::Wait>("Wait", "wait", 9),
                      Field<&Bag::Flag>("Flag", "flag", 10), Field<&Bag::Ratio>("Ratio", "ratio", 11));
};

// The parameters envelope of an operation `Get(ctx, key string)`: Attachments at -1, the argument
// at 0.
struct MeshKVGetParameters final : macro::Parameters {
  static constexpr std::string_view kTypeName = "proxy.MeshKVGetParameters";
  // Null when there are no attachments. Its position -1 puts it ahead of the arguments, which
  // count from 0.
  std::shared_ptr<std::map<std::string, std::string>> Attachments;
  std::string Key;
  static constexpr auto kFields =
      std::make_tuple(Field<&MeshKVGetParameters::Attachments>("Attachments", "attachments", -1),
                      Field<&MeshKVGetParameters::Key>("Key", "key", 0));

  // The index in this list is the argument's position, so Key at index 0 matches the 0 in kFields
  // and the element that SetArguments reads.
  std::vector<Any> GetArguments(const macro::ContextPtr&) const override { return {Any::Of(Key)}; }
  std::shared_ptr<std::map<std::string, std::string>> GetAttachments(
      const macro::ContextPtr&) const override {
    return Attachments;
  }
  std::shared_ptr<macro::Parameters> GetKind() const override {
    return std::make_shared<MeshKVGetParameters>();
  }
  void SetArguments(const macro::ContextPtr&, const std::vector<Any>& args) override {
    // Key changes only if the first value can be read as a string. An empty list or another type
    // leaves it as it was, and further values are ignored.
    if (!args.empty() && args[0].As<std::string>()) Key = *args[0].As<std::string>();
  }
  void SetAttachments(const macro::ContextPtr&,
                      std::shared_ptr<std::map<std::string, std::string>> a) override {
    Attachments = std::move(a);
  }
  // Wraps the address, so a decoder given this value fills this very object, which must outlive
  // the Any.
  Any Value() override { return Any::AddressOf(this); }
};

// The returns envelope of an operation with a result: Code 0, Message 5, Cause 10, Content 15.
template <class C>
struct ReturnsOf final : macro::Returns {
  // The same for each C. XML takes its root element from the part after the dot.
  static constexpr std::string_view kTypeName = "proxy.MeshKVGetReturns";
  std::string Code;
  std::string Message;
  // Null when there is no cause; TOML then leaves out the whole table.
  std::shared_ptr<macro::Cause> Cause;
  // The braces give a plain number or pointer type a zero or null start instead of an undefined
  // value.
  C Content{};
  static constexpr auto kFields =
      std::make_tuple(Field<&ReturnsOf::Code>("Code", "code", 0).Comment("Result code"),
                      Field<&ReturnsOf::Message>("Message", "message", 5).Comment("Result message"),
                      Field<&ReturnsOf::Cause>("Cause", "cause", 10).Comment("Service cause stacktrace"),
                      Field<&ReturnsOf::Content>("Content", "content", 15));

  std::string GetCode() const override { return Code; }
  std::string GetMessage() const override { return Message; }
  std::shared_ptr<macro::Cause> GetCause(const macro::ContextPtr&) const override { return Cause; }
  // Content is wrapped even when it is a null pointer, so the list has one element in either case.
  std::vector<Any> GetContent(const macro::ContextPtr&) const override { return {Any::Of(Content)}; }
  void SetCause(const macro::ContextPtr&, std::shared_ptr<macro::Cause> c) override { Cause = std::move(c); }
  void SetCode(std::string c) override { Code = std::move(c); }
  void SetContent(const macro::ContextPtr&, const std::vector<Any>& values) override {
    // As gives null when the value cannot be read as C; the old Content then stays, as it does for
    // an empty list.
    if (!values.empty() && values[0].As<C>()) Content = *values[0].As<C>();
  }
  void SetMessage(std::string m) override { Message = std::move(m); }
  Any Value() override { return Any::AddressOf(this); }
};

using MeshKVGetReturns = ReturnsOf<std::shared_ptr<Entity>>;

}  // namespace mesh::codec::testing
