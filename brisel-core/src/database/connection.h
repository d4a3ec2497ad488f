// A small RAII layer over SQLite: connections with a statement cache, statements with typed
// binding, and rows read by column name under the rules every row type follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/date_time.h"
#include "database/db_error.h"
#include "database/write_queue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brisel_core::database {

using Bytes = std::vector<std::uint8_t>;

// One value to bind to a statement parameter.
struct Null {};
class Value {
 public:
  Value(Null) : kind_(Kind::Null) {}
  Value(std::nullptr_t) : kind_(Kind::Null) {}
  Value(std::nullopt_t) : kind_(Kind::Null) {}
  Value(bool v) : kind_(Kind::Integer), integer_(v ? 1 : 0) {}
  Value(int v) : kind_(Kind::Integer), integer_(v) {}
  Value(long v) : kind_(Kind::Integer), integer_(v) {}
  Value(long long v) : kind_(Kind::Integer), integer_(v) {}
  Value(unsigned v) : kind_(Kind::Integer), integer_(v) {}
  Value(unsigned long v) : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(v)) {}
  Value(double v) : kind_(Kind::Real), real_(v) {}
  Value(std::string_view v) : kind_(Kind::Text), text_(v) {}
  Value(const std::string& v) : kind_(Kind::Text), text_(v) {}
  Value(const char* v) : kind_(Kind::Text), text_(v) {}
  Value(std::string&& v) : kind_(Kind::Text), text_(std::move(v)) {}
  // Times are bound in the stored form.
  Value(DateTimeUtc v) : kind_(Kind::Text), text_(to_db_text(v)) {}
  Value(std::span<const std::uint8_t> v) : kind_(Kind::Blob), blob_(v.begin(), v.end()) {}
  Value(const Bytes& v) : kind_(Kind::Blob), blob_(v) {}
  template <typename T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value(Null{})) {}

  enum class Kind { Null, Integer, Real, Text, Blob };
  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  const std::string& text() const { return text_; }
  const Bytes& blob() const { return blob_; }

 private:
  Kind kind_;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string text_;
  Bytes blob_;
};

// The current row of a statement. Reads follow the row-type rules: a missing column fails; a
// stored NULL gives the empty value for required fields (a read error for times) and nothing for
// optional ones; any other storage class than the field's fails.
class Row {
 public:
  // `names` are the statement's column names, looked up once per statement.
  Row(sqlite3_stmt* stmt, const std::vector<std::string_view>& names) : stmt_(stmt), names_(&names) {}

  bool has(std::string_view column) const { return index(column) >= 0; }

  DbResult<std::string> text(std::string_view column) const;
  DbResult<std::optional<std::string>> optional_text(std::string_view column) const;
  // The text as the statement holds it, without a copy: valid until the statement steps again.
  DbResult<std::optional<std::string_view>> optional_text_view(std::string_view column) const;
  DbResult<std::int64_t> integer(std::string_view column) const;
  DbResult<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  DbResult<double> real(std::string_view column) const;
  DbResult<std::optional<double>> optional_real(std::string_view column) const;
  DbResult<bool> boolean(std::string_view column) const;
  DbResult<DateTimeUtc> time(std::string_view column) const;
  DbResult<std::optional<DateTimeUtc>> optional_time(std::string_view column) const;
  DbResult<std::optional<Bytes>> optional_bytes(std::string_view column) const;

  int column_count() const;
  std::string column_name(int i) const;

 private:
  int index(std::string_view column) const;
  DbResult<int> require(std::string_view column) const;
  sqlite3_stmt* stmt_;
  const std::vector<std::string_view>* names_;
};

class Connection;

// A prepared statement borrowed from its connection's cache; returned (reset, bindings cleared)
// when it goes out of scope.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds `value` to the 1-based parameter `index`.
  DbResult<void> bind(int index, const Value& value);
  // Binds the values in order, starting at parameter 1.
  DbResult<void> bind_all(std::initializer_list<Value> values);

  // Advances: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  Row row();

  // Runs to the end and returns the number of rows changed.
  DbResult<std::int64_t> execute();

 private:
  friend class Connection;
  Statement(Connection& connection, sqlite3_stmt* stmt, std::string sql);
  Connection* connection_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  std::vector<std::string_view> names_;
  // Held by a write outside a transaction from its first step until it has ended; destroyed
  // after the statement is reset, which is when SQLite lets go of the write lock.
  WriteTurn turn_;
};

// The error text of a database file that can be read but not written.
inline constexpr std::string_view kReadOnlyFileText = "the database file is read-only";

struct OpenOptions {
  bool create = false;             // create the file when missing
  bool read_only = false;
  int busy_timeout_ms = 5000;
  // How long a write waits for its turn behind this process's other writers to the same file
  // before it fails as SQLite's own "database is locked" would.
  std::chrono::milliseconds write_turn_timeout{30'000};
  bool foreign_keys = true;
  std::size_t statement_cache = 100;
};

class Connection {
 public:
  static DbResult<std::unique_ptr<Connection>> open(const std::string& path, const OpenOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares `sql`, or takes it from the cache.
  DbResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  DbResult<void> execute_script(std::string_view sql);
  // Prepares, binds and runs one statement; returns the number of rows changed.
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> values = {});

  // Runs the statement and maps every row; `map` returns the record or the read error.
  template <typename T, typename Map>
  DbResult<std::vector<T>> fetch_all(std::string_view sql, std::initializer_list<Value> values, Map&& map) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(values); !b) return std::unexpected(b.error());
    std::vector<T> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto record = map(stmt->row());
      if (!record) return std::unexpected(record.error());
      out.push_back(std::move(*record));
    }
  }

  // The first row mapped, or nothing when there is none.
  template <typename T, typename Map>
  DbResult<std::optional<T>> fetch_optional(std::string_view sql, std::initializer_list<Value> values, Map&& map) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(values); !b) return std::unexpected(b.error());
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<T>{};
    auto record = map(stmt->row());
    if (!record) return std::unexpected(record.error());
    return std::optional<T>(std::move(*record));
  }

  // The first row mapped; RowNotFound when there is none.
  template <typename T, typename Map>
  DbResult<T> fetch_one(std::string_view sql, std::initializer_list<Value> values, Map&& map) {
    auto found = fetch_optional<T>(sql, values, std::forward<Map>(map));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(DbError::row_not_found());
    return std::move(**found);
  }

  // Runs `work` inside BEGIN IMMEDIATE ... COMMIT, once this connection's turn among the
  // process's writers to the file has come; rolls back when it fails (a failed rollback's error
  // is returned in place of the work's).
  DbResult<void> transaction(const std::function<DbResult<void>(Connection&)>& work);
  // As transaction, without taking the write lock: for reads that must see one snapshot.
  DbResult<void> read_transaction(const std::function<DbResult<void>(Connection&)>& work);

  // A cheap round trip that proves the connection still answers.
  bool ping();

  DbError last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db, std::size_t cache_size) : db_(db), cache_size_(cache_size) {}
  DbResult<void> run_in_transaction(std::string_view begin, const std::function<DbResult<void>(Connection&)>& work);
  void give_back(std::string sql, sqlite3_stmt* stmt);
  // Waits for this connection's turn to write; an empty turn for a connection that has no queue
  // (in memory, read only).
  DbResult<WriteTurn> write_turn();
  // Whether stepping `stmt` writes outside an explicit transaction, and so needs a turn.
  bool writes_alone(sqlite3_stmt* stmt) const;

  sqlite3* db_;
  std::size_t cache_size_;
  std::shared_ptr<WriteQueue> writes_;
  std::chrono::milliseconds write_turn_timeout_{};
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

}  // namespace brisel_core::database
