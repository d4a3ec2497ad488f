/*
 * Assembles the text for a write-up from two reads: the transcript lines with corrections and
 * speakers joined in, then the typed notes. Both go through stamp into one list that is joined at
 * the end. If either read fails, the caller gets an error and no partial text.
 */
#include "outcome/input_text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "database/repositories/recording_extras.h"

namespace brisel_core::outcome {

std::string stamp(double seconds) {
  std::uint64_t whole = 0;
  // From 2^64 up the cast below would be undefined, so the value is capped first. 125.9 becomes
  // 125 and prints as "[02:05]".
  if (seconds >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {  // false for NaN
    whole = static_cast<std::uint64_t>(std::floor(seconds));
  }
  return fmt::format("[{:02}:{:02}]", whole / 60, whole % 60);
}

namespace {

// The left joins keep lines without a correction or speaker. COALESCE works per column, so a
// correction without a speaker keeps the recognised one.
constexpr std::string_view kLinesQuery =
    "SELECT t.audio_start_time AS t, COALESCE(e.text, t.transcript) AS text, s.display_name AS speaker "
    "FROM transcripts t "
    "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id "
    "LEFT JOIN speakers s ON s.id = COALESCE(e.speaker_id, t.speaker_id) "
    "WHERE t.meeting_id = ? "
    "ORDER BY t.audio_start_time ASC, t.rowid ASC";

database::DbResult<InputLine> input_line_from_row(const database::Row& row) {
  auto t = row.optional_real("t");
  if (!t) return std::unexpected(t.error());
  auto text = row.text("text");
  if (!text) return std::unexpected(text.error());
  auto speaker = row.optional_text("speaker");
  if (!speaker) return std::unexpected(speaker.error());
  return InputLine{.t = *t, .text = std::move(*text), .speaker = std::move(*speaker)};
}

}  // namespace

std::expected<std::string, std::string> outcome_input_text(database::Pool& pool, std::string_view meeting_id) {
  // Filled inside the block so that the connection is out of scope before the notes are loaded.
  database::DbResult<std::vector<InputLine>> lines = std::vector<InputLine>{};
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Failed to load transcript: " + conn.error().display());
    lines = (*conn)->fetch_all<InputLine>(kLinesQuery, {meeting_id}, input_line_from_row);
  }
  if (!lines) return std::unexpected("Failed to load transcript: " + lines.error().display());

  std::vector<std::string> out;
  out.reserve(lines->size());
  for (const InputLine& line : *lines) {
    const std::string lead = line.t ? stamp(*line.t) : std::string();
    out.push_back(line.speaker ? fmt::format("{} {}: {}", lead, *line.speaker, line.text) : fmt::format("{} {}", lead, line.text));
  }

  auto extras = database::repositories::recording_extras::RecordingExtrasRepository::load(pool, meeting_id);
  if (!extras) return std::unexpected("Failed to load notes: " + extras.error().display());
  if (!extras->notes.empty()) {
    // An empty entry becomes the blank line; without transcript lines the text therefore starts
    // with a line break.
    out.emplace_back();
    out.emplace_back("Notes typed during the meeting:");
    for (const auto& note : extras->notes) out.push_back(fmt::format("{} {}", stamp(note.t), note.text));
  }

  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += '\n';
    text += out[i];
  }
  return text;
}

}  // namespace brisel_core::outcome
