// Transcript lines: replacing their texts, and the snippet the transcript search shows around a hit.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"

namespace brisel_core::database::repositories::transcripts {

struct TranscriptsRepository {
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
