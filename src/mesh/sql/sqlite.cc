// The SQLite driver "sqlite3": the library linked in, with FTS3/FTS4, R-Tree and JSON.
#include <sqlite3.h>

#include <climits>
#include <type_traits>

#include "mesh/sql/sql.h"

namespace mesh::sql {
namespace {

// The error of a failed SQLite call on db: "sqlite3: <message>".
cause::Error SqliteError(sqlite3* db, int rc) {
  // Without a handle there is no connection message to read, so the text comes from the result
  // code alone.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return cause::Errorf("sqlite3: %s", message != nullptr ? message : sqlite3_errstr(rc));
}

// Lets a unique_ptr finalize the statement on every return path, early errors included.
struct StatementFree {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

// Binds args by position. The count must match exactly, so a missing argument is an error here and
// does not run as NULL.
cause::Error Bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& args) {
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(wanted) != args.size()) {
    return cause::Errorf("sqlite3: %d parameters given, the statement takes %d", args.size(), wanted);
  }
  for (int i = 0; i < wanted; ++i) {
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          // The variant's type picks the bind call at compile time. SQLite numbers parameters from
          // 1, hence i + 1.
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, i + 1);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, i + 1, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, i + 1, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on
            // the lifetime of args.
            return sqlite3_bind_text64(stmt, i + 1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt, i + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        args[static_cast<size_t>(i)]);
    if (rc != SQLITE_OK) return SqliteError(db, rc);
  }
  return {};
}

// Copies one column of the current row into a Value. SQLite's own pointers become invalid at the
// next step or finalize, so nothing here may keep them.
Value Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length is asked for after the text call, which may convert the value, and it keeps any
      // zero bytes inside the text.
      return std::string(text != nullptr ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      Blob blob;
      // SQLite returns a null pointer for a blob of length zero, and the result is then an empty
      // Blob, not NULL.
      if (data != nullptr) blob.bytes.assign(data, data + sqlite3_column_bytes(stmt, i));
      return blob;
    }
    default:
      return std::monostate();
  }
}

// Owns the handle from construction on. Copying is deleted because two owners would close it
// twice.
class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  // Prepares and runs one statement at a time, so a later one can use a table that an earlier one
  // created. The first failure ends the loop, and nothing here rolls back the statements that ran
  // before it.
  cause::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args) override {
    bool first = true;
    int64_t changed = 0;
    while (!sql.empty()) {
      auto [stmt, err] = Prepare(&sql);
      if (err) return {0, err};
      if (!stmt) break;  // only blanks or comments were left
      // Later statements get an empty list, so one that has a parameter fails the count check: in
      // "INSERT INTO t VALUES (?); DELETE FROM t WHERE id = ?" with one argument, the insert runs
      // and the delete is refused.
      if (auto bound = Bind(db_, stmt.get(), first ? args : std::vector<Value>{})) return {0, bound};
      first = false;
      int rc;
      // Rows are stepped over and dropped, since a statement has finished only when SQLite reports
      // SQLITE_DONE.
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return {0, SqliteError(db_, rc)};
      // Overwritten on each pass, not summed: inserts of 3 rows and then 1 row return 1.
      changed = sqlite3_changes64(db_);
    }
    return {changed, {}};
  }

  // Runs the first statement in sql and collects its rows. Column names are read before the first
  // step, so a result with no rows still has its columns.
  cause::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) override {
    auto [stmt, err] = Prepare(&sql);
    if (err) return {{}, err};
    if (!stmt) return {{}, cause::Errorf("%s", "sqlite3: no statement to run")};
    if (auto bound = Bind(db_, stmt.get(), args)) return {{}, bound};
    Rows rows;
    const int n = sqlite3_column_count(stmt.get());
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      rows.columns.emplace_back(name != nullptr ? name : "");
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.push_back(Column(stmt.get(), i));
      rows.rows.push_back(std::move(row));
    }
    // The loop also ends on an error, so rows gathered before a failure are discarded and not
    // returned as a complete result.
    if (rc != SQLITE_DONE) return {{}, SqliteError(db_, rc)};
    return {std::move(rows), {}};
  }

 private:
  // Prepares the first statement of *sql and leaves the rest in *sql; a null statement when
  // nothing but blanks or comments was left.
  cause::Result<Statement> Prepare(std::string_view* sql) {
    // SQLite takes the length as an int, so a longer text is refused before the cast below could
    // change its value.
    if (sql->size() > INT_MAX) return {nullptr, cause::Errorf("%s", "sqlite3: statement too long")};
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql->data(), static_cast<int>(sql->size()), &stmt, &tail);
    // Takes ownership before the result code is looked at, so each return below releases the
    // statement.
    Statement held(stmt);
    if (rc != SQLITE_OK) return {nullptr, SqliteError(db_, rc)};
    // tail points into the caller's text just past the parsed statement. With "A;B" it is at
    // offset 2, which leaves "B" for the next call.
    sql->remove_prefix(tail != nullptr ? static_cast<size_t>(tail - sql->data()) : sql->size());
    return {std::move(held), {}};
  }

  sqlite3* const db_;
};

class SqliteDriver final : public Driver {
 public:
  cause::Result<std::unique_ptr<Conn>> Open(std::string_view dsn) const override {
    sqlite3* db = nullptr;
    const std::string name(dsn);
    // The name is a std::string because SQLite needs a terminating zero, which a string_view does
    // not promise.
    const int rc = sqlite3_open_v2(
        name.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // The message belongs to the handle, so it is read before the close. SQLite usually hands
      // out a handle even when opening fails, and that one must be closed too.
      auto err = SqliteError(db, rc);
      sqlite3_close_v2(db);
      return {nullptr, err};
    }
    sqlite3_extended_result_codes(db, 1);
    // A statement that meets another connection's lock waits up to 5000 ms before it fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    return {std::make_unique<SqliteConn>(db), {}};
  }
};

}  // namespace

// A repeated call changes nothing, because RegisterDriver refuses a name that is already taken.
void RegisterSqlite() { RegisterDriver("sqlite3", std::make_shared<SqliteDriver>()); }

}  // namespace mesh::sql
