// The errors of the SQL layer, with the texts callers, logs and pages show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brisel_core::database {

inline constexpr std::string_view kDiskFullText = "The disk is full. Free some space and try again.";

class DbError {
 public:
  enum class Kind {
    Database,        // SQLite refused a statement or an open
    Io,              // a file-system failure around the database
    PoolTimedOut,    // no connection within the pool's wait
    PoolClosed,      // the pool was closed
    RowNotFound,     // a query that had to return a row returned none
    ColumnNotFound,  // a result row lacks a column a record reads
    ColumnDecode,    // a column's stored value does not fit the field
    Protocol,        // a repository's own check of the data failed
    Migrate,         // the migration runner refused or failed
    SecretStore,     // the secret store that holds keys and tokens could not be used
  };

  static DbError database(int extended_code, std::string message);
  static DbError io(std::string message);
  static DbError pool_timed_out();
  static DbError pool_closed();
  static DbError row_not_found();
  static DbError column_not_found(std::string column);
  static DbError column_decode(std::string column, std::string message);
  static DbError protocol(std::string message);
  // `text` is the whole display text of a migration failure.
  static DbError migrate(std::string text);
  // `text` is the secret store's own text, shown as it is.
  static DbError secret_store(std::string text);

  Kind kind() const { return kind_; }
  // SQLite's extended result code, for Database errors; 0 otherwise.
  int code() const { return code_; }
  const std::string& message() const { return message_; }

  // Whether SQLite ran out of room on the disk.
  bool is_disk_full() const;

  // "error returned from database: (code: 11) database disk image is malformed", and so on; a
  // full disk reads kDiskFullText.
  std::string display() const;

 private:
  DbError(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_ = 0;
  std::string message_;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

}  // namespace brisel_core::database
