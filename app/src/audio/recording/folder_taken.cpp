/*
 * Builds yes-or-no tests for a candidate folder path by joining two lookups: the database rows,
 * then the followed record. Each builder returns a closure that does its lookups when called, so
 * one test can serve many candidates. The closures differ in what they own and what they borrow.
 */
#include "audio/recording/folder_taken.h"

#include <utility>

#include "audio/recording/followed_record.h"
#include "database/connection.h"
#include "database/pool.h"
#include "database/state.h"
#include "shell/app_handle.h"
#include "settings/meeting_removals.h"

namespace app_lib::audio::folder_taken {

namespace fs = std::filesystem;
namespace places = brisel_core::recording::meeting_places;

namespace {

bool named_by_rows(brisel_core::database::Pool& pool, const fs::path& folder) {
  auto conn = pool.acquire();
  // With no connection the answer is true, so a renamer trying "_2" goes on to "_3".
  return !conn || brisel_core::settings::meeting_removals::folder_named(**conn, folder);
}

}  // namespace

bool followed_elsewhere(const fs::path& data_dir, const fs::path& folder, const std::string& own_record) {
  return followed_record::named_by_another(followed_record::read(data_dir), folder, own_record);
}

// Pool and record are captured by reference: both must outlive the returned test, which sees later
// changes to the record.
places::FolderTaken in_start(brisel_core::database::Pool& pool, const std::vector<followed_record::Entry>& record, std::string own_record) {
  return [&pool, &record, own_record = std::move(own_record)](const fs::path& folder) {
    return named_by_rows(pool, folder) || followed_record::named_by_another(record, folder, own_record);
  };
}

places::FolderTaken in_library(std::shared_ptr<brisel_core::database::Pool> pool, std::optional<fs::path> data_dir, std::string own_record) {
  return [pool = std::move(pool), data_dir = std::move(data_dir), own_record = std::move(own_record)](const fs::path& folder) {
    // A null pool skips the rows; a hit here saves reading the record file.
    if (pool && named_by_rows(*pool, folder)) return true;
    return data_dir && followed_elsewhere(*data_dir, folder, own_record);
  };
}

places::FolderTaken of_app(shell::AppHandle& app, bool with_records) {
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return {};
  const auto data = app.app_data_dir();
  return in_library(state->pool(), with_records && data ? std::optional<fs::path>(*data) : std::nullopt);
}

places::FolderTaken either(places::FolderTaken first, places::FolderTaken second) {
  // With both empty this returns an empty function, so callers must test the result before calling
  // it.
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](const fs::path& folder) { return first(folder) || second(folder); };
}

}  // namespace app_lib::audio::folder_taken
