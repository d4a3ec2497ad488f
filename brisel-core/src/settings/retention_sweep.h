// The retention passes over all meetings: the preview counts, deleting a meeting's rows, the
// sweep that applies the rules, the view the settings page shows, the storage summary, holds, and
// deleting audio once an outcome is written. A held meeting is passed over by every one of them;
// only the view's hold list and the storage summary show it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/retention.h"
#include "settings/retention_set_aside.h"
#include "sync/clock.h"

namespace brisel_core::settings::retention {

// What the current rules would delete.
struct RetentionImpact {
  std::uint64_t sessions = 0;    // meetings that would go whole
  std::uint64_t recordings = 0;  // meetings whose recording would go
  void write_json(std::string& out) const;
};

// One line of the view's hold list: a held meeting, or one whose audio runs out soon (heldAt null).
struct HoldRow {
  std::string id;
  std::string title;
  std::optional<std::string> held_at;
  void write_json(std::string& out) const;
};

struct RetentionView {
  RetentionSettings settings;
  std::uint64_t next_count = 0;          // expiries on the UTC date of the earliest one
  std::optional<std::string> next_date;  // the earliest expiry, RFC 3339 with +00:00
  std::vector<HoldRow> holds;
  void write_json(std::string& out) const;
  std::string to_json() const;
};

struct StorageView {
  std::uint64_t sessions = 0;     // every meeting, held ones too
  std::uint64_t bytes = 0;        // everything in the meeting folders
  std::uint64_t audio_bytes = 0;  // their audio files
  // The copies of a damaged library kept beside it for the user (with the data folder only).
  std::uint64_t kept_copies = 0;
  std::uint64_t kept_copy_bytes = 0;
  void write_json(std::string& out) const;
};

struct SweepReport {
  std::uint64_t recordings_deleted = 0;
  std::uint64_t sessions_deleted = 0;
  // "SweepReport { recordings_deleted: N, sessions_deleted: M }", as the log shows it.
  std::string debug_text() const;
};

// Counts over the rows that are not held: a row whose text period ran out counts as a session;
// otherwise one whose audio period ran out and that still has audio files counts as a recording.
// The folder rule is not applied: a recording outside the roots is counted although a sweep
// leaves it.
RetentionImpact impact(const std::vector<Row>& rows, const RetentionSettings& settings, database::DateTimeUtc now);

// Deletes the meeting's rows in one transaction (its chunks, outcome job, lines and deliveries,
// then the meeting, whose other rows go with it). False when the meeting no longer existed, or,
// with `spare_held`, when it is held by then.
database::DbResult<bool> delete_meeting_rows(database::Pool& pool, std::string_view meeting_id, bool spare_held = false);

// What a pass tells its caller as it goes, so that what keeps or shows a meeting outside the
// library (the pages) can follow its removal at once, also when the pass ends early: before anything
// goes, the meetings it may delete whole (called only when there are some); then each one whose
// rows it deleted, with its folder as its row named it (within the meeting's removal step: it must
// not wait); then, once the last meeting was handled (or an error ended the pass), that no more
// rows go, before the pass's slower clean-up (the audio set aside, the search index, the log).
struct SweepWatch {
  std::function<void(const std::vector<std::string>& meeting_ids)> may_delete;
  std::function<void(const std::string& meeting_id, const std::optional<std::string>& folder)> deleted;
  std::function<void()> deletions_over;
};

// One pass with one `now`, the clock's reading: meetings age as of `age_at` when given (never
// later than `now`; earlier when the clock is in doubt), and a meeting whose time lies after
// `now` is kept whatever its age. Meetings whose text period ran out go whole (their files only inside
// the roots, their rows in any case), and the audio of those whose audio period ran out goes when
// it lies inside the roots. Each meeting is read again within its removal step
// (retention_lock.h) before anything of it goes, so a hold set during the pass is honoured;
// files of a folder that another meeting still keeps (held, not yet due, or not going in this
// pass) stay. A database error ends the pass; meetings handled before stay handled. A meeting's
// places beside its folder under `data_dir` (its held and per-source audio,
// recording/meeting_places.h) go with its files or its audio; work still running on a meeting
// that goes is stopped first. The audio of meetings whose rows stay is set aside and goes when
// the pass ends, unless a hold came meanwhile (retention_set_aside.h); what a pass cut off left
// set aside is settled first, unless `left` says to leave it (retention_set_aside.h). Once the
// pass is over, the kept copies of the database under `data_dir` are rewritten without the
// meetings it deleted (database/kept_copies_removal.h). `watch` hears of the meetings as above.
database::DbResult<SweepReport> sweep(database::Pool& pool, const Roots& roots, database::DateTimeUtc now,
                                      const std::filesystem::path& data_dir = {}, std::optional<database::DateTimeUtc> age_at = std::nullopt,
                                      LeftAside left = LeftAside::Settle, const SweepWatch& watch = {});

// The newest time stored in the meetings (made, changed, started, ended) that is not after `now`;
// none when no meeting holds one. Times that do not read as RFC 3339 are passed over.
database::DbResult<std::optional<database::DateTimeUtc>> newest_meeting_time(database::Pool& pool, database::DateTimeUtc now);

// The settings, the next expiry of audio and the hold list: every held meeting, then the five
// meetings whose audio runs out first.
database::DbResult<RetentionView> view(database::Pool& pool);

// Sizes over all meetings; what cannot be read counts 0. With the data folder, each meeting's
// held audio (recording/meeting_places.h) counts as its audio too, and the damaged library's
// kept copies are counted apart.
StorageView storage(const std::vector<Row>& rows, const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// Holds the meeting from `now` on, or lifts its hold. False when no meeting has the id (nothing
// changed).
database::DbResult<bool> set_hold(database::Pool& pool, std::string_view meeting_id, bool held, database::DateTimeUtc now);

// When "delete_audio_after_outcome" is on, deletes the meeting's audio wherever it lies (its
// folder's, and its held and per-source audio under `data_dir`), unless it is held or another
// meeting uses the same folder, waiting in 10 s steps, at most 1,800 s, while its speaker
// separation still runs, or until `cancel` is cancelled (then nothing is deleted). The hold is
// read within the removal step (retention_lock.h), which the waits are not part of; the audio is
// set aside there and removed once the step is over, unless the meeting is held by then. Any failure
// ends it quietly; it holds no connection while it waits.
void after_outcome_written(database::Pool& pool, std::string_view meeting_id, const Roots& roots, const std::filesystem::path& data_dir = {},
                           sync::Clock& clock = *sync::system_clock(), const sync::CancelToken* cancel = nullptr);

// The JSON forms for IPC answers, with the values above.
void to_json(nlohmann::json& j, const RetentionImpact& value);
void to_json(nlohmann::json& j, const RetentionView& value);
void to_json(nlohmann::json& j, const StorageView& value);

}  // namespace brisel_core::settings::retention
