// Storing a re-transcription: the lines in one transaction, then the folder's two files.
#include "audio/retranscription/retranscription_save.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "audio/transcription/transcript_rows.h"
#include "database/date_time.h"
#include "database/repositories/meeting.h"
#include "log/log.h"
#include "recording/metadata_file.h"
#include "database/state.h"
#include "sync/meeting_work.h"
#include "text/unicode.h"

namespace app_lib::audio::retranscription {
namespace {

namespace fs = std::filesystem;
namespace metadata_file = brisel_core::recording::metadata_file;

// JSON has no NaN or infinity, so a length that is not finite is stored as null.
nlohmann::ordered_json seconds_or_null(double seconds) {
  return std::isfinite(seconds) ? nlohmann::ordered_json(seconds) : nlohmann::ordered_json();
}

// The meeting's lines replaced by `segments`, and its failure note cleared: a whole new transcript
// no longer stops where the old one did.
std::expected<void, std::string> replace_lines(brisel_core::database::Pool& pool, const std::string& meeting_id,
                                               const std::vector<api::api::TranscriptSegment>& segments) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("DB error: " + conn.error().display());
  auto& c = **conn;
  // IMMEDIATE makes SQLite take the write lock at once, so a competing writer shows up here and
  // not after the old lines have been deleted.
  if (auto begun = c.execute_script("BEGIN IMMEDIATE"); !begun) return std::unexpected("Failed to start transaction: " + begun.error().display());
  // Every early return below leaves without reaching commit(), so a failed insert never commits
  // the delete before it.
  transcript_rows::OpenTransaction transaction(c);
  if (auto deleted = c.execute("DELETE FROM transcripts WHERE meeting_id = ?", {meeting_id}); !deleted) {
    return std::unexpected("Failed to delete existing transcripts: " + deleted.error().display());
  }
  // Inserted in the order given. With no segments the delete still stands, and the meeting is left
  // without lines.
  for (const auto& s : segments) {
    if (auto line = transcript_rows::insert_line(c, meeting_id, s); !line) {
      return std::unexpected("Failed to insert transcript: " + line.error().display());
    }
  }
  // Part of the same transaction, so the note cannot be cleared while the old lines remain, nor
  // outlive them.
  if (auto cleared = c.execute("UPDATE meetings SET transcription_error = NULL WHERE id = ?", {meeting_id}); !cleared) {
    return std::unexpected("Failed to clear the transcription error: " + cleared.error().display());
  }
  if (auto committed = transaction.commit(); !committed) return std::unexpected("Failed to commit transaction: " + committed.error().display());
  return {};
}

}  // namespace

std::string audio_file_name(const fs::path& audio) {
  // A file name may be any bytes on some platforms, and the JSON library throws when it has to
  // write a string that is not valid UTF-8. Such a name is replaced by a fixed one.
  const std::string name = audio.filename().string();
  return brisel_core::text::is_valid_utf8(name) ? name : std::string("audio.mp4");
}

std::expected<void, std::string> write_retranscription_metadata(const fs::path& folder, const std::string& meeting_id,
                                                                const std::string& audio_file, double duration_seconds) {
  // Taken once, so that the three times in a new file are identical.
  const std::string now = brisel_core::database::to_db_text(brisel_core::database::now_utc());
  using metadata_file::Found;
  auto written = metadata_file::update_found(folder, [&](nlohmann::ordered_json& value, Found found) -> std::expected<void, std::string> {
    switch (found) {
      case Found::Unreadable:
        // Another program's file, or one damaged on disk: better kept than replaced by ours.
        return std::unexpected(std::string("metadata.json could not be read as JSON"));
      case Found::Missing:
        // A new file gets every field, and its creation time is that of this run, as no earlier
        // one is at hand.
        value = {{"version", "1.0"},
                 {"meeting_id", meeting_id},
                 {"created_at", now},
                 {"completed_at", now},
                 {"retranscribed_at", now},
                 {"duration_seconds", seconds_or_null(duration_seconds)},
                 {"audio_file", audio_file},
                 {"transcript_file", "transcripts.json"},
                 {"status", "completed"},
                 {"source", "retranscription"}};
        break;
      case Found::Object:
        // Only what this run changed is set. The other keys, among them created_at and audio_file,
        // stay as they were found.
        value["duration_seconds"] = seconds_or_null(duration_seconds);
        value["retranscribed_at"] = now;
        value["status"] = "completed";
        value["transcript_file"] = "transcripts.json";
        // A language found here was recorded before the new lines existed, so it may no longer fit
        // them.
        value.erase("detected_summary_language");
        break;
      case Found::OtherValue:
        // Valid JSON that is not an object has no keys to set, so none of the fields above are
        // added.
        break;
    }
    // An ordered_json keeps keys in the order of insertion, so sorting takes this explicit step;
    // it applies to new and updated files alike.
    value = metadata_file::with_sorted_keys(value);
    return {};
  });
  if (!written) return written;
  brisel_core::log::info(kTarget, "Wrote metadata.json in the folder of meeting {}", meeting_id);
  return {};
}

// The database comes first and decides the outcome. If it fails, no file is touched; once it has
// succeeded, a file that cannot be written is only logged, since the new lines are already stored.
std::expected<RetranscriptionResult, std::string> save_retranscription(shell::AppHandle& app, const std::string& meeting_id,
                                                                       const std::vector<api::api::TranscriptSegment>& segments,
                                                                       const std::optional<std::string>& language, const fs::path& folder,
                                                                       const fs::path& audio, double duration_seconds,
                                                                       const brisel_core::sync::CancelToken* stopped) {
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  {
    // Held until the files are written, so an erasure of the meeting sees all of this save or none.
    const brisel_core::sync::meeting_work::Write gate(meeting_id, stopped);
    // No gate means an erasure has stopped the work, and nothing has been changed yet.
    if (!gate) return std::unexpected(std::string(brisel_core::sync::meeting_work::kStoppedByErasure));
    if (auto replaced = replace_lines(*state->pool(), meeting_id, segments); !replaced) return std::unexpected(replaced.error());
    brisel_core::log::info(kTarget, "Updated {} transcripts for meeting {} in transaction", segments.size(), meeting_id);

    emit_progress(app, meeting_id, "saving", 90, "Writing transcript files...");
    // Asked again now because a run can take long and the meeting's folder may have changed since
    // it began; `folder` serves only when none is stored.
    const auto stored = brisel_core::database::repositories::meeting::MeetingsRepository::stored_folder(*state->pool(), meeting_id);
    const fs::path target = stored ? fs::path(*stored) : folder;
    if (auto written = common::write_transcripts_json(target, segments); !written) {
      brisel_core::log::warn(kTarget, "Failed to write transcripts.json: {}", written.error());
    }
    if (auto written = write_retranscription_metadata(target, meeting_id, audio_file_name(audio), duration_seconds); !written) {
      brisel_core::log::warn(kTarget, "Failed to update metadata.json: {}", written.error());
    }
  }
  emit_progress(app, meeting_id, "complete", 100, "Retranscription complete");
  // `kept` stays empty, which is how start_retranscription knows to announce the run as complete.
  return RetranscriptionResult{meeting_id, language, segments.size(), duration_seconds};
}

}  // namespace app_lib::audio::retranscription
