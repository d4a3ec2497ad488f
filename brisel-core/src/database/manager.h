// The owner of the one database: finds or makes the file, adopts an older back end's file, opens
// the pool and brings the schema forward; recovers once from a damaged write-ahead log.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::database {

// The files of the database in the application data folder.
struct DatabasePaths {
  explicit DatabasePaths(const std::filesystem::path& folder);
  std::filesystem::path folder;
  std::filesystem::path database;  // meeting_minutes.sqlite
  std::filesystem::path legacy;    // meeting_minutes.db, an older back end's file
  std::filesystem::path wal;       // meeting_minutes.sqlite-wal
  std::filesystem::path shm;       // meeting_minutes.sqlite-shm
};

// The error text of an empty database file beside a write-ahead log that holds data.
inline constexpr std::string_view kEmptyWithLog = "the database file is empty but its write-ahead log holds data";

// What an open of the data folder did with the files, for the user's eyes.
struct OpenReport {
  // The folder that holds a byte-for-byte copy of the files as they were found, when one was made.
  std::optional<std::filesystem::path> copy;
  // Why a copy that was needed could not be made (the operating system's words).
  std::string copy_error;
  // That copy failed for want of room: the disk was full, or a file was too large for it.
  bool copy_short_of_room = false;
  // The database was damaged and has been rebuilt from the copy.
  bool repaired = false;
};

class DatabaseManager {
 public:
  // Opens `database`, creating it in WAL mode or adopting `legacy` when it is missing, opens the
  // pool and runs the migrations.
  static DbResult<std::shared_ptr<DatabaseManager>> open(const std::filesystem::path& database,
                                                         const std::filesystem::path& legacy,
                                                         PoolOptions options = {});

  // Opens the database of the data folder (creating the folder when missing). Before any
  // connection, when a write-ahead log lies beside the database, the three files are copied byte
  // for byte into a dated folder beside them (the newest three such copies are kept); when no copy
  // can be made, nothing is opened. An empty database file beside a log that holds data is
  // damage and is not opened. When the open fails, the files are copied likewise into a folder
  // named "meeting_minutes-damaged-..." that is never pruned (a damaged copy that already holds
  // the files as they are is named instead of making another). On damage ("malformed" or
  // "corrupt") the database is then rebuilt from a scratch copy of that copy when it can be
  // read, else its log is set aside, and the open is tried once more; the log and its index go
  // only while the kept copy holds them as they were found. No kept copy is ever opened.
  // `report`, when given, says what was copied.
  static DbResult<std::shared_ptr<DatabaseManager>> open_in_folder(const std::filesystem::path& folder,
                                                                   PoolOptions options = {}, OpenReport* report = nullptr);

  // Copies an older database file to `destination` through SQLite, so that whatever its
  // write-ahead log holds comes along; the source is opened read-only and never changed.
  static DbResult<void> copy_database(const std::filesystem::path& source, const std::filesystem::path& destination);

  // Copies the database files of `folder` byte for byte into a new "meeting_minutes-damaged-..."
  // folder beside them, kept until the user removes it, and answers that folder; when a damaged
  // copy already holds the files as they are, or one was kept of this same library before (its
  // damage found in an earlier run: one library keeps one copy), answers that one instead. With `writers` (the
  // pool of the open database), the copy is made while none of them can commit.
  static DbResult<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& folder, Pool* writers = nullptr);

  // Removes the copy folders of `folder` (they hold the meetings as they were), the copies of a
  // database that failed to open too unless `keep_damaged`; answers what could not be removed,
  // with the reason.
  static std::vector<std::string> remove_copies(const std::filesystem::path& folder, bool keep_damaged = false);

  // The "meeting_minutes-damaged-..." folders of `folder`: each may be the only copy of a library
  // that failed to open.
  static std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& folder);

  // Folds the write-ahead log back into the file (a failure is logged) and closes the pool,
  // waiting for connections in use to come back.
  void cleanup();

  std::shared_ptr<Pool> pool() const { return pool_; }

  explicit DatabaseManager(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace brisel_core::database
