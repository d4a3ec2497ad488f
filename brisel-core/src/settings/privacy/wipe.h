// Delete everything: every meeting that is not on hold (its rows and its folder's files), the
// dictation history, the vocabulary, and the voices no remaining meeting uses. Settings,
// destinations, receipts, cloud jobs, tags and calendars stay. A wipe never overlaps an erasure
// run: both hold RUNNING throughout, on one connection with secure deletion on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "settings/privacy/erasure_run.h"
#include "settings/privacy/files.h"

namespace brisel_core::settings::privacy::wipe {

// The phrase the user types to confirm.
inline constexpr std::string_view kPhrase = "delete everything";

// Whether `typed`, trimmed of white space, is the phrase with ASCII letters in any case.
bool phrase_matches(std::string_view typed);

struct WipeReport {
  std::uint64_t sessions_deleted = 0;
  std::uint64_t sessions_held = 0;
  std::uint64_t folders_left = 0;  // folders of deleted meetings, and places beside them, still on disk afterwards
  std::uint64_t vocabulary_deleted = 0;
  std::uint64_t dictations_deleted = 0;
  std::uint64_t voices_deleted = 0;

  // {"sessionsDeleted","sessionsHeld","foldersLeft","vocabularyDeleted","dictationsDeleted","voicesDeleted"}
  std::string to_json() const;
};

// Called with (0, total) before the first meeting and after each meeting deleted.
using Progress = erasure::Progress;
using Result = std::expected<WipeReport, std::string>;

// The whole wipe, waiting on this thread for RUNNING; each meeting's places beside its folder under
// `data_dir` go with it (recording/meeting_places.h). A database failure stops it at once with
// "Delete everything failed: <error>": meetings already done stay deleted, the one it failed on
// keeps its rows, nothing later is touched.
Result wipe(database::Pool& pool, const files::Roots& roots, const Progress& progress, const std::filesystem::path& data_dir = {});

// As wipe, without holding a thread while it waits for RUNNING: `done` gets the result on this
// thread when the lock is free (or `refuse` refuses it), else on a task given to `post`, with the
// wipe's Answering (empty for a refusal), which `done` ends just before it answers.
void wipe_async(std::shared_ptr<database::Pool> pool, files::Roots roots, std::filesystem::path data_dir, Progress progress,
                erasure::RunLock::Post post, const erasure::Refuse& refuse,
                std::move_only_function<void(Result, erasure::RunLock::Answering)> done);

}  // namespace brisel_core::settings::privacy::wipe
