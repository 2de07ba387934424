// The SQL driver interface, the table of registered drivers and the table of named databases.
//
// A `Driver` opens connections from a data source name; a `Conn` runs statements with
// positional parameters (`?`) and hands whole results back. `DB` is an opened database: one
// connection of its driver, used by one statement at a time. Drivers register by name
// (`RegisterDriver`, "sqlite3" for SQLite) and `Open` finds them by that name. `Databases` is
// the process's table of named databases (`Database`: `DB`, `Schema`); it starts empty, and
// nothing of the sidecar fills or reads it: it is there for a hosting program.
//
// Thread-safe: the driver table and the database table may be used from any task; a DB
// serialises its statements; a Conn belongs to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/dsa/map.h"

namespace mesh::sql {

// A BLOB as SQL holds it.
struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One value of a parameter or a result column: NULL, an integer, a real, a text or a BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// A whole result: the column names and every row, each with one value per column.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// One connection of a driver. Not thread-safe.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs every statement of sql (parameters bind to the first); the rows changed by the last.
  virtual cause::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args) = 0;
  // Runs one statement and returns its rows.
  virtual cause::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // A new connection to the data source dsn (for SQLite: a file path or URI).
  virtual cause::Result<std::unique_ptr<Conn>> Open(std::string_view dsn) const = 0;
};

// Files driver under name; a later registration of the same name is refused (false).
bool RegisterDriver(const std::string& name, std::shared_ptr<const Driver> driver);
// The driver registered under name; null when there is none.
std::shared_ptr<const Driver> FindDriver(const std::string& name);

// An opened database.
class DB {
 public:
  // Opens dsn with the driver registered under driver ("unknown driver %q" when there is none).
  static cause::Result<std::shared_ptr<DB>> Open(const std::string& driver, std::string_view dsn);
  explicit DB(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  cause::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});
  cause::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});

 private:
  std::mutex mu_;  // one statement at a time
  const std::unique_ptr<Conn> conn_;
};

// A named database of the process.
struct Database {
  std::shared_ptr<sql::DB> DB;
  std::string Schema;
};

// The process's table of named databases: made on first use, empty until a program fills it.
dsa::ConcurrentMap<std::string, std::shared_ptr<Database>>& Databases();

// Files the SQLite driver as "sqlite3". Starts no thread and opens nothing.
void RegisterSqlite();

}  // namespace mesh::sql
