/*
 * Writes new cloud lines into a meeting's transcript and mirrors the whole transcript to a JSON
 * file. `append_lines` reads the stored lines near the covered point, lets
 * `partial::dedupe_appended` choose which new ones to keep, and inserts those together with the
 * raised coverage in one transaction. `rewrite_transcripts_json` reads the database afresh, so it
 * shows appended lines only when called after a successful append. Database times are in seconds,
 * while `TimedText` times are in milliseconds.
 */
#include "cloud/store.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

#include "database/date_time.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "text/uuid.h"

namespace brisel_core::cloud::store {
namespace {

constexpr std::string_view kTarget = "brisel_core::cloud::store";
// Existing lines that end this long before the covered point cannot be repeated by new ones.
constexpr double kNearCoverage = 10.0;

using database::Connection;
using database::DbResult;

// The device's lines that end after `after` seconds, in milliseconds.
DbResult<std::vector<partial::TimedText>> lines_near(Connection& c, std::string_view meeting_id, double after) {
  // Rows without an end time cannot be placed against the covered point and are left out. A
  // missing start counts as 0 and a missing text as empty, so neither fails the read.
  return c.fetch_all<partial::TimedText>(
      "SELECT transcript, audio_start_time, audio_end_time FROM transcripts WHERE meeting_id = ? AND audio_end_time IS NOT NULL AND "
      "audio_end_time > ?",
      {meeting_id, after}, [](const database::Row& row) -> DbResult<partial::TimedText> {
        auto text = row.optional_text("transcript");
        if (!text) return std::unexpected(text.error());
        auto start = row.optional_real("audio_start_time");
        if (!start) return std::unexpected(start.error());
        auto end = row.real("audio_end_time");
        if (!end) return std::unexpected(end.error());
        return partial::TimedText{text->value_or(""), start->value_or(0.0) * 1000.0, *end * 1000.0};
      });
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// JSON has no number for NaN or infinity, so these become null just as an absent time does.
nlohmann::json seconds_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace

std::expected<std::size_t, std::string> append_lines(database::Pool& pool, std::string_view meeting_id,
                                                     const std::vector<partial::TimedText>& lines, double covered_from,
                                                     double covered_until, const sync::CancelToken* cancel) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected("Failed to read the transcript: " + connection.error().display());
  // With `covered_from` at 100, stored lines that end after 90 s are read for the comparison; the
  // margin takes in lines that end shortly before the covered point.
  auto existing = lines_near(**connection, meeting_id, covered_from - kNearCoverage);
  if (!existing) return std::unexpected("Failed to read the transcript: " + existing.error().display());
  const std::vector<partial::TimedText> kept = partial::dedupe_appended(*existing, lines, covered_from * 1000.0);
  // One time stamp for every new row.
  const std::string stamp = database::to_db_text(database::now_utc());

  // `transaction` can only hand back a database error, so the body leaves its readable text here.
  // `began` tells apart the two failures that leave no text: one before the body ran and one after
  // it.
  std::optional<std::string> failure;
  bool began = false;
  auto stored = (*connection)->transaction([&](Connection& c) -> DbResult<void> {
    began = true;
    for (const auto& line : kept) {
      // Back to seconds for the table: a line of 61500 to 64000 ms is stored as 61.5 to 64.0 with
      // a duration of 2.5.
      const double start = line.start / 1000.0;
      const double end = line.end / 1000.0;
      auto inserted = c.execute(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {"transcript-" + text::new_uuid_v4(), meeting_id, trimmed(line.text), stamp, start, end, end - start});
      if (!inserted) {
        failure = "Failed to insert transcript: " + inserted.error().display();
        return std::unexpected(inserted.error());
      }
    }
    // A job cancelled while its lines went in leaves the meeting as it was.
    if (cancel && cancel->is_cancelled()) {
      failure = "Cancelled";
      // The error value only makes the transaction roll back; the caller gets the "Cancelled" text
      // set above.
      return std::unexpected(database::DbError::io("cancelled"));
    }
    // This runs even when no line was kept, so a stretch that brought nothing new still counts as
    // covered. A stored 120 stays 120 when `covered_until` is 90. The COALESCE is needed because
    // the two-argument MAX gives NULL if either value is NULL.
    auto covered = c.execute(
        "UPDATE meetings SET transcription_error = NULL, transcription_covered_until = MAX(COALESCE(transcription_covered_until, 0), ?) "
        "WHERE id = ?",
        {covered_until, meeting_id});
    if (!covered) {
      failure = "Failed to record the coverage: " + covered.error().display();
      return std::unexpected(covered.error());
    }
    return {};
  });
  if (!stored) {
    if (failure) return std::unexpected(*failure);
    return std::unexpected((began ? "Failed to commit transaction: " : "Failed to start transaction: ") + stored.error().display());
  }
  return kept.size();
}

void rewrite_transcripts_json(database::Pool& pool, std::string_view meeting_id, const std::filesystem::path& folder) {
  struct Line {
    std::string id;
    std::string text;
    std::string timestamp;
    std::optional<double> start, end, duration;
  };
  auto connection = pool.acquire();
  // Starting as an error lets a failed `acquire` end in the same warning as a failed query.
  DbResult<std::vector<Line>> lines = std::unexpected(database::DbError::io("no connection"));
  if (connection) {
    lines = (*connection)->fetch_all<Line>(
        "SELECT id, transcript, timestamp, audio_start_time, audio_end_time, duration FROM transcripts WHERE meeting_id = ? ORDER BY "
        "audio_start_time, timestamp",
        {meeting_id}, [](const database::Row& row) -> DbResult<Line> {
          Line line;
          auto id = row.text("id");
          auto text = row.optional_text("transcript");
          auto stamp = row.optional_text("timestamp");
          auto start = row.optional_real("audio_start_time");
          auto end = row.optional_real("audio_end_time");
          auto duration = row.optional_real("duration");
          if (!id) return std::unexpected(id.error());
          if (!text) return std::unexpected(text.error());
          if (!stamp) return std::unexpected(stamp.error());
          if (!start) return std::unexpected(start.error());
          if (!end) return std::unexpected(end.error());
          if (!duration) return std::unexpected(duration.error());
          return Line{std::move(*id), text->value_or(""), stamp->value_or(""), *start, *end, *duration};
        });
  }
  // Returning before anything is written keeps the existing transcripts.json when the database
  // cannot be read.
  if (!lines) {
    log::warn(kTarget, "cloud: could not read the transcript for transcripts.json");
    return;
  }
  // ordered_json with the keys set in alphabetical order: the order readers of the file expect.
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const Line& line = (*lines)[i];
    nlohmann::ordered_json segment;
    segment["audio_end_time"] = seconds_or_null(line.end);
    segment["audio_start_time"] = seconds_or_null(line.start);
    segment["duration"] = seconds_or_null(line.duration);
    segment["id"] = line.id;
    // The position in this sorted read, from 0. It is not stored, so a line's number can shift
    // when an earlier line is added; `id` is what stays the same.
    segment["sequence_id"] = i;
    segment["text"] = line.text;
    segment["timestamp"] = line.timestamp;
    segments.push_back(std::move(segment));
  }
  nlohmann::ordered_json file;
  file["last_updated"] = database::to_db_text(database::now_utc());
  file["segments"] = std::move(segments);
  file["total_segments"] = lines->size();
  file["version"] = "1.0";
  // Indents by two spaces and keeps non-ASCII text as it is. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw out of this function.
  const std::string text = file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto written = recording::atomic_file::write_via(folder / "transcripts.json", folder / ".transcripts.json.tmp", text); !written) {
    log::warn(kTarget, "cloud: could not write transcripts.json: {}", written.error());
  }
}

}  // namespace brisel_core::cloud::store
