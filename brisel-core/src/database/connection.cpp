#include "database/connection.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "log/log.h"

namespace brisel_core::database {
namespace {

DbError error_of(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  // A write that the file system refused for want of space is a full disk, whichever layer of
  // SQLite saw it first.
  if ((code & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC) return DbError::database(SQLITE_FULL, sqlite3_errstr(SQLITE_FULL));
  return DbError::database(code, sqlite3_errmsg(db));
}

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

std::string column_text(sqlite3_stmt* stmt, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}

}  // namespace

// --- Row ------------------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }
std::string Row::column_name(int i) const { return sqlite3_column_name(stmt_, i); }

int Row::index(std::string_view column) const {
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return static_cast<int>(i);
  }
  return -1;
}

DbResult<int> Row::require(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return std::unexpected(DbError::column_not_found(std::string(column)));
  return i;
}

#define BRISEL_COLUMN(var, column)                 \
  auto var##_found = require(column);              \
  if (!var##_found) return std::unexpected(var##_found.error()); \
  const int var = *var##_found;                    \
  const int var##_type = sqlite3_column_type(stmt_, var)

namespace {
DbError mismatch(std::string_view column, const char* wanted, int type) {
  return DbError::column_decode(std::string(column), std::string("mismatched types; the field wants ") + wanted +
                                                         " but the stored value is " + storage_name(type));
}
}  // namespace

DbResult<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  BRISEL_COLUMN(i, column);
  if (i_type == SQLITE_NULL) return std::optional<std::string>{};
  if (i_type != SQLITE_TEXT) return std::unexpected(mismatch(column, "TEXT", i_type));
  return column_text(stmt_, i);
}

DbResult<std::optional<std::string_view>> Row::optional_text_view(std::string_view column) const {
  BRISEL_COLUMN(i, column);
  if (i_type == SQLITE_NULL) return std::optional<std::string_view>{};
  if (i_type != SQLITE_TEXT) return std::unexpected(mismatch(column, "TEXT", i_type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string_view();
}

DbResult<std::string> Row::text(std::string_view column) const {
  auto v = optional_text(column);
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::string());
}

DbResult<std::optional<std::int64_t>> Row::optional_integer(std::string_view column) const {
  BRISEL_COLUMN(i, column);
  if (i_type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (i_type != SQLITE_INTEGER) return std::unexpected(mismatch(column, "INTEGER", i_type));
  return sqlite3_column_int64(stmt_, i);
}

DbResult<std::int64_t> Row::integer(std::string_view column) const {
  auto v = optional_integer(column);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

DbResult<std::optional<double>> Row::optional_real(std::string_view column) const {
  BRISEL_COLUMN(i, column);
  if (i_type == SQLITE_NULL) return std::optional<double>{};
  if (i_type != SQLITE_FLOAT) return std::unexpected(mismatch(column, "REAL", i_type));
  return sqlite3_column_double(stmt_, i);
}

DbResult<double> Row::real(std::string_view column) const {
  auto v = optional_real(column);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0.0);
}

DbResult<bool> Row::boolean(std::string_view column) const {
  auto v = optional_integer(column);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

DbResult<std::optional<DateTimeUtc>> Row::optional_time(std::string_view column) const {
  BRISEL_COLUMN(i, column);
  switch (i_type) {
    case SQLITE_NULL: return std::optional<DateTimeUtc>{};
    case SQLITE_INTEGER: {
      const std::int64_t n = sqlite3_column_int64(stmt_, i);
      if (auto t = from_unix_seconds(n)) return *t;
      return std::unexpected(DbError::column_decode(std::string(column), "invalid datetime: " + std::to_string(n)));
    }
    case SQLITE_FLOAT: {
      const double day = sqlite3_column_double(stmt_, i);
      if (auto t = from_julian_day(day)) return *t;
      return std::unexpected(DbError::column_decode(std::string(column), "invalid datetime: " + column_text(stmt_, i)));
    }
    case SQLITE_TEXT: {
      const std::string text = column_text(stmt_, i);
      if (auto t = parse_db_time(text)) return *t;
      return std::unexpected(DbError::column_decode(std::string(column), "invalid datetime: " + text));
    }
    default: return std::unexpected(mismatch(column, "a time", i_type));
  }
}

DbResult<DateTimeUtc> Row::time(std::string_view column) const {
  auto v = optional_time(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(DbError::column_decode(std::string(column), "invalid datetime: "));
  return **v;
}

DbResult<std::optional<Bytes>> Row::optional_bytes(std::string_view column) const {
  BRISEL_COLUMN(i, column);
  if (i_type == SQLITE_NULL) return std::optional<Bytes>{};
  if (i_type != SQLITE_BLOB && i_type != SQLITE_TEXT) return std::unexpected(mismatch(column, "BLOB", i_type));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return Bytes(p, p + n);
}

#undef BRISEL_COLUMN

// --- Statement ------------------------------------------------------------------------------------

Statement::Statement(Connection& connection, sqlite3_stmt* stmt, std::string sql)
    : connection_(&connection), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      names_(std::move(other.names_)),
      turn_(std::move(other.turn_)) {}

Row Statement::row() {
  // Column names stay valid until the statement is finalized; read them once.
  if (names_.empty()) {
    const int n = sqlite3_column_count(stmt_);
    names_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) names_.emplace_back(sqlite3_column_name(stmt_, i));
  }
  return Row(stmt_, names_);
}

Statement::~Statement() {
  if (stmt_) connection_->give_back(std::move(sql_), stmt_);
}

DbResult<void> Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Value::Kind::Null: rc = sqlite3_bind_null(stmt_, index); break;
    case Value::Kind::Integer: rc = sqlite3_bind_int64(stmt_, index, value.integer()); break;
    case Value::Kind::Real: rc = sqlite3_bind_double(stmt_, index, value.real()); break;
    case Value::Kind::Text:
      rc = sqlite3_bind_text64(stmt_, index, value.text().data(), value.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Value::Kind::Blob:
      rc = sqlite3_bind_blob64(stmt_, index, value.blob().data(), value.blob().size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) return std::unexpected(connection_->last_error());
  return {};
}

DbResult<void> Statement::bind_all(std::initializer_list<Value> values) {
  int index = 1;
  for (const auto& v : values) {
    if (auto r = bind(index++, v); !r) return r;
  }
  return {};
}

DbResult<bool> Statement::step() {
  if (connection_->writes_alone(stmt_)) {
    auto turn = connection_->write_turn();
    if (!turn) return std::unexpected(turn.error());
    turn_ = std::move(*turn);
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // A write on its own has committed once it is done.
    turn_ = WriteTurn();
    return false;
  }
  // The connection's error is the statement's; keep it before a reset could clear it.
  auto error = connection_->last_error();
  sqlite3_reset(stmt_);
  turn_ = WriteTurn();
  return std::unexpected(error);
}

DbResult<std::int64_t> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// --- Connection -----------------------------------------------------------------------------------

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, const OpenOptions& options) {
  sqlite3* db = nullptr;
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  // Each connection is used by one thread at a time (the pool hands it out), so SQLite's own
  // per-connection mutex is not needed.
  flags |= SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = db ? error_of(db) : DbError::database(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> connection(new Connection(db, options.statement_cache));
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // One queue per file, under the name SQLite resolved it to: an in-memory or temporary
  // database (no name) is this connection's alone, and a read-only one never writes.
  if (const char* file = sqlite3_db_filename(db, "main"); file && *file && !options.read_only) {
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(file, ec);
    connection->writes_ = WriteQueue::for_file(ec ? std::string(file) : canonical.string());
    connection->write_turn_timeout_ = options.write_turn_timeout;
  }
  // A connection that failed to open never folds a log into its file as it closes: the file may
  // be damaged, or the log may not be its own, and the log is then all there is.
  auto refuse = [&](DbError error) -> DbResult<std::unique_ptr<Connection>> {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::unexpected(std::move(error));
  };
  if (options.foreign_keys) {
    if (auto r = connection->execute_script("PRAGMA foreign_keys = ON"); !r) return refuse(r.error());
  }
  // SQLite opens lazily; reading the schema now makes a file that is no database fail the open
  // rather than the first query.
  if (auto r = connection->execute_script("SELECT 1 FROM sqlite_master LIMIT 1"); !r) return refuse(r.error());
  // SQLite falls back to reading a file it may not write; every save would then fail later.
  if (!options.read_only && sqlite3_db_readonly(db, "main") == 1) {
    return refuse(DbError::database(SQLITE_READONLY, std::string(kReadOnlyFileText)));
  }
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

DbError Connection::last_error() const { return error_of(db_); }

DbResult<Statement> Connection::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      std::string text = std::move(it->first);
      cache_.erase(it);
      return Statement(*this, stmt, std::move(text));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  if (!stmt) return std::unexpected(DbError::protocol("empty statement"));
  return Statement(*this, stmt, std::string(sql));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  cache_.emplace_front(std::move(sql), stmt);
  while (cache_.size() > cache_size_) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

DbResult<void> Connection::execute_script(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError error = DbError::database(sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::unexpected(error);
  }
  return {};
}

DbResult<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(values); !b) return std::unexpected(b.error());
  return stmt->execute();
}

DbResult<void> Connection::run_in_transaction(std::string_view begin, const std::function<DbResult<void>(Connection&)>& work) {
  if (auto begun = execute_script(begin); !begun) return begun;
  DbResult<void> done;
  try {
    done = work(*this);
  } catch (...) {
    execute_script("ROLLBACK");
    throw;
  }
  if (done) done = execute_script("COMMIT");
  // SQLite may already have rolled back by itself (a full disk, an I/O error, a failed COMMIT):
  // a ROLLBACK then fails with "no transaction is active", and its error must not hide the one
  // that says what went wrong.
  if (!done && !sqlite3_get_autocommit(db_)) {
    if (auto rolled_back = execute_script("ROLLBACK"); !rolled_back) {
      log::warn("app_lib::database::manager", "Rolling back after \"{}\" failed too: {}", done.error().display(), rolled_back.error().display());
    }
  }
  return done;
}

DbResult<void> Connection::transaction(const std::function<DbResult<void>(Connection&)>& work) {
  // The turn first, so that only one writer of this process asks for the lock at a time; then
  // IMMEDIATE takes the write lock up front, so that no writer fails when it upgrades a read lock.
  auto turn = write_turn();
  if (!turn) return std::unexpected(turn.error());
  return run_in_transaction("BEGIN IMMEDIATE", work);
}

DbResult<WriteTurn> Connection::write_turn() {
  if (!writes_) return WriteTurn();
  auto turn = writes_->wait(std::chrono::steady_clock::now() + write_turn_timeout_);
  if (!turn) return std::unexpected(DbError::database(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)));
  return std::move(*turn);
}

bool Connection::writes_alone(sqlite3_stmt* stmt) const {
  // A statement already under way holds its turn; BEGIN, COMMIT and the like count as read-only.
  return writes_ && sqlite3_get_autocommit(db_) && !sqlite3_stmt_busy(stmt) && !sqlite3_stmt_readonly(stmt);
}

DbResult<void> Connection::read_transaction(const std::function<DbResult<void>(Connection&)>& work) {
  return run_in_transaction("BEGIN", work);
}

bool Connection::ping() { return execute_script("SELECT 1").has_value(); }

}  // namespace brisel_core::database
