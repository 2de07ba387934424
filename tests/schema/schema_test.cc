/*
 * Exercises the shared schema runtime and the JSON form of its records. Refine, Define, Import and
 * Export succeed but give nothing back, even after an import, while Scan fails for a missing
 * package and for an existing directory alike. A Kind is written with position numbers as its
 * member names and can be read back from them.
 */
#include "mesh/schema/schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mesh/codec/jsonizer.h"

namespace mesh::schema {
namespace {

TEST(SchemaTest, StubsGiveEmptyAnswers) {
  const Schema& s = Runtime();
  EXPECT_EQ(&s, &Runtime());
  for (const char* name : {"", "types.Route", "x"}) {
    auto [v, err] = s.Refine(name);
    EXPECT_FALSE(err);
    EXPECT_FALSE(v.type());
  }
  auto [name, derr] = s.Define(nullptr, macro::Any::Of<std::string>("x"));
  EXPECT_FALSE(derr);
  EXPECT_EQ(name, "");

  Manifests m;
  // Neither an ordinary package name nor "__my__" makes the import keep anything: the export below
  // is still empty.
  m["pkg"]["T"].push_back(std::make_shared<Kind>());
  m["__my__"]["T"].push_back(std::make_shared<Kind>());
  EXPECT_FALSE(s.Import(nullptr, m));
  auto [exported, eerr] = s.Export(nullptr);
  EXPECT_FALSE(eerr);
  EXPECT_TRUE(exported->empty());
  EXPECT_EQ(exported.get(), s.Export(nullptr).value.get());  // the manifests themselves
}

TEST(SchemaTest, ScanAlwaysFails) {
  const Schema& s = Runtime();
  auto [kinds, err] = s.Scan(nullptr, "no/such/package/here");
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage(), "cannot find package \"no/such/package/here\"");

  // This path exists, so the same code must come with a different reason than above.
  std::string dir = testing::TempDir();
  auto [k2, err2] = s.Scan(nullptr, dir);
  EXPECT_EQ(cause::Coder(err2), "E0000000500");
  EXPECT_NE(err2.Text().find("Is a directory"), std::string::npos) << err2.Text();
  EXPECT_TRUE(k2.empty());
}

TEST(SchemaTest, RecordsUsePositionKeys) {
  Kind k;
  k.Pkg = "p";
  k.Name = "N";
  auto v = std::make_shared<Variable>();
  v->Name = "x";
  k.Variables.push_back(v);
  auto [text, err] = codec::Jsonizer::Marshal(macro::Any::Of(k));
  ASSERT_FALSE(err);
  EXPECT_EQ(
      text,
      R"({"0":"p","1":"N","2":[],"3":{},"4":[],"5":0,"6":[{"0":"x","1":{},"2":[],"3":0,"4":null,"5":""}],)"
      R"("7":[],"8":[],"9":[],"10":""})");
  // The way back: member "6" holds the variables, and "0" inside the first is its name, "x".
  Kind back;
  ASSERT_FALSE(codec::Jsonizer::Unmarshal(text, back));
  EXPECT_EQ(back.Variables.at(0)->Name, "x");
}

}  // namespace
}  // namespace mesh::schema
