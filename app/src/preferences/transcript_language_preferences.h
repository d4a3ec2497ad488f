// The language transcription assumes by default and the languages the pages offer for quick
// choice, kept in the store file "transcript_language_preferences.json" under "preferences".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::transcript_language_preferences {

struct TranscriptLanguagePreferences {
  std::string default_language = "auto";
  std::vector<std::string> quick_select_languages{};
  bool operator==(const TranscriptLanguagePreferences&) const = default;
};

void to_json(nlohmann::json& out, const TranscriptLanguagePreferences& prefs);

// A stored value: an object read by key (other keys ignored, missing ones default) or an array
// [default_language, quick_select_languages] (missing trailing elements default, more than two
// are an error). The error says what is wrong.
std::expected<TranscriptLanguagePreferences, std::string> read_preferences(const nlohmann::json& value);

// Never fails: a store that cannot be opened or a value that cannot be read gives the defaults.
TranscriptLanguagePreferences load_transcript_language_preferences(shell::AppHandle& app);

std::expected<void, std::string> save_transcript_language_preferences(shell::AppHandle& app, const TranscriptLanguagePreferences& prefs);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::transcript_language_preferences
