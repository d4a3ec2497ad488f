// Which keys start a dictation: the hold chord (push-to-talk), the hands-free chord and the
// fallback shortcut, kept in the store file "dictation_preferences.json" under "preferences".
// Every user reads them fresh; reading never fails (whatever is wrong gives the defaults), and a
// value of the older single-shortcut shape is migrated once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::dictation::preferences {

inline constexpr const char* kStoreFile = "dictation_preferences.json";

// A set of key names, kept sorted in ascending byte order (duplicates stay). Only "Control",
// "Alt", "Shift", "Super", "Fn" and "Space" can ever match; stored names are not checked.
struct KeyChord {
  std::vector<std::string> keys;

  // Copies `keys` and sorts them.
  static KeyChord make(std::vector<std::string> keys);
  bool operator==(const KeyChord&) const = default;
};

// The fallback shortcuts that are tried in turn while the stored one is a default: the first one a
// grab can have serves. Desktops leave these free, and none is the hands-free chord (hold plus
// Space), so no chord ever does two things. The earlier defaults give way to them: Alt+Space opens
// the window menu of openbox, GNOME, Xfce and KDE, and Control+Alt+Space was the hands-free chord.
inline constexpr std::array<std::string_view, 2> kFallbackDefaults = {"Control+Alt+Shift+Space", "Control+Super+Space"};
inline constexpr std::array<std::string_view, 2> kEarlierFallbackDefaults = {"Alt+Space", "Control+Alt+Space"};

// The keys of a fallback text ("Control+Alt+Space") as a chord, sorted, to compare with the others.
KeyChord chord_of_fallback(std::string_view text);

struct DictationPreferences {
  // Held Control and Alt: keys every keyboard has (few give Fn to the system) and that no desktop
  // binds alone.
  KeyChord hold_shortcut = KeyChord::make({"Alt", "Control"});
  KeyChord handsfree_shortcut = KeyChord::make({"Alt", "Control", "Space"});
  std::string fallback_shortcut = std::string(kFallbackDefaults[0]);
  // The older shape's shortcut, set once by the migration; only the settings page reads it.
  std::optional<std::string> migrated_from_legacy;
  bool operator==(const DictationPreferences&) const = default;
};

void to_json(nlohmann::json& out, const KeyChord& chord);
void to_json(nlohmann::json& out, const DictationPreferences& prefs);

// Strict reading of a stored value: an object (unknown keys ignored) or the positional array form.
// The error says what is wrong. Chords come back as stored, not sorted.
std::expected<DictationPreferences, std::string> read_preferences(const nlohmann::json& value);
// The older shape: {"shortcut": text} or [text]; answers the text.
std::expected<std::string, std::string> read_legacy_preferences(const nlohmann::json& value);

// Never fails: a store that cannot be opened or a value neither shape reads gives the defaults;
// may write the store (the migration, and moving a fallback shortcut that is one of the chords to
// the first default that is none). Chords come back sorted.
DictationPreferences load_dictation_preferences(shell::AppHandle& app);
// Writes the whole record under "preferences"; the error is the store's.
std::expected<void, std::string> save_dictation_preferences(shell::AppHandle& app, const DictationPreferences& prefs);

// `get_dictation_preferences`.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::dictation::preferences
