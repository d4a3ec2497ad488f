#include "database/startup_problem.h"

#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <string_view>

#include "shell/handed_once.h"

namespace app_lib::database::startup_problem {
namespace fs = std::filesystem;
using brisel_core::database::DbError;

namespace {

// The application's notice, from its database's failed open to its stop.
struct Slot : shell::HandedOnce<shell::ProblemNotice> {};

Slot& slot_of(shell::AppHandle& app) { return *app.state().get_or_make<Slot>(); }

// Matches the displayed text, case included. Rewording one of those errors elsewhere quietly moves
// its headline to a later test or the general sentence.
bool says(const DbError& error, std::string_view part) { return error.display().find(part) != std::string::npos; }

// A file that exists but may not be written (its mode, or a file system mounted read-only).
bool cannot_write(const fs::path& file) {
  std::error_code ec;
  // A missing file or a folder gives false, so neither is reported as read-only.
  return fs::is_regular_file(file, ec) && ::access(file.c_str(), W_OK) != 0;
}

// What is wrong, in one sentence a user can act on.
std::string headline(const fs::path& data_folder, const DbError& error, const brisel_core::database::OpenReport& report) {
  namespace db = brisel_core::database;
  std::error_code ec;
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_READONLY_DBMOVED is
  // 1032, and 1032 & 0xff is 8, SQLITE_READONLY. Errors of another kind give 0, which matches none
  // of the codes tested below.
  const int primary = error.kind() == DbError::Kind::Database ? (error.code() & 0xff) : 0;
  if (error.is_disk_full() || report.copy_short_of_room || says(error, "No space left")) {
    return "The disk is full, so Brisel cannot open your meetings. Free some space and start Brisel again.";
  }
  // Must come before the SQLITE_CANTOPEN test, whose advice about folder rights would not help
  // here.
  if (fs::is_directory(fs::path(data_folder) / "meeting_minutes.sqlite", ec)) {
    return "Where Brisel keeps your meetings database there is a folder, not a file.";
  }
  if (says(error, db::kEmptyWithLog)) {
    return "Your meetings database file is empty, but the log beside it still holds your meetings. "
           "Brisel has not opened them, so that nothing more is lost.";
  }
  // The file's own mode is tested whatever the error says, so a read-only file gets this sentence
  // even if the error is about something further down.
  if (says(error, db::kReadOnlyFileText) || primary == SQLITE_READONLY || cannot_write(data_folder / "meeting_minutes.sqlite")) {
    return "Your meetings database can be read but not written, so nothing could be saved. "
           "Make the file and its folder writable for you and start Brisel again.";
  }
  if (says(error, "missing in the resolved migrations")) {
    return "Your meetings database was last used by a newer version of Brisel. Install that version or a later one to open it.";
  }
  if (says(error, "is partially applied")) {
    return "An update of your meetings database stopped halfway. Brisel has left it as it is.";
  }
  if (says(error, "has been modified")) {
    return "Your meetings database was updated by a different build of Brisel, which this version cannot follow safely.";
  }
  if (primary == SQLITE_NOTADB) return "The file that should hold your meetings is not a database Brisel can read.";
  // Comes before the damage texts, because their sentence says a repair was tried and failed,
  // while here none was made.
  if (report.left_unrepaired) {
    return "Your meetings database is damaged. Brisel has not repaired it, since another copy of Brisel may be using it: quit every other "
           "copy and start Brisel again where it can make sure it is the only one.";
  }
  if (says(error, "malformed") || says(error, "corrupt")) return "Your meetings database is damaged, and Brisel could not repair it.";
  // An Io error has primary 0, so its kind has to be tested by itself.
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || error.kind() == DbError::Kind::Io) {
    return "Brisel cannot open or write its data folder. Check that the folder belongs to you and that you may write to it.";
  }
  return "Brisel could not open your meetings database.";
}

}  // namespace

shell::ProblemNotice describe(const fs::path& data_folder, const DbError& error, const brisel_core::database::OpenReport& report) {
  shell::ProblemNotice notice;
  notice.title = "Brisel cannot open your meetings";
  notice.headline = headline(data_folder, error, report);
  notice.lines.push_back("Your meetings are kept in " + data_folder.string() + ".");
  // Three cases: a copy was made, a copy was tried and failed, or neither. The last line is
  // reached only when the report holds no copy and no copy error.
  if (report.copy) {
    notice.lines.push_back("A copy of the database files as Brisel found them is in " + report.copy->string() + ".");
  } else if (!report.copy_error.empty()) {
    notice.lines.push_back("Brisel could not keep a copy of the database files (" + report.copy_error + "), so it has not opened them.");
  } else {
    notice.lines.push_back("Nothing was copied or changed.");
  }
  notice.lines.push_back("Details: " + error.display());
  notice.folder = data_folder;
  return notice;
}

void remember(shell::AppHandle& app, shell::ProblemNotice notice) {
  slot_of(app).put(std::move(notice));
}

std::optional<shell::ProblemNotice> take(shell::AppHandle& app) {
  return slot_of(app).take();
}

}  // namespace app_lib::database::startup_problem
