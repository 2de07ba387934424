// Tests of the SQLite driver through the driver table: a real database file in a temporary
// directory, with full-text search, R-Tree and JSON queries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mesh/sql/sql.h"

namespace mesh::sql {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterSqlite(); }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/mesh-sqlite-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto db = DB::Open("sqlite3", dir_ + "/test.db");
    ASSERT_FALSE(db.err) << db.err.Text();
    db_ = db.value;
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  Rows MustQuery(std::string_view sql, const std::vector<Value>& args = {}) {
    auto rows = db_->Query(sql, args);
    EXPECT_FALSE(rows.err) << sql << ": " << rows.err.Text();
    return rows.value;
  }

  std::string dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(SqliteTest, StoresEveryValueKindInARealFile) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n);"
                         "CREATE INDEX t_i ON t (i);")
                   .err);
  // Values that a careless conversion would change: -9007199254740993 is -(2^53 + 1), which a
  // double rounds to ...992; the text has a NUL in the middle and would be cut to "a" if taken as
  // a C string; the blob holds both 0 and 255.
  const std::vector<Value> row = {int64_t{-9007199254740993}, 2.5, std::string("a\0b", 3), Blob{{0, 1, 255}},
                                  std::monostate()};
  auto inserted = db_->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", row);
  ASSERT_FALSE(inserted.err) << inserted.err.Text();
  EXPECT_EQ(inserted.value, 1);
  Rows rows = MustQuery("SELECT i, r, s, b, n FROM t WHERE i = ?", {int64_t{-9007199254740993}});
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"i", "r", "s", "b", "n"}));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], row);

  // The data is in the file: a second connection reads it.
  db_.reset();
  auto again = DB::Open("sqlite3", dir_ + "/test.db");
  ASSERT_FALSE(again.err);
  auto count = again.value->Query("SELECT count(*) FROM t");
  ASSERT_FALSE(count.err);
  EXPECT_EQ(count.value.rows[0][0], Value(int64_t{1}));
  db_ = again.value;
}

TEST_F(SqliteTest, RunsFullTextSearchRTreeAndJsonQueries) {
  ASSERT_FALSE(db_->Exec("CREATE VIRTUAL TABLE docs USING fts4(title, body);"
                         "INSERT INTO docs VALUES ('tunnel', 'TLS from one institution to another');"
                         "INSERT INTO docs VALUES ('gateway', 'routes by the server name');")
                   .err);
  // MATCH against the table name searches both columns, and the word is in the body of the first
  // row only. Without further arguments, snippet marks the hit with <b> and </b>.
  Rows fts = MustQuery("SELECT title, snippet(docs) FROM docs WHERE docs MATCH ? ORDER BY title",
                       {std::string("institution")});
  ASSERT_EQ(fts.rows.size(), 1u);
  EXPECT_EQ(fts.rows[0][0], Value(std::string("tunnel")));
  EXPECT_NE(std::get<std::string>(fts.rows[0][1]).find("<b>institution</b>"), std::string::npos);

  ASSERT_FALSE(db_->Exec("CREATE VIRTUAL TABLE boxes USING rtree(id, minx, maxx, miny, maxy);"
                         "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30);")
                   .err);
  // Asks which boxes hold the point (25, 25). Box 1 ends at 10 and fails maxx >= 25; box 2 spans
  // 20 to 30 on both axes and is the one left.
  Rows rtree = MustQuery("SELECT id FROM boxes WHERE minx <= ? AND maxx >= ? AND miny <= ? AND maxy >= ?",
                         {25.0, 25.0, 25.0, 25.0});
  ASSERT_EQ(rtree.rows.size(), 1u);
  EXPECT_EQ(rtree.rows[0][0], Value(int64_t{2}));

  // JSON array indexes start at 0, so targets[1] is the second name. The '{' stands in the SQL
  // itself, which leaves two placeholders for the two arguments.
  Rows json = MustQuery("SELECT json_extract(?, '$.targets[1]'), json_array_length(?), json_valid('{')",
                        {std::string(R"({"targets":["zuvado","vedaz"]})"), std::string("[1,2,3]")});
  ASSERT_EQ(json.rows.size(), 1u);
  EXPECT_EQ(json.rows[0][0], Value(std::string("vedaz")));
  EXPECT_EQ(json.rows[0][1], Value(int64_t{3}));
  EXPECT_EQ(json.rows[0][2], Value(int64_t{0}));
  Rows each =
      MustQuery("SELECT key, value FROM json_each(?) ORDER BY key", {std::string(R"({"b":2,"a":1})")});
  ASSERT_EQ(each.rows.size(), 2u);
  EXPECT_EQ(each.rows[0][0], Value(std::string("a")));
}

TEST_F(SqliteTest, FailuresComeBackAsErrors) {
  // The parameter count is checked in both directions, one too few and one too many, and an empty
  // text is an error rather than an empty result. Messages are compared as substrings, so a driver
  // may put its own words around them.
  const struct {
    const char* sql;
    std::vector<Value> args;
    const char* says;
  } cases[] = {
      {"SELEKT 1", {}, "syntax error"},
      {"SELECT * FROM missing", {}, "no such table: missing"},
      {"SELECT ?", {}, "0 parameters given, the statement takes 1"},
      {"SELECT 1", {int64_t{1}}, "1 parameters given, the statement takes 0"},
      {"", {}, "no statement"},
  };
  for (const auto& c : cases) {
    auto rows = db_->Query(c.sql, c.args);
    ASSERT_TRUE(rows.err) << c.sql;
    EXPECT_NE(rows.err.Text().find(c.says), std::string::npos) << c.sql << ": " << rows.err.Text();
  }
  // The first statement succeeds and the second fails, which shows that an error late in a script
  // still reaches the caller.
  EXPECT_TRUE(db_->Exec("CREATE TABLE a (x); CREATE TABLE a (x);").err);
  // SQLite creates a missing database file but not the directories above it.
  EXPECT_TRUE(DB::Open("sqlite3", dir_ + "/no/such/dir/x.db").err);
  auto unknown = DB::Open("postgres", "x");
  ASSERT_TRUE(unknown.err);
  EXPECT_NE(unknown.err.Text().find("unknown driver"), std::string::npos);
}

TEST(DatabasesTest, TheNamedDatabaseTableStartsEmptyAndTheDriverRegistersOnce) {
  EXPECT_TRUE(Databases().IsEmpty());
  RegisterSqlite();
  auto driver = FindDriver("sqlite3");
  ASSERT_NE(driver, nullptr);
  // Comparing the pointers shows that registering again keeps the driver already in the table, so
  // holders of it are not left with a replaced one.
  RegisterSqlite();
  EXPECT_EQ(FindDriver("sqlite3"), driver);
}

}  // namespace
}  // namespace mesh::sql
