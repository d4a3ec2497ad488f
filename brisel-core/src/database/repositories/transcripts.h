// Transcript lines: replacing their texts, and the snippet the transcript search shows around a hit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"

namespace brisel_core::database::repositories::transcripts {

// One line of a finished recording, cleaned and ready to store.
struct NewTranscriptLine {
  std::string text;
  std::string timestamp;  // stored as given
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<float> confidence;
  std::optional<std::string> uncertain_word;
  std::optional<std::uint32_t> uncertain_start;
  std::optional<std::uint32_t> uncertain_end;
};

// A line of any meeting that the transcript search found.
struct SearchHit {
  std::string meeting_id;
  std::string title;
  std::string line;
  std::string timestamp;
};

struct TranscriptsRepository {
  // Stores a new meeting ("meeting-<uuid>") and its lines ("transcript-<uuid>" each, in order) in
  // one transaction: either the meeting with every line is stored, or nothing is. Answers the id.
  // `recording_id`: the recording the meeting is saved from (its folder's pieces are its own).
  static DbResult<std::string> save_transcript(Pool& pool, std::string_view title, const std::optional<std::string>& folder_path,
                                               const std::optional<std::string>& platform, const std::optional<std::string>& started_at,
                                               const std::optional<std::string>& ended_at, const std::vector<NewTranscriptLine>& lines,
                                               const std::optional<std::string>& recording_id = std::nullopt);
  // One page of the lines of all meetings whose text contains `query`, ignoring letter case, in
  // the database's order (`limit` lines from `offset`), and how many lines match in all. The
  // query's own "%", "_" and "\\" match themselves only. A blank query finds nothing without a read.
  struct SearchPage {
    std::vector<SearchHit> hits;
    std::int64_t total = 0;
  };
  static DbResult<SearchPage> search_transcripts(Pool& pool, std::string_view query, std::int64_t limit, std::int64_t offset);
  // `text` with the LIKE wildcards and the escape character escaped by a backslash.
  static std::string escape_like(std::string_view text);
  // Replaces the text of each (line id, new text) pair in one transaction; a line id that matches
  // no line fails with "No transcript segment found with id {}" and changes nothing. Returns the
  // meetings of the changed lines, each once, in the order first seen.
  static DbResult<std::vector<std::string>> update_transcript_texts(Pool& pool,
                                                                    const std::vector<std::pair<std::string, std::string>>& updates);

  // The snippet of `text` around the first match of `query`, found without regard to letter case
  // (full Unicode lower-casing): about 100 bytes either side of the match, with "..." where text
  // was left out; the first 200 characters when there is no match. Windows never cut a character.
  static std::string get_match_context(std::string_view text, std::string_view query);
};

}  // namespace brisel_core::database::repositories::transcripts
