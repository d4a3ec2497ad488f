/*
 * Runs the migrations a database has not yet recorded and stops when its history disagrees with
 * the given list. One pass creates the ledger table, looks for a failed row, loads the recorded
 * versions with their checksums, then walks the list, skipping what is recorded and running the
 * rest. Each script commits together with its ledger row, so an error leaves earlier migrations in
 * place and a later run carries on after them.
 */
#include "database/migrator.h"

#include <openssl/evp.h>

#include <chrono>
#include <map>

namespace brisel_core::database {
namespace {

// Swaps each {ledger} placeholder, 8 characters long, for the table name. The search restarts from
// the beginning after a replacement, so the name must not itself contain the placeholder or the
// loop would not end.
std::string ledger_sql(std::string_view text) {
  std::string sql(text);
  for (size_t at = sql.find("{ledger}"); at != std::string::npos; at = sql.find("{ledger}")) sql.replace(at, 8, kLedgerTable);
  return sql;
}

DbError general(const DbError& e) { return DbError::migrate("while executing migrations: " + e.display()); }

}  // namespace

// Works on the exact bytes, so even a changed space or line ending gives another checksum. The
// buffer has the 48 bytes of a SHA-384 digest.
Bytes migration_checksum(std::string_view script) {
  Bytes digest(48);
  unsigned int length = 0;
  // Empty when the digest fails, which no checksum of a migration is.
  if (EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1) length = 0;
  digest.resize(length);
  return digest;
}

DbResult<void> run_migrations(Connection& db, std::span<const Migration> migrations) {
  if (auto made = db.execute_script(ledger_sql(
          "CREATE TABLE IF NOT EXISTS {ledger} (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
          "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
          "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)"));
      !made) {
    return std::unexpected(general(made.error()));
  }

  // The outer result tells whether the query worked, the inner optional whether a failed row
  // exists, hence the double dereference below.
  auto dirty = db.fetch_optional<std::int64_t>(ledger_sql("SELECT version FROM {ledger} WHERE success = false ORDER BY version LIMIT 1"), {},
                                               [](const Row& r) { return r.integer("version"); });
  if (!dirty) return std::unexpected(general(dirty.error()));
  if (*dirty) {
    return std::unexpected(DbError::migrate("migration " + std::to_string(**dirty) +
                                            " is partially applied; fix it and remove its row from the " +
                                            std::string(kLedgerTable) + " table"));
  }

  struct Applied {
    std::int64_t version;
    Bytes checksum;
  };
  auto applied = db.fetch_all<Applied>(ledger_sql("SELECT version, checksum FROM {ledger} ORDER BY version"), {},
                                       [](const Row& r) -> DbResult<Applied> {
                                         auto v = r.integer("version");
                                         if (!v) return std::unexpected(v.error());
                                         auto c = r.optional_bytes("checksum");
                                         if (!c) return std::unexpected(c.error());
                                         // A null checksum becomes empty bytes. These match no
                                         // script, because an empty computed checksum is refused
                                         // below, so such a row is reported as modified.
                                         return Applied{*v, c->value_or(Bytes{})};
                                       });
  if (!applied) return std::unexpected(general(applied.error()));

  std::map<std::int64_t, const Migration*> known;
  for (const auto& m : migrations) known[m.version] = &m;
  std::map<std::int64_t, Bytes> ledger;
  // The whole ledger is checked for unknown versions before the first script runs.
  for (auto& a : *applied) {
    if (!known.contains(a.version)) {
      return std::unexpected(DbError::migrate("migration " + std::to_string(a.version) +
                                              " was previously applied but is missing in the resolved migrations"));
    }
    ledger[a.version] = std::move(a.checksum);
  }

  // The list is taken in the order given; nothing sorts it. A version missing from the ledger runs
  // even when a later one is recorded: with 1 and 3 recorded and 1, 2, 3 given, 2 runs.
  for (const auto& m : migrations) {
    const Bytes checksum = migration_checksum(m.script);
    if (checksum.empty()) {
      return std::unexpected(DbError::migrate("could not compute the checksum of migration " + std::to_string(m.version)));
    }
    if (auto it = ledger.find(m.version); it != ledger.end()) {
      if (it->second != checksum) {
        return std::unexpected(DbError::migrate("migration " + std::to_string(m.version) + " was previously applied but has been modified"));
      }
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    // Takes SQLite's write lock at once instead of at the script's first write. A script must not
    // hold its own BEGIN or COMMIT: a nested BEGIN fails, and a COMMIT would end the transaction
    // before the ledger row is in.
    if (auto begun = db.execute_script("BEGIN IMMEDIATE"); !begun) return std::unexpected(general(begun.error()));
    if (auto ran = db.execute_script(m.script); !ran) {
      db.execute_script("ROLLBACK");
      return std::unexpected(DbError::migrate("while executing migration " + std::to_string(m.version) + ": " + ran.error().display()));
    }
    // The -1 holds the place of the duration, which is not known until the commit is done.
    auto recorded = db.execute(ledger_sql("INSERT INTO {ledger} (version, description, success, checksum, execution_time) "
                                          "VALUES (?, ?, TRUE, ?, -1)"),
                               {m.version, m.description, checksum});
    if (!recorded) {
      db.execute_script("ROLLBACK");
      return std::unexpected(general(recorded.error()));
    }
    if (auto committed = db.execute_script("COMMIT"); !committed) {
      // A COMMIT that fails, for example on a busy database, can leave the transaction open.
      db.execute_script("ROLLBACK");
      return std::unexpected(general(committed.error()));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // If this update fails the caller gets an error, yet the migration stays applied with -1 as
    // its time, and the next run skips it.
    auto timed = db.execute(ledger_sql("UPDATE {ledger} SET execution_time = ? WHERE version = ?"),
                            {static_cast<std::int64_t>(elapsed), m.version});
    if (!timed) return std::unexpected(general(timed.error()));
  }
  return {};
}

}  // namespace brisel_core::database
