/*
 * Runs the check on its own connection and sorts the result into an outcome, while Hold objects
 * can interrupt it from other threads. They meet in a hold count and a connection handle, both
 * guarded by one mutex.
 */
#include "database/integrity_check.h"

#include <sqlite3.h>

#include <mutex>

#include "database/connection.h"

namespace brisel_core::database::integrity_check {
namespace {

std::mutex CHECK_MUTEX;
// A count rather than a flag, so holds may overlap: when one of two ends, 1 remains and checks
// stay held off.
int CHECK_HOLDS = 0;
// The connection of the check under way, to interrupt; null when none runs.
sqlite3* CHECK_RUNNING = nullptr;

bool found_damage(const DbError& e) {
  const int primary = e.code() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

Hold::Hold() {
  std::lock_guard guard(CHECK_MUTEX);
  ++CHECK_HOLDS;
  // Called under the mutex, so run() cannot clear the handle and close its connection meanwhile.
  if (CHECK_RUNNING) sqlite3_interrupt(CHECK_RUNNING);
}

Hold::~Hold() {
  std::lock_guard guard(CHECK_MUTEX);
  --CHECK_HOLDS;
}

Result run(const std::filesystem::path& database) {
  {
    std::lock_guard guard(CHECK_MUTEX);
    if (CHECK_HOLDS > 0) return {Outcome::GaveWay, "held off"};
  }
  auto connection = Connection::open(database.string(), OpenOptions{.read_only = true, .foreign_keys = false});
  if (!connection) {
    if (found_damage(connection.error())) return {Outcome::Damaged, connection.error().display()};
    return {Outcome::Failed, connection.error().display()};
  }
  {
    std::lock_guard guard(CHECK_MUTEX);
    // A Hold taken while the file was being opened wins.
    if (CHECK_HOLDS > 0) return {Outcome::GaveWay, "held off"};
    CHECK_RUNNING = (*connection)->handle();
  }
  std::string findings;
  auto rows = (*connection)->fetch_all<std::string>("PRAGMA quick_check", {}, [](const Row& r) { return r.text("quick_check"); });
  {
    // Must come before the connection is destroyed on return, or a later Hold would interrupt a
    // closed handle.
    std::lock_guard guard(CHECK_MUTEX);
    CHECK_RUNNING = nullptr;
  }
  if (!rows) {
    if ((rows.error().code() & 0xff) == SQLITE_INTERRUPT) return {Outcome::GaveWay, "interrupted"};
    if (found_damage(rows.error())) return {Outcome::Damaged, rows.error().display()};
    return {Outcome::Failed, rows.error().display()};
  }
  // Anything but a single "ok" row counts as damage, even an empty result.
  if (rows->size() == 1 && rows->front() == "ok") return {Outcome::Sound, "ok"};
  for (const auto& line : *rows) findings += (findings.empty() ? "" : "\n") + line;
  return {Outcome::Damaged, findings};
}

}  // namespace brisel_core::database::integrity_check
