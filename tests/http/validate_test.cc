// The validation engine through the bindings: the rules of "binding" tags and their failure texts.
#include "mesh/http/validate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mesh/http/binding.h"
#include "records.h"

namespace mesh::http {
namespace {

using testing::Signup;
using testing::With;

// Sends small records through the bindings and compares the error text with the exact text
// expected, so which rule fails, the path it names and the wording are all pinned together. Key
// builds one failure from the path starting at the root type, the last part of that path and the
// rule; several failures are joined by line breaks in field order. The table tests share one
// scheme: a body goes in, a record is filled, and an empty expected text stands for success. The
// last test goes straight to ValidateStruct, since tags that are themselves wrong need no request.
std::string Key(std::string_view ns, std::string_view field, std::string_view rule) {
  return "Key: '" + std::string(ns) + "' Error:Field validation for '" + std::string(field) +
         "' failed on the '" + std::string(rule) + "' tag";
}

// Fills the caller's record through the reference and passes on only the error. A body that fails
// to decode comes back the same way as a broken rule, so the tests compare the whole text and not
// just whether there was an error.
cause::Error BindJson(const std::string& body, Signup& s) {
  return JsonBinding().Bind(With("POST", "application/json", body), macro::Any::Ref(&s)).err;
}

// Each record of a list under "dive" is checked by its own rules, and "oneof" takes unsigned
// fields as it takes signed ones.
TEST(Validation, RecordsUnderDiveKeepTheirRulesAndOneOfTakesUnsignedFields) {
  struct Case {
    std::string body;
    std::string failure;  // empty: passes
  };
  // List positions in a path count from zero, so the second member's bad mail is Members[1].Mail,
  // while the field is still plain Mail. The level 18446744073709551615 is 2^64 - 1, which a
  // comparison through a signed 64-bit value would turn into -1. A body without members or level
  // passes, so neither is required.
  const Case cases[] = {
      {R"({"members":[{"mail":"a@b.io"},{"mail":"c@d.io"}],"port":443})", ""},
      {R"({"members":[{"mail":"a@b.io"},{"mail":"not a mail"}],"port":80})",
       Key("Roster.Members[1].Mail", "Mail", "email")},
      {R"({"members":[{}],"port":80})", Key("Roster.Members[0].Mail", "Mail", "required")},
      {R"({"port":8080})", Key("Roster.Port", "Port", "oneof")},
      {R"({"port":80,"level":18446744073709551615})", ""},
      {R"({"port":80,"level":2})", Key("Roster.Level", "Level", "oneof")},
  };
  for (const Case& c : cases) {
    // A new record for each case: a field absent from the body would otherwise keep the value of
    // the case before and satisfy "required".
    testing::Roster r;
    cause::Error err = JsonBinding().Bind(With("POST", "application/json", c.body), macro::Any::Ref(&r)).err;
    EXPECT_EQ(err ? err.Text() : "", c.failure) << c.body;
  }
}

TEST(Validation, RulesOfEachKindPassAndFailNamingFieldAndRule) {
  const std::string good =
      R"({"name":"ann","age":30,"color":"light blue","site":"https://example.org/x","tags":["ab","cd"],)"
      R"("contact":{"mail":"ann@example.org"},"free":""})";
  Signup ok;
  cause::Error err = BindJson(good, ok);
  EXPECT_FALSE(err) << err.Text();

  struct Case {
    std::string body;
    std::string failure;  // empty: passes
  };
  // A valid contact to splice into the cases about other fields; without it each of them would
  // also report Contact as required.
  const std::string contact = R"("contact":{"mail":"a@b.io"})";
  // The values sit close to the limits: "an" is too short and "ann" passes, ten characters are too
  // many and eight pass. An empty color still fails "oneof", whereas age 0 is skipped. Four tags
  // give only "max", although "c" and "fgh" have the wrong length too: elements are checked once
  // the list itself has passed. A missing contact fails as a whole, and an empty one fails at its
  // Mail.
  const Case cases[] = {
      {"{" + contact + R"(,"color":"red"})", Key("Signup.Name", "Name", "required")},
      {R"({"name":"an","color":"red",)" + contact + "}", Key("Signup.Name", "Name", "min")},
      {R"({"name":"annabella1","color":"red",)" + contact + "}", Key("Signup.Name", "Name", "max")},
      // Characters, not bytes: eight of them in sixteen bytes.
      {R"({"name":"äöüäöüäö","color":"red",)" + contact + "}", ""},
      {R"({"name":"ann","age":0,"color":"red",)" + contact + "}", ""},  // omitempty
      {R"({"name":"ann","age":17,"color":"red",)" + contact + "}", Key("Signup.Age", "Age", "min")},
      {R"({"name":"ann","age":131,"color":"red",)" + contact + "}", Key("Signup.Age", "Age", "max")},
      {R"({"name":"ann","color":"blue",)" + contact + "}", Key("Signup.Color", "Color", "oneof")},
      {R"({"name":"ann","color":"",)" + contact + "}", Key("Signup.Color", "Color", "oneof")},
      {R"({"name":"ann","color":"green","site":"example.org",)" + contact + "}",
       Key("Signup.Site", "Site", "url")},
      {R"({"name":"ann","color":"green","site":"mailto:a@b.io",)" + contact + "}", ""},
      {R"({"name":"ann","color":"green","site":"http://",)" + contact + "}",
       Key("Signup.Site", "Site", "url")},
      {R"({"name":"ann","color":"red","tags":["ab","c","de","fgh"],)" + contact + "}",
       Key("Signup.Tags", "Tags", "max")},
      {R"({"name":"ann","color":"red","tags":["ab","c","fgh"],)" + contact + "}",
       Key("Signup.Tags[1]", "Tags[1]", "len") + "\n" + Key("Signup.Tags[2]", "Tags[2]", "len")},
      {R"({"name":"ann","color":"red"})", Key("Signup.Contact", "Contact", "required")},
      {R"({"name":"ann","color":"red","contact":{}})", Key("Signup.Contact.Mail", "Mail", "required")},
      {R"({"name":"ann","color":"red","contact":{"mail":"ann@localhost"}})",
       Key("Signup.Contact.Mail", "Mail", "email")},
      {R"({"name":"ann","color":"red","contact":{"mail":"a..b@x.io"}})",
       Key("Signup.Contact.Mail", "Mail", "email")},
      // Every failure, in field order.
      {R"({"age":5,"color":"x"})",
       Key("Signup.Name", "Name", "required") + "\n" + Key("Signup.Age", "Age", "min") + "\n" +
           Key("Signup.Color", "Color", "oneof") + "\n" + Key("Signup.Contact", "Contact", "required")},
  };
  for (const Case& c : cases) {
    Signup s;
    cause::Error e = BindJson(c.body, s);
    EXPECT_EQ(e ? e.Text() : "", c.failure) << c.body;
  }
}

// The same value, one failing rule, in every binding that validates; TOML bodies are not validated.
TEST(Validation, EveryValidatingBindingChecksTheRules) {
  // "an" satisfies "required" but is below the minimum length, so exactly one rule breaks and one
  // text serves all the formats.
  const std::string failure = Key("Signup.Name", "Name", "min");
  const std::vector<uint8_t> packed = nlohmann::json::to_msgpack(
      nlohmann::json{{"name", "an"}, {"color", "red"}, {"contact", {{"mail", "a@b.io"}}}});
  // Built from both iterators, so the length comes from the vector and a zero byte in the packed
  // data would not cut the body short.
  const std::string msgpack(packed.begin(), packed.end());
  // Form input is flat and uses the names Name, Color and Mail, while the JSON body has lower-case
  // keys and a nested contact. The delimiter "zz" must match the boundary in the content type of
  // the multipart case.
  const std::string multipart =
      "--zz\r\nContent-Disposition: form-data; name=\"Name\"\r\n\r\nan\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"Color\"\r\n\r\nred\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"Mail\"\r\n\r\na@b.io\r\n--zz--\r\n";
  struct Case {
    std::string name;
    Request request;
    std::string failure;
  };
  // In the form cases the contact exists only because Mail was given; if it were not created,
  // "required" on Contact would join the expected text. In the list the valid first record adds
  // nothing, and the second has its three failures under a single "[1]: " prefix.
  Case cases[] = {
      {"json", With("POST", "application/json", R"({"name":"an","color":"red","contact":{"mail":"a@b.io"}})"),
       failure},
      {"xml",
       With("POST", "application/xml",
            "<Signup><name>an</name><color>red</color><contact><mail>a@b.io</mail></contact></Signup>"),
       failure},
      {"yaml", With("POST", "application/x-yaml", "name: an\ncolor: red\ncontact:\n  mail: a@b.io\n"),
       failure},
      {"msgpack", With("POST", "application/msgpack", msgpack), failure},
      {"query", With("GET", "", "", "Name=an&Color=red&Mail=a%40b.io"), failure},
      {"url-encoded", With("POST", "application/x-www-form-urlencoded", "Name=an&Color=red&Mail=a%40b.io"),
       failure},
      {"multipart", With("POST", "multipart/form-data; boundary=zz", multipart), failure},
      {"toml", With("POST", "application/toml", "Name = \"an\"\nColor = \"red\"\n"), ""},
      {"json list",
       With("POST", "application/json",
            R"([{"name":"ann","color":"red","contact":{"mail":"a@b.io"}},{"name":"an"}])"),
       "[1]: " + failure + "\n" + Key("Signup.Color", "Color", "oneof") + "\n" +
           Key("Signup.Contact", "Contact", "required")},
  };
  for (Case& c : cases) {
    // The binding is chosen from the method and content type as for a real request, so a wrong
    // choice shows up here as well.
    const Binding& b = BindingFor(c.request.method, ContentTypeOf(c.request));
    cause::Error err;
    if (c.name == "json list") {
      std::vector<Signup> list;
      err = b.Bind(c.request, macro::Any::Ref(&list)).err;
      // The text alone would not show that a list failure has its own type, which callers can look
      // for.
      EXPECT_TRUE(err && dynamic_cast<const SliceValidationError*>(err.Value())) << c.name;
    } else {
      Signup s;
      err = b.Bind(c.request, macro::Any::Ref(&s)).err;
      // With no error expected, a binding that did nothing would pass too; the bound name proves
      // that the body was read.
      if (c.failure.empty()) {
        EXPECT_EQ(s.Name, "an") << c.name;
      }
    }
    EXPECT_EQ(err ? err.Text() : "", c.failure) << c.name;
  }
}

// The name given in the test satisfies "required", so checking goes on to the unknown rule after
// it.
struct Odd {
  static constexpr std::string_view kTypeName = "testing.Odd";
  std::string Name;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Odd::Name>("Name").Tag(R"(binding:"required,shiny")"));
};
// The parameter "x" is no number, so the failure concerns the tag and not the value of Count.
struct BadParam {
  static constexpr std::string_view kTypeName = "testing.BadParam";
  int32_t Count = 0;
  static constexpr auto kFields =
      std::make_tuple(macro::Field<&BadParam::Count>("Count").Tag(R"(binding:"min=x")"));
};

TEST(Validation, UnknownRulesAndBadParametersFailNamingThem) {
  Odd odd{"x"};
  EXPECT_EQ(ValidateStruct(macro::Any::Ref(&odd)).Text(),
            "Undefined validation function 'shiny' on field 'Name'");
  BadParam bad;
  EXPECT_EQ(ValidateStruct(macro::Any::Ref(&bad)).Text(),
            "Bad parameter \"x\" of 'min' on field 'Count' of type int32");
  // One engine, made once.
  EXPECT_EQ(&Validator().Engine(), &Validator().Engine());
}

}  // namespace
}  // namespace mesh::http
