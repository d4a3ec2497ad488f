/*
 * Builds the SQL layer's error values and turns them into display text. Each factory fixes the
 * kind and stores at most one string, so display() needs only the kind to choose the words around
 * it. Only database() carries a result code; the others store 0.
 */
#include "database/db_error.h"

#include <sqlite3.h>

namespace brisel_core::database {

DbError DbError::database(int extended_code, std::string message) { return {Kind::Database, extended_code, std::move(message)}; }
DbError DbError::io(std::string message) { return {Kind::Io, 0, std::move(message)}; }
DbError DbError::pool_timed_out() { return {Kind::PoolTimedOut, 0, {}}; }
DbError DbError::pool_closed() { return {Kind::PoolClosed, 0, {}}; }
DbError DbError::row_not_found() { return {Kind::RowNotFound, 0, {}}; }
DbError DbError::column_not_found(std::string column) { return {Kind::ColumnNotFound, 0, std::move(column)}; }
// The error keeps a single string, so column and message are joined here: "id" and "not a number"
// display as "error occurred while decoding column id: not a number".
DbError DbError::column_decode(std::string column, std::string message) {
  return {Kind::ColumnDecode, 0, std::move(column) + ": " + std::move(message)};
}
DbError DbError::protocol(std::string message) { return {Kind::Protocol, 0, std::move(message)}; }
DbError DbError::migrate(std::string text) { return {Kind::Migrate, 0, std::move(text)}; }
DbError DbError::secret_store(std::string text) { return {Kind::SecretStore, 0, std::move(text)}; }

// The low byte of an extended code is SQLite's primary code, so extended forms of SQLITE_FULL
// match too, while 266 (a read error) reduces to 10 and does not.
bool DbError::is_disk_full() const { return kind_ == Kind::Database && (code_ & 0xff) == SQLITE_FULL; }

std::string DbError::display() const {
  switch (kind_) {
    case Kind::Database:
      // The one database failure a user can mend alone: said in their words, wherever it shows.
      if (is_disk_full()) return std::string(kDiskFullText);
      return "error returned from database: (code: " + std::to_string(code_) + ") " + message_;
    case Kind::Io: return "error communicating with database: " + message_;
    case Kind::PoolTimedOut: return "pool timed out while waiting for an open connection";
    case Kind::PoolClosed: return "attempted to acquire a connection on a closed pool";
    case Kind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
    case Kind::ColumnNotFound: return "no column found for name: " + message_;
    case Kind::ColumnDecode: return "error occurred while decoding column " + message_;
    case Kind::Protocol: return "encountered unexpected or invalid data: " + message_;
    case Kind::Migrate: return message_;
    case Kind::SecretStore: return message_;
  }
  // Reached only if kind_ holds a value outside the listed kinds.
  return message_;
}

}  // namespace brisel_core::database
