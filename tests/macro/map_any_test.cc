/*
 * Pins down how a MapAny goes to XML text and back: writing checks that keys can be element names,
 * while reading keeps the names and leaves the values empty.
 */
#include "mesh/macro/map_any.h"

#include <gtest/gtest.h>

namespace mesh::macro {
namespace {

TEST(MapAnyTest, WritesOneChildPerEntry) {
  MapAny m;
  m["a"] = Any::Of<int64_t>(1);
  m["b"] = Any::Of<std::string>("x<&>");
  // An Any without a value is written as the text <nil>, escaped like other text.
  m["c"] = Any();
  m["d"] = Any::Of<bool>(true);
  auto r = m.MarshalXMLText("args");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "<args><a>1</a><b>x&lt;&amp;&gt;</b><c>&lt;nil&gt;</c><d>true</d></args>");
  EXPECT_EQ(MapAny().MarshalXMLText("args").value, "<args></args>");
}

TEST(MapAnyTest, RefusesKeysThatAreNotNames) {
  for (const char* key : {"", "1a", "a b", "a><x", "-x"}) {
    MapAny m;
    m[key] = Any::Of<int64_t>(1);
    auto r = m.MarshalXMLText("args");
    EXPECT_EQ(cause::Coder(r.err), "E0000000500") << key;
  }
}

TEST(MapAnyTest, ReadsNamesWithEmptyValues) {
  MapAny m;
  m["keep"] = Any::Of<int64_t>(7);
  // Reading adds to the map: keep survives beside a and b, and neither the loose text, the nested
  // element, the comment nor p:a brings a further key.
  ASSERT_FALSE(m.UnmarshalXMLText("<args><a>1</a>text<b><deep/></b><!-- c --><p:a>2</p:a></args>"));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_FALSE(m["a"].HasValue());
  EXPECT_FALSE(m["b"].HasValue());
  EXPECT_EQ(*m["keep"].As<int64_t>(), 7);

  // What writing produced reads back as the same keys, without their values.
  MapAny w;
  w["x"] = Any::Of<std::string>("v");
  w["y"] = Any::Of<double>(1.5);
  MapAny back;
  ASSERT_FALSE(back.UnmarshalXMLText(w.MarshalXMLText("args").value));
  EXPECT_EQ(back.size(), 2u);
  EXPECT_FALSE(back["x"].HasValue());
}

TEST(MapAnyTest, TruncatedInputFails) {
  MapAny m;
  // The closing tag of args is absent.
  EXPECT_EQ(cause::Coder(m.UnmarshalXMLText("<args><a>1</a>")), "E0000000500");
}

}  // namespace
}  // namespace mesh::macro
