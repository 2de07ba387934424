// The binding table and the body bindings.
#include "mesh/http/binding.h"

#include <gtest/gtest.h>

#include "records.h"

namespace mesh::http {
namespace {

using testing::Sample;

Request With(std::string method, std::string content_type, std::string body, std::string query = {}) {
  Request r;
  r.method = std::move(method);
  if (!content_type.empty()) r.headers.set(boost::beast::http::field::content_type, content_type);
  r.body = Body::Of(std::move(body));
  r.query = std::move(query);
  return r;
}

TEST(BindingFor, ChoosesByMethodAndContentTypeIgnoringCase) {
  struct Case {
    std::string_view method, type, binding;
  } cases[] = {
      {"GET", "application/json", "form"},
      {"get", "application/json", "json"},  // only "GET" exactly forces the form
      {"POST", "application/json", "json"},
      {"POST", "Application/JSON", "json"},
      {"POST", "text/xml", "xml"},
      {"POST", "Application/XML", "xml"},
      {"POST", "application/toml", "toml"},
      {"POST", "application/x-yaml", "yaml"},
      {"POST", "application/yaml", "form"},
      {"POST", "application/msgpack", "msgpack"},
      {"POST", "APPLICATION/X-MSGPACK", "msgpack"},
      {"POST", "application/x-protobuf", "protobuf"},
      {"POST", "Multipart/Form-Data", "multipart/form-data"},
      {"POST", "application/x-www-form-urlencoded", "form"},
      {"POST", "", "form"},
      {"PUT", "text/plain", "form"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BindingFor(c.method, c.type).Name(), c.binding) << c.method << " " << c.type;
  }
}

TEST(ContentTypeOf, CutsBeforeBlankOrSemicolonKeepingCase) {
  struct Case {
    std::string_view header, type;
  } cases[] = {
      {"Application/XML; charset=utf-8", "Application/XML"},
      {"application/json;charset=utf-8", "application/json"},
      {"text/xml charset", "text/xml"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Request r = With("POST", std::string(c.header), "");
    EXPECT_EQ(ContentTypeOf(r), c.type) << c.header;
  }
  EXPECT_EQ(ContentTypeOf(Request{}), "");
}

TEST(JsonBinding, ReadsKeysThenFieldNamesIgnoringCase) {
  Sample s;
  Request r = With("POST", "application/json",
                   R"({"NAME":"n","count":3,"Tags":["a","b"],"detail":{"NOTE":"x"},"zone":"z","unknown":1})");
  auto [bound, err] = JsonBinding().Bind(r, macro::Any::Ref(&s));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.Detail);
  EXPECT_EQ(s.Detail->Note, "x");
  EXPECT_EQ(s.Base.Zone, "z");
}

TEST(BodyBindings, EmptyAndMalformedBodiesFail) {
  struct Case {
    const BodyBinding* binding;
    std::string body;
  } cases[] = {
      {&JsonBinding(), ""},        {&JsonBinding(), "{"},   {&XmlBinding(), ""},
      {&XmlBinding(), "<a"},       {&YamlBinding(), ""},    {&YamlBinding(), "[1, 2"},
      {&TomlBinding(), "a = "},    {&MsgpackBinding(), ""}, {&MsgpackBinding(), "\x92\x01"},
      {&MsgpackBinding(), "\xc1"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto [bound, err] = c.binding->BindBody(c.body, macro::Any::Ref(&s));
    EXPECT_TRUE(err) << c.binding->Name() << " " << c.body;
  }
  Sample s;
  EXPECT_EQ(JsonBinding().BindBody("", macro::Any::Ref(&s)).err.Text(), "unexpected end of JSON input");
  Request r = With("POST", "application/json", "");
  r.body = nullptr;
  EXPECT_EQ(JsonBinding().Bind(r, macro::Any::Ref(&s)).err.Text(), "invalid request");
}

}  // namespace
}  // namespace mesh::http
