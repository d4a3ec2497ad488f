/*
 * Puts the outcome of an import in two stores that share no transaction: rows in the database, and
 * metadata.json in the meeting's folder. The meeting row and its transcript lines are written
 * under one lock and become visible together at the commit. The metadata functions hand a callback
 * to update_found, which passes them the current JSON and what was found, and they edit that value
 * in place. One replaces the whole value, the other merges into it.
 */
#include "audio/import/import.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "audio/transcription/transcript_rows.h"
#include "log/log.h"
#include "recording/metadata_file.h"
#include "text/uuid.h"

namespace app_lib::audio::import {

namespace {

using brisel_core::database::Connection;
using brisel_core::database::DateTimeUtc;
using brisel_core::database::Null;
using brisel_core::database::Value;
namespace metadata_file = brisel_core::recording::metadata_file;
using transcript_rows::OpenTransaction;

// A default-constructed json is null, so 12.5 stays 12.5 while NaN or an infinity, which JSON
// cannot express, becomes null.
nlohmann::ordered_json seconds_or_null(double seconds) { return std::isfinite(seconds) ? nlohmann::ordered_json(seconds) : nlohmann::ordered_json(); }

}  // namespace

ImportSlot& import_slot(shell::AppHandle& app) { return *app.state().get_or_make<ImportSlot>(); }

std::expected<std::string, std::string> create_meeting_with_transcripts(brisel_core::database::Pool& pool, const std::string& title,
                                                                        const std::string& folder_path,
                                                                        const std::vector<api::api::TranscriptSegment>& segments,
                                                                        std::optional<DateTimeUtc> created_at,
                                                                        std::optional<double> covered_until) {
  const std::string meeting_id = "meeting-" + brisel_core::text::new_uuid_v4();
  // Read once, so a meeting without a given date gets equal created_at and updated_at. With a date
  // from last year, created_at is that date and updated_at is still the moment of the import.
  const DateTimeUtc now = brisel_core::database::now_utc();
  const DateTimeUtc created = created_at.value_or(now);

  auto conn = pool.acquire();
  if (!conn) return std::unexpected("DB error: " + conn.error().display());
  Connection& c = **conn;
  // IMMEDIATE takes SQLite's write lock here, so a busy database fails before any row is written.
  // The guard below is made only once the transaction has begun; each early return after it leaves
  // without a commit.
  if (auto begun = c.execute_script("BEGIN IMMEDIATE"); !begun) return std::unexpected("Failed to start transaction: " + begun.error().display());
  OpenTransaction transaction(c);

  // Presence is tested, not the value: 0.0 is stored as 0, while an absent or non-finite position
  // becomes NULL.
  const Value covered = covered_until && std::isfinite(*covered_until) ? Value(*covered_until) : Value(Null{});
  auto meeting = c.execute(
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, source, watch_id, transcription_covered_until) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {meeting_id, title, created, now, folder_path, "import", Null{}, covered});
  if (!meeting) return std::unexpected("Failed to create meeting: " + meeting.error().display());

  // The first line that fails abandons the meeting row too. With no segments the loop does nothing
  // and a meeting without lines is stored.
  for (const auto& s : segments) {
    auto line = transcript_rows::insert_line(c, meeting_id, s);
    if (!line) return std::unexpected("Failed to insert transcript: " + line.error().display());
  }

  if (auto committed = transaction.commit(); !committed) return std::unexpected("Failed to commit transaction: " + committed.error().display());
  brisel_core::log::info(kTarget, "Created meeting '{}' with {} transcripts", meeting_id, segments.size());
  return meeting_id;
}

std::expected<void, std::string> write_import_metadata(const std::filesystem::path& folder, const std::string& meeting_id,
                                                       const std::string& meeting_name, double duration_seconds,
                                                       const std::optional<std::string>& audio_file, const std::string& source,
                                                       std::optional<DateTimeUtc> created_at) {
  // Formatted once, so completed_at and created_at hold the same text.
  const std::string created = brisel_core::database::to_db_text(created_at.value_or(brisel_core::database::now_utc()));
  // Keys in ascending order, as every writer of an imported meeting's file leaves them.
  nlohmann::ordered_json metadata = {
      {"audio_file", audio_file ? nlohmann::ordered_json(*audio_file) : nlohmann::ordered_json()},
      {"completed_at", created},
      {"created_at", created},
      {"duration_seconds", seconds_or_null(duration_seconds)},
      {"meeting_id", meeting_id},
      {"meeting_name", meeting_name},
      {"source", source},
      {"status", "completed"},
      {"transcript_file", "transcripts.json"},
      {"version", "1.0"},
  };
  // What was found is ignored: assigning the whole value drops every key an earlier file held.
  auto written = metadata_file::update_found(folder, [&](nlohmann::ordered_json& value, metadata_file::Found) -> std::expected<void, std::string> {
    value = metadata;
    return {};
  });
  if (!written) return written;
  brisel_core::log::info(kTarget, "Wrote metadata.json in the folder of meeting {}", meeting_id);
  return {};
}

std::expected<void, std::string> record_audio_in_metadata(const std::filesystem::path& folder, const std::string& audio_file,
                                                          double duration_seconds) {
  // Under the folder's lock, from the file as it is then, so a writer of other keys at the same
  // moment keeps what it wrote.
  return metadata_file::update_found(folder, [&](nlohmann::ordered_json& value, metadata_file::Found found) -> std::expected<void, std::string> {
    using metadata_file::Found;
    // Only these two cases start from a new object; other JSON arrives as it was read, and an
    // array, for example, skips the block below.
    if (found == Found::Missing || found == Found::Unreadable) value = {{"version", "1.0"}, {"status", "completed"}};
    if (value.is_object()) {
      value["audio_file"] = audio_file;
      // Looked up after audio_file is set, because adding a key to an ordered_json can move its
      // elements and invalidate iterators. A stated 61.5 is kept; a missing key, null, 0 or the
      // text "61.5" is replaced.
      const auto stated = value.find("duration_seconds");
      const bool keep = stated != value.end() && stated->is_number() && stated->get<double>() > 0.0;
      if (!keep) value["duration_seconds"] = seconds_or_null(duration_seconds);
    }
    // ordered_json appends new keys at the end, so a fresh file would otherwise read version,
    // status, audio_file, duration_seconds.
    value = metadata_file::with_sorted_keys(value);
    return {};
  });
}

}  // namespace app_lib::audio::import
