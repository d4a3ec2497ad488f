// Databases for the schema and migration tests: files made the way the program makes them, and
// query results flattened to text so that expectations read as small tables.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "database/migrations.h"
#include "database/migrator.h"

namespace brisel_core::database::test {

// Unwraps a result; a failure throws, which GoogleTest reports with the error's text.
template <typename T>
T must(DbResult<T> result) {
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Creates a database file as the program does (WAL kept in the file), with foreign keys on.
inline std::unique_ptr<Connection> create_database(const std::filesystem::path& file) {
  auto db = must(Connection::open(file.string(), {.create = true}));
  must(db->execute_script("PRAGMA journal_mode = WAL"));
  return db;
}

// Replaces every "{ledger}" in `sql` with the ledger's table name.
inline std::string with_ledger(std::string_view sql) {
  std::string out(sql);
  for (auto at = out.find("{ledger}"); at != std::string::npos; at = out.find("{ledger}", at)) {
    out.replace(at, 8, kLedgerTable);
  }
  return out;
}

// Every row of `sql`, its columns joined by '|', NULL written as NULL. Throws when the query fails.
inline std::vector<std::string> rows(Connection& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.handle()));
  }
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) line += '|';
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      line += sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL" : (text ? text : "");
    }
    out.push_back(std::move(line));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.handle()));
  return out;
}

// The program's migrations up to and including `version`.
inline std::span<const Migration> migrations_through(std::int64_t version) {
  const auto all = migrations();
  const auto end = std::find_if(all.begin(), all.end(), [&](const Migration& m) { return m.version == version; });
  if (end == all.end()) throw std::invalid_argument("no migration " + std::to_string(version));
  return all.first(static_cast<std::size_t>(end - all.begin()) + 1);
}

// The applied versions in the order the runner wrote them.
inline std::vector<std::string> ledger_versions(Connection& db) {
  return rows(db, with_ledger("SELECT version FROM {ledger} ORDER BY rowid"));
}

// The versions of `list`, as ledger_versions shows them.
inline std::vector<std::string> versions_of(std::span<const Migration> list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(std::to_string(m.version));
  return out;
}

}  // namespace brisel_core::database::test
