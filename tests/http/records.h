// Records the binding tests fill.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/http/multipart.h"
#include "mesh/http/request.h"
#include "mesh/macro/type.h"
#include "mesh/types/time.h"

namespace mesh::http::testing {

using macro::Field;

// A request as the server hands it to a binding.
inline Request With(std::string method, std::string content_type, std::string body, std::string query = {}) {
  Request r;
  r.method = std::move(method);
  // An empty content type leaves the header out altogether, so a test can present a request
  // without Content-Type rather than one with a blank value.
  if (!content_type.empty()) r.headers.set(boost::beast::http::field::content_type, content_type);
  r.body = Body::Of(std::move(body));
  r.query = std::move(query);
  return r;
}

// Sample reaches this record through a pointer, which makes it the case of a nested record that
// may be absent.
struct Inner {
  static constexpr std::string_view kTypeName = "testing.Inner";
  std::string Note;
  int32_t Level = 0;
  // The initializer of a static member sees only the names declared above it, so kFields has to
  // stand below the members whose addresses it takes.
  static constexpr auto kFields =
      std::make_tuple(Field<&Inner::Note>("Note", "note"), Field<&Inner::Level>("Level", "level"));
};

// Sample holds this one by value and flags it kEmbedded, unlike Inner, which is an ordinary named
// field there.
struct Base {
  static constexpr std::string_view kTypeName = "testing.Base";
  std::string Zone;
  static constexpr auto kFields = std::make_tuple(Field<&Base::Zone>("Zone", "zone"));
};

// Every kind of field the bindings convert into.
struct Sample {
  static constexpr std::string_view kTypeName = "testing.Sample";
  // The member bears the name of its type and hides it inside Sample, hence the qualified
  // testing::Base.
  testing::Base Base;
  std::string Name;
  int64_t Count = 0;
  // The narrow integers have tight ranges: Small ends at 127 and Port at 65535, so 128 or 65536
  // parses as a number yet does not fit the field.
  int8_t Small = 0;
  uint16_t Port = 0;
  double Ratio = 0;
  float Weight = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::vector<int32_t> Numbers;
  std::map<std::string, std::string> Attachments;
  // Null until something allocates an Inner, just as Maybe below is empty until set; a test can
  // thus tell an absent value from a zero one.
  std::shared_ptr<Inner> Detail;
  std::optional<int32_t> Maybe;
  // A duration without an initializer would hold an indeterminate count, so the zero is spelled
  // out; the braces after Triple do the same for its bytes.
  std::chrono::nanoseconds Wait{0};
  types::Time When;
  // The length is part of the type: there is room for exactly three elements, where Tags and
  // Numbers can grow.
  std::array<uint8_t, 3> Triple{};
  std::string Skipped;
  std::string Fallback;
  std::string Keyed;
  types::Time Stamp;
  // Each member needs its own entry here, as the tuple is what names them as fields. The second
  // argument and the form tag are separate names: Keyed is "keyed" in the one and "k" in the
  // other, with a default of 7, while Fallback's tag gives no name before its comma and has an
  // empty default.
  static constexpr auto kFields = std::make_tuple(
      Field<&Sample::Base>("Base").Flags(macro::kEmbedded), Field<&Sample::Name>("Name", "name"),
      Field<&Sample::Count>("Count", "count"), Field<&Sample::Small>("Small", "small"),
      Field<&Sample::Port>("Port", "port"), Field<&Sample::Ratio>("Ratio", "ratio"),
      Field<&Sample::Weight>("Weight", "weight"), Field<&Sample::On>("On", "on"),
      Field<&Sample::Tags>("Tags", "tags"), Field<&Sample::Numbers>("Numbers", "numbers"),
      Field<&Sample::Attachments>("Attachments", "attachments"), Field<&Sample::Detail>("Detail", "detail"),
      Field<&Sample::Maybe>("Maybe", "maybe"), Field<&Sample::Wait>("Wait", "wait"),
      Field<&Sample::When>("When", "when"), Field<&Sample::Triple>("Triple", "triple"),
      Field<&Sample::Skipped>("Skipped", "skipped").Tag(R"(form:"-")"),
      Field<&Sample::Fallback>("Fallback", "fallback").Tag(R"(form:",default=")"),
      Field<&Sample::Keyed>("Keyed", "keyed").Tag(R"(form:"k,default=7")"),
      Field<&Sample::Stamp>("Stamp", "stamp").Tag(R"(form:"stamp" time_format:"unix")"));
};

// A record that refers to itself: form mapping must end.
struct Node {
  static constexpr std::string_view kTypeName = "testing.Node";
  std::string Name;
  // Both links start null, so a fresh Node is finite. Two links rather than one make eager
  // expansion costly as well as endless: allocating both at each level would give 1024 nodes at
  // the tenth level below the root.
  std::shared_ptr<Node> Next;
  std::shared_ptr<Node> Other;
  static constexpr auto kFields =
      std::make_tuple(Field<&Node::Name>("Name", "name"), Field<&Node::Next>("Next", "next"),
                      Field<&Node::Other>("Other", "other"));
};

// F, Ref and All carry the same form name "f", so one name in a request feeds a file by value, by
// pointer and as a list. Title and Wrong have neither a tag nor a second name, only the member's
// own.
struct Upload {
  static constexpr std::string_view kTypeName = "testing.Upload";
  std::string Title;
  FileHeader F;
  std::shared_ptr<FileHeader> Ref;
  std::vector<FileHeader> All;
  // A plain string, not one of the file types above.
  std::string Wrong;
  static constexpr auto kFields =
      std::make_tuple(Field<&Upload::Title>("Title"), Field<&Upload::F>("F").Tag(R"(form:"f")"),
                      Field<&Upload::Ref>("Ref").Tag(R"(form:"f")"),
                      Field<&Upload::All>("All").Tag(R"(form:"f")"), Field<&Upload::Wrong>("Wrong"));
};

// Points in time in the layouts callers write, in named zones.
struct Times {
  static constexpr std::string_view kTypeName = "testing.Times";
  // The layouts are written as the reference moment, 2 January 2006 at 15:04:05, so 01 marks the
  // month and 02 the day. In Yday's layout 002 is the day of the year, which for that date is also
  // 2.
  types::Time Plain, Berlin, Ansic, Rfc1123, Nano, Kitchen, Nowhere, Yday;
  // The zone comes from a different place in different fields: time_utc, given as "true" or "1", a
  // time_location, or the text itself, as with Nano's offset. Europe/Nowhere is no zone of the
  // time zone database, so that field has a valid layout but an unknown location.
  static constexpr auto kFields = std::make_tuple(
      Field<&Times::Plain>("Plain").Tag(R"(time_format:"2006-01-02 15:04:05" time_utc:"true")"),
      Field<&Times::Berlin>("Berlin").Tag(R"(time_format:"2006-01-02 15:04" time_location:"Europe/Berlin")"),
      Field<&Times::Ansic>("Ansic").Tag(R"(time_format:"Mon Jan _2 15:04:05 2006" time_location:"UTC")"),
      Field<&Times::Rfc1123>("Rfc1123").Tag(
          R"(time_format:"Mon, 02 Jan 2006 15:04:05 MST" time_location:"Europe/Berlin")"),
      Field<&Times::Nano>("Nano").Tag(R"(time_format:"2006-01-02T15:04:05.999999999Z07:00")"),
      Field<&Times::Kitchen>("Kitchen").Tag(R"(time_format:"3:04PM" time_utc:"1")"),
      Field<&Times::Nowhere>("Nowhere").Tag(R"(time_format:"2006-01-02" time_location:"Europe/Nowhere")"),
      Field<&Times::Yday>("Yday").Tag(R"(time_format:"2006.002 -0700" time_utc:"1")"));
};

// Records with validation rules.
struct Contact {
  static constexpr std::string_view kTypeName = "testing.Contact";
  std::string Mail;
  static constexpr auto kFields =
      std::make_tuple(Field<&Contact::Mail>("Mail", "mail").Tag(R"(binding:"required,email")"));
};

struct Signup {
  static constexpr std::string_view kTypeName = "testing.Signup";
  std::string Name;
  // Zero, the initial value, lies below min=18, which is why omitempty comes first in the rule: an
  // age left out is not held to the range.
  int32_t Age = 0;
  std::string Color;
  std::string Site;
  std::vector<std::string> Tags;
  // Qualified because the member hides the type of the same name. The pointer starts null, the
  // state its "required" rule is about.
  std::shared_ptr<testing::Contact> Contact;
  std::string Free;
  // In the rule of Tags, what precedes "dive" concerns the list and what follows concerns its
  // elements: at most three tags, each of length two. The quotes in Color's rule keep 'light blue'
  // together, so there are three choices and not four.
  static constexpr auto kFields = std::make_tuple(
      Field<&Signup::Name>("Name", "name").Tag(R"(binding:"required,min=3,max=8")"),
      Field<&Signup::Age>("Age", "age").Tag(R"(binding:"omitempty,min=18,max=130")"),
      Field<&Signup::Color>("Color", "color").Tag(R"(binding:"oneof=red green 'light blue'")"),
      Field<&Signup::Site>("Site", "site").Tag(R"(binding:"omitempty,url")"),
      Field<&Signup::Tags>("Tags", "tags").Tag(R"(binding:"max=3,dive,len=2")"),
      Field<&Signup::Contact>("Contact", "contact").Tag(R"(binding:"required")"),
      Field<&Signup::Free>("Free", "free").Tag(R"(binding:"-")"));
};

// Records in a list checked by their own rules under "dive", and choices of unsigned numbers.
struct Roster {
  static constexpr std::string_view kTypeName = "testing.Roster";
  std::vector<testing::Contact> Members;
  uint16_t Port = 0;
  // The larger choice in its rule is 2 to the 64th minus 1, which no signed 64-bit integer can
  // hold; comparing choices as signed numbers would lose it.
  uint64_t Level = 0;
  static constexpr auto kFields = std::make_tuple(
      Field<&Roster::Members>("Members", "members").Tag(R"(binding:"dive")"),
      Field<&Roster::Port>("Port", "port").Tag(R"(binding:"oneof=80 443")"),
      Field<&Roster::Level>("Level", "level").Tag(R"(binding:"omitempty,oneof=1 18446744073709551615")"));
};

}  // namespace mesh::http::testing

namespace mesh::http::testing {

// A field no form text converts into.
struct Loose {
  // The type name is still needed here, though the record exists for a single field of type Any.
  static constexpr std::string_view kTypeName = "testing.Loose";
  macro::Any Value;
  static constexpr auto kFields = std::make_tuple(macro::Field<&Loose::Value>("Value", "value"));
};

}  // namespace mesh::http::testing
