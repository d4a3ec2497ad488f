#include "settings/privacy/wipe.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <vector>

#include "database/secure_delete.h"
#include "settings/meeting_removals.h"
#include "settings/privacy/erasure_session.h"
#include "settings/retention.h"
#include "settings/retention_lock.h"
#include "text/unicode.h"

namespace brisel_core::settings::privacy::wipe {
namespace {

using database::Connection;
using database::DbError;
using database::DbResult;

constexpr std::string_view kFailed = "Delete everything failed: ";
constexpr std::string_view kOwnSpeaker = "speaker-me";

// Speakers other than the user's own that no line and no edit of a remaining meeting names.
constexpr std::string_view kUnusedSpeakers =
    "SELECT id FROM speakers WHERE id != ?1 "
    "AND id NOT IN (SELECT speaker_id FROM transcripts WHERE speaker_id IS NOT NULL) "
    "AND id NOT IN (SELECT speaker_id FROM transcript_edits WHERE speaker_id IS NOT NULL)";

using retention::Row;

// Removes what the meeting wrote into its folder, and its places beside the folder; the number of
// those places still there afterwards. A folder a held meeting uses, or lies in, is never touched:
// its files (and the places named after it) are the held meeting's too.
std::uint64_t clear_folder(const Row& row, const retention::FolderUsers& held, const std::vector<std::filesystem::path>& held_folders,
                          const files::Roots& roots, const std::filesystem::path& data_dir) {
  const std::filesystem::path folder(*row.folder_path);
  const bool kept = !held.of(folder, row.id, /*nested=*/true).empty();
  std::uint64_t left = 0;
  // Its audio wherever it lies, then the rest of its files. A folder that is not the program's
  // (retention::own_folder) is not touched, and counts if there.
  if (!kept) {
    left += retention::remove_meeting_audio(row, roots, data_dir, held_folders).left.size();
    if (const auto own = retention::own_folder(folder, roots)) retention::remove_session_files(*own);
  }
  std::error_code ec;
  if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found && !ec) ++left;
  return left;
}

// Voices nothing uses any more, their samples first. The number of speakers removed.
DbResult<std::int64_t> forget_unused_voices(Connection& c) {
  const std::string samples = "DELETE FROM speaker_embeddings WHERE speaker_id IN (" + std::string(kUnusedSpeakers) + ")";
  if (auto done = c.execute(samples, {kOwnSpeaker}); !done) return std::unexpected(done.error());
  return c.execute("DELETE FROM speakers WHERE id IN (" + std::string(kUnusedSpeakers) + ")", {kOwnSpeaker});
}

// The user's own voice print goes only when no held meeting could still need it.
DbResult<void> forget_own_voice(Connection& c) {
  if (auto done = c.execute("DELETE FROM speaker_embeddings WHERE speaker_id = ?", {kOwnSpeaker}); !done) return std::unexpected(done.error());
  auto cleared = c.execute("UPDATE speakers SET voiceprint = NULL, embedding_model = NULL WHERE id = ?", {kOwnSpeaker});
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

DbResult<WipeReport> wipe_on(Connection& c, const files::Roots& roots, const std::filesystem::path& data_dir, const Progress& progress) {
  // Deleted content is overwritten in the file while the wipe runs; a failure only leaves it off.
  database::SecureDelete overwriting(c);
  auto rows = retention::folder_rows(c);
  if (!rows) return std::unexpected(rows.error());
  WipeReport report;
  // What earlier removals left of meetings whose rows are gone is part of everything.
  report.folders_left += meeting_removals::finish_all(c, roots, data_dir);
  std::vector<const Row*> doomed;
  std::vector<Row> held_rows;
  for (const auto& row : *rows) {
    if (row.held()) {
      ++report.sessions_held;
      held_rows.push_back(row);
    } else {
      doomed.push_back(&row);
    }
  }
  const retention::FolderUsers held(held_rows);
  const auto held_folders = retention::folders_of(held_rows);
  const std::uint64_t total = doomed.size();
  if (progress) progress(0, total);
  for (std::uint64_t i = 0; i < total; ++i) {
    const Row& row = *doomed[i];
    {
      // The meeting's removal step (settings/retention_lock.h): its hold is read again within it.
      const auto step = retention::REMOVAL.removal({row.id});
      auto now_held = retention::is_held(c, row.id);
      if (!now_held) return std::unexpected(now_held.error());
      if (*now_held) {
        ++report.sessions_held;
      } else {
        // Nothing still running may write into the meeting once it is gone.
        (void)erasure::stop_meeting_work(row.id, /*deleting=*/true);
        const std::uint64_t left = row.folder_path ? clear_folder(row, held, held_folders, roots, data_dir) : 0;
        report.folders_left += left;
        // The rows' deletion marks what of the files is still to go (meeting_removals): a folder
        // left here is tried again at the next start, and counted by the next delete-everything.
        if (auto deleted = erasure::delete_session_rows(c, row.id); !deleted) return std::unexpected(deleted.error());
        if (const auto folder = row.folder()) {
          meeting_removals::settle(c, row.id, *folder, left > 0, /*theirs=*/!held.of(*folder, row.id, /*nested=*/false).empty());
        }
        ++report.sessions_deleted;
      }
    }
    if (progress) progress(i + 1, total);
  }
  auto dictations = c.execute("DELETE FROM dictations");
  if (!dictations) return std::unexpected(dictations.error());
  report.dictations_deleted = static_cast<std::uint64_t>(*dictations);
  auto vocabulary = c.execute("DELETE FROM dictionary");
  if (!vocabulary) return std::unexpected(vocabulary.error());
  report.vocabulary_deleted = static_cast<std::uint64_t>(*vocabulary);
  auto voices = forget_unused_voices(c);
  if (!voices) return std::unexpected(voices.error());
  report.voices_deleted = static_cast<std::uint64_t>(*voices);
  if (report.sessions_held == 0) {
    if (auto forgotten = forget_own_voice(c); !forgotten) return std::unexpected(forgotten.error());
  }
  (void)erasure::compact(c);
  return report;
}

// With RUNNING held by the caller.
Result wipe_locked(database::Pool& pool, const files::Roots& roots, const std::filesystem::path& data_dir, const Progress& progress) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(std::string(kFailed) + connection.error().display());
  auto report = wipe_on(**connection, roots, data_dir, progress);
  if (!report) return std::unexpected(std::string(kFailed) + report.error().display());
  return *report;
}

}  // namespace

bool phrase_matches(std::string_view typed) {
  return text::equals_ignoring_ascii_case(text::trim_unicode_space(typed), kPhrase);
}

std::string WipeReport::to_json() const {
  nlohmann::ordered_json out{{"sessionsDeleted", sessions_deleted},     {"sessionsHeld", sessions_held},
                             {"foldersLeft", folders_left},             {"vocabularyDeleted", vocabulary_deleted},
                             {"dictationsDeleted", dictations_deleted}, {"voicesDeleted", voices_deleted}};
  return out.dump();
}

Result wipe(database::Pool& pool, const files::Roots& roots, const Progress& progress, const std::filesystem::path& data_dir) {
  auto guard = erasure::RUNNING.lock();
  return wipe_locked(pool, roots, data_dir, progress);
}

void wipe_async(std::shared_ptr<database::Pool> pool, files::Roots roots, std::filesystem::path data_dir, Progress progress,
                erasure::RunLock::Post post, const erasure::Refuse& refuse,
                std::move_only_function<void(Result, erasure::RunLock::Answering)> done) {
  auto answer = std::make_shared<std::move_only_function<void(Result, erasure::RunLock::Answering)>>(std::move(done));
  auto refused = erasure::RUNNING.lock_async_unless(
      refuse ? refuse : erasure::Refuse([] { return std::optional<std::string>(); }),
      [pool = std::move(pool), roots = std::move(roots), data_dir = std::move(data_dir), progress = std::move(progress),
       answer](erasure::RunLock::Guard guard) mutable {
        auto result = wipe_locked(*pool, roots, data_dir, progress);
        // As an erasure's: the follow-up runs with the lock let go, and nothing it guards starts
        // before the answer.
        (*answer)(std::move(result), std::move(guard).answering());
      },
      std::move(post));
  if (refused) (*answer)(std::unexpected(std::move(*refused)), erasure::RunLock::Answering());
}

}  // namespace brisel_core::settings::privacy::wipe
