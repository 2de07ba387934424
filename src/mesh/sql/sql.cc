// The driver table, opened databases and the table of named databases.
#include "mesh/sql/sql.h"

#include <map>

#include "mesh/cause/log_text.h"

namespace mesh::sql {
namespace {

// One mutex guards the whole map, so a registration and a lookup from different tasks cannot
// overlap.
struct DriverTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Driver>, std::less<>> drivers;
};

// The table is allocated once and not destroyed, so it can still be used while other statics are
// being torn down.
DriverTable& Drivers() {
  static DriverTable* const table = new DriverTable();
  return *table;
}

}  // namespace

bool RegisterDriver(const std::string& name, std::shared_ptr<const Driver> driver) {
  if (!driver) return false;
  DriverTable& table = Drivers();
  std::lock_guard lock(table.mu);
  // emplace leaves an existing entry alone and returns false, so the first driver under a name
  // stays.
  return table.drivers.emplace(name, std::move(driver)).second;
}

std::shared_ptr<const Driver> FindDriver(const std::string& name) {
  DriverTable& table = Drivers();
  std::lock_guard lock(table.mu);
  auto it = table.drivers.find(name);
  // The shared pointer is copied under the lock, so the caller's driver stays valid after it is
  // released.
  return it == table.drivers.end() ? nullptr : it->second;
}

// FindDriver has released the table's lock before the driver opens the connection, so a slow open
// does not hold up other lookups.
cause::Result<std::shared_ptr<DB>> DB::Open(const std::string& driver, std::string_view dsn) {
  auto found = FindDriver(driver);
  if (!found) return {nullptr, cause::Errorf("sql: unknown driver %q (forgotten import?)", driver)};
  auto conn = found->Open(dsn);
  if (conn.err) return {nullptr, conn.err};
  return {std::make_shared<DB>(std::move(conn.value)), {}};
}

cause::Result<int64_t> DB::Exec(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard lock(mu_);
  return conn_->Exec(sql, args);
}

cause::Result<Rows> DB::Query(std::string_view sql, const std::vector<Value>& args) {
  // The lock covers the driver's whole call, and the rows come back complete, so no cursor is left
  // in use after it.
  std::lock_guard lock(mu_);
  return conn_->Query(sql, args);
}

dsa::ConcurrentMap<std::string, std::shared_ptr<Database>>& Databases() {
  static auto* const table = new std::shared_ptr<dsa::ConcurrentMap<std::string, std::shared_ptr<Database>>>(
      dsa::NewStringMap<std::shared_ptr<Database>>());
  return **table;
}

}  // namespace mesh::sql
