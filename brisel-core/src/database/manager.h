// The owner of the one database: finds or makes the file, adopts an older back end's file, opens
// the pool and brings the schema forward; recovers once from a damaged write-ahead log.
#pragma once

#include <filesystem>
#include <memory>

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

class DatabaseManager {
 public:
  // Opens `database`, creating it in WAL mode or adopting `legacy` when it is missing, opens the
  // pool and runs the migrations.
  static DbResult<std::shared_ptr<DatabaseManager>> open(const std::filesystem::path& database,
                                                         const std::filesystem::path& legacy,
                                                         PoolOptions options = {});

  // Opens the database of the data folder (creating the folder when missing). When the first
  // open fails with damage ("malformed" or "corrupt"), the damaged files are first copied into a
  // dated backup folder beside the database, then the database is rebuilt from that copy when it
  // can be read, else its write-ahead log is set aside, and the open is tried once more.
  static DbResult<std::shared_ptr<DatabaseManager>> open_in_folder(const std::filesystem::path& folder,
                                                                   PoolOptions options = {});

  // Copies an older database file to `destination` through SQLite, so that whatever its
  // write-ahead log holds comes along; the source is opened read-only and never changed.
  static DbResult<void> copy_database(const std::filesystem::path& source, const std::filesystem::path& destination);

  // Folds the write-ahead log back into the file (a failure is logged) and closes the pool,
  // waiting for connections in use to come back.
  void cleanup();

  std::shared_ptr<Pool> pool() const { return pool_; }

  explicit DatabaseManager(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace brisel_core::database
