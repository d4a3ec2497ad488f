// Transcript lines: the snippet the transcript search shows around a hit.
#pragma once

#include <string>
#include <string_view>

namespace brisel_core::database::repositories::transcripts {

struct TranscriptsRepository {
  // The snippet of `text` around the first match of `query`, found without regard to letter case
  // (full Unicode lower-casing): about 100 bytes either side of the match, with "..." where text
  // was left out; the first 200 characters when there is no match. Windows never cut a character.
  static std::string get_match_context(std::string_view text, std::string_view query);
};

}  // namespace brisel_core::database::repositories::transcripts
