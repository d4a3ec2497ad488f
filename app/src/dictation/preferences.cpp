/*
 * Reads, repairs and saves the dictation shortcuts, kept as one JSON record in the key-value
 * store. A load tries the current shape first and the legacy shape second, and falls back to the
 * defaults when neither reads. The readers build on one another and hand the first error up as
 * text. A load can also write: converting a legacy record and moving a clashing fallback shortcut
 * both save the result. Chords are compared as sorted name lists, so they must go through
 * `KeyChord::make` before any comparison.
 */
#include "dictation/preferences.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "shell/store.h"
#include "text/quoted.h"

namespace app_lib::dictation::preferences {
namespace {

constexpr auto kTarget = "app_lib::dictation::preferences";
constexpr auto kPreferencesKey = "preferences";

// How a reader names a value it did not expect, after the form "invalid type: <this>, expected ...".
std::string kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    // Objects end up here, as every other JSON kind a parsed document can hold has its own case.
    default: return "map";
  }
}

// A 5 where a text belongs gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + kind_of(value) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// One item that is not a string fails the whole list. An empty array is accepted, and the names
// are not checked against the keys a listener can report.
std::expected<std::vector<std::string>, std::string> read_names(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> names;
  for (const auto& item : value) {
    auto name = read_text(item);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// Takes the record as an object, {"keys": ["Alt", "Space"]}, or as the sequence of its one field,
// [["Alt", "Space"]]. A bare ["Alt"] passes the length check but fails in `read_names`, since its
// only element is a string and not a list. The names keep the order they were stored in; sorting
// them is left to the caller.
std::expected<KeyChord, std::string> read_chord(const nlohmann::json& value) {
  if (value.is_object()) {
    auto keys = value.find("keys");
    if (keys == value.end()) return std::unexpected(std::string("missing field `keys`"));
    auto names = read_names(*keys);
    if (!names) return std::unexpected(names.error());
    return KeyChord{std::move(*names)};
  }
  if (value.is_array()) {
    if (value.size() != 1) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct KeyChord with 1 element");
    auto names = read_names(value[0]);
    if (!names) return std::unexpected(names.error());
    return KeyChord{std::move(*names)};
  }
  return std::unexpected(invalid_type(value, "struct KeyChord"));
}

// Null is a valid value here and gives an empty optional; only a value that is neither null nor a
// string is an error.
std::expected<std::optional<std::string>, std::string> read_optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The four fields from their values in field order; `migrated` may be absent.
std::expected<DictationPreferences, std::string> read_fields(const nlohmann::json& hold, const nlohmann::json& handsfree,
                                                             const nlohmann::json& fallback, const nlohmann::json* migrated) {
  DictationPreferences prefs;
  // Fields are read in field order and the first failure returns, so a record with several bad
  // fields reports the earliest one.
  auto hold_chord = read_chord(hold);
  if (!hold_chord) return std::unexpected(hold_chord.error());
  auto handsfree_chord = read_chord(handsfree);
  if (!handsfree_chord) return std::unexpected(handsfree_chord.error());
  auto fallback_text = read_text(fallback);
  if (!fallback_text) return std::unexpected(fallback_text.error());
  prefs.hold_shortcut = std::move(*hold_chord);
  prefs.handsfree_shortcut = std::move(*handsfree_chord);
  prefs.fallback_shortcut = std::move(*fallback_text);
  // A null pointer means the record has no such field, which leaves the default in place.
  if (migrated) {
    auto text = read_optional_text(*migrated);
    if (!text) return std::unexpected(text.error());
    prefs.migrated_from_legacy = std::move(*text);
  }
  return prefs;
}

std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += brisel_core::text::debug_quoted(names[i]);
  }
  return out + "]";
}

// Opened anew for each load and save, so no store handle is kept here between calls.
std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(kStoreFile);
}

// The legacy text becomes the fallback shortcut and is also kept in `migrated_from_legacy`, while
// both chords take their defaults. A failed save is only logged: the converted preferences still
// serve this caller.
DictationPreferences migrate(shell::AppHandle& app, const std::string& legacy) {
  brisel_core::log::info(kTarget, "Dictation: migrating legacy shortcut '{}' into fallback_shortcut", legacy);
  DictationPreferences prefs;
  prefs.fallback_shortcut = legacy;
  prefs.migrated_from_legacy = legacy;
  if (auto saved = save_dictation_preferences(app, prefs); !saved) {
    brisel_core::log::warn(kTarget, "Dictation: failed to persist migrated preferences: {}", saved.error());
  }
  return prefs;
}

// A fallback shortcut that is the hold or hands-free chord (an earlier run's defaults had the
// fallback on the hands-free chord) moves to the first default that is neither, said once: the
// moved record is saved, so the next load finds nothing to move.
void keep_chords_apart(shell::AppHandle& app, DictationPreferences& prefs) {
  // The text is split and sorted before it is compared, so "Space+Alt" counts as the chord ["Alt",
  // "Space"]. This works only when both chords in `prefs` are sorted already.
  auto taken = [&](std::string_view text) {
    auto chord = chord_of_fallback(text);
    return chord == prefs.hold_shortcut || chord == prefs.handsfree_shortcut;
  };
  if (!taken(prefs.fallback_shortcut)) return;
  auto free = std::ranges::find_if(kFallbackDefaults, [&](std::string_view text) { return !taken(text); });
  // With every default taken as well, the shortcut stays as it is and nothing is saved.
  if (free == kFallbackDefaults.end()) return;
  // Logged before the assignment, while `prefs` still holds the old text.
  brisel_core::log::info(kTarget, "Dictation: fallback shortcut '{}' is also a dictation chord; moved to '{}'", prefs.fallback_shortcut, *free);
  prefs.fallback_shortcut = std::string(*free);
  if (auto saved = save_dictation_preferences(app, prefs); !saved) {
    brisel_core::log::warn(kTarget, "Dictation: failed to persist the moved fallback shortcut: {}", saved.error());
  }
}

}  // namespace

// Splits at each '+' and skips empty pieces: "Control++Alt" gives "Control" at 0 to 7, nothing at
// 8, then "Alt" at 9 to 12. Each round moves `at` past the separator, so it ends one beyond the
// text's size, which stops the loop. An empty text gives a chord without keys.
KeyChord chord_of_fallback(std::string_view text) {
  std::vector<std::string> keys;
  for (std::size_t at = 0; at <= text.size();) {
    auto end = std::min(text.find('+', at), text.size());
    if (end > at) keys.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return KeyChord::make(std::move(keys));
}

// Puts the names in byte order, so that chords with the same keys compare equal however they were
// written: ["Super", "Alt"] becomes ["Alt", "Super"]. Repeated names are kept.
KeyChord KeyChord::make(std::vector<std::string> keys) {
  std::stable_sort(keys.begin(), keys.end());
  return KeyChord{std::move(keys)};
}

void to_json(nlohmann::json& out, const KeyChord& chord) { out = nlohmann::json{{"keys", chord.keys}}; }

// Writes the object form that `read_preferences` accepts. An empty `migrated_from_legacy` is
// written as null rather than left out, and reads back as empty.
void to_json(nlohmann::json& out, const DictationPreferences& prefs) {
  out = nlohmann::json{{"hold_shortcut", prefs.hold_shortcut},
                       {"handsfree_shortcut", prefs.handsfree_shortcut},
                       {"fallback_shortcut", prefs.fallback_shortcut},
                       {"migrated_from_legacy", prefs.migrated_from_legacy ? nlohmann::json(*prefs.migrated_from_legacy) : nlohmann::json(nullptr)}};
}

std::expected<DictationPreferences, std::string> read_preferences(const nlohmann::json& value) {
  if (value.is_object()) {
    // The presence check has to come first: `value` is const, and indexing a const JSON object
    // with an absent key is undefined. It is also what turns away a legacy record, which has only
    // `shortcut`. Keys not named here are ignored.
    for (const char* key : {"hold_shortcut", "handsfree_shortcut", "fallback_shortcut"}) {
      if (!value.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
    }
    auto migrated = value.find("migrated_from_legacy");
    return read_fields(value["hold_shortcut"], value["handsfree_shortcut"], value["fallback_shortcut"],
                       migrated == value.end() ? nullptr : &*migrated);
  }
  if (value.is_array()) {
    // The sequence form goes by position, and only the last field, `migrated_from_legacy`, may be
    // left out.
    if (value.size() < 3 || value.size() > 4) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct DictationPreferences with 4 elements");
    }
    return read_fields(value[0], value[1], value[2], value.size() == 4 ? &value[3] : nullptr);
  }
  return std::unexpected(invalid_type(value, "struct DictationPreferences"));
}

// The legacy record held a single text, read from {"shortcut": "Alt+Space"} or from ["Alt+Space"].
// The text is returned as it stands, without a check that it names a usable shortcut.
std::expected<std::string, std::string> read_legacy_preferences(const nlohmann::json& value) {
  if (value.is_object()) {
    auto shortcut = value.find("shortcut");
    if (shortcut == value.end()) return std::unexpected(std::string("missing field `shortcut`"));
    return read_text(*shortcut);
  }
  if (value.is_array()) {
    if (value.size() != 1) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct LegacyDictationPreferences with 1 element");
    }
    return read_text(value[0]);
  }
  return std::unexpected(invalid_type(value, "struct LegacyDictationPreferences"));
}

// Gives the caller usable preferences in every case: a failure to open the store, read the record
// or save a repair is logged, not returned.
DictationPreferences load_dictation_preferences(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) {
    brisel_core::log::warn(kTarget, "Dictation: failed to access preferences store: {}, using defaults", store.error());
    return {};
  }
  auto value = (*store)->get(kPreferencesKey);
  // Nothing saved yet: the defaults are returned without being written.
  if (!value) return {};
  if (auto prefs = read_preferences(*value)) {
    // Both chords are sorted before `keep_chords_apart`, which compares them with sorted chords; a
    // record stored in another order would otherwise hide a clash.
    prefs->hold_shortcut = KeyChord::make(std::move(prefs->hold_shortcut.keys));
    prefs->handsfree_shortcut = KeyChord::make(std::move(prefs->handsfree_shortcut.keys));
    keep_chords_apart(app, *prefs);
    return *prefs;
  }
  auto legacy = read_legacy_preferences(*value);
  // Neither shape fits. The store is told of the damage with the reason, and this load goes on
  // with the defaults without saving them over the record.
  if (!legacy) {
    (*store)->keep_damaged("the dictation preferences do not read: " + legacy.error());
    brisel_core::log::warn(kTarget, "Dictation: failed to deserialize preferences: {}, using defaults", legacy.error());
    return {};
  }
  return migrate(app, *legacy);
}

// Replaces the whole record, so a caller changing one field must pass the others along with it.
// The success line is logged only once the store has accepted the value.
std::expected<void, std::string> save_dictation_preferences(shell::AppHandle& app, const DictationPreferences& prefs) {
  auto store = open_store(app);
  if (!store) return std::unexpected(store.error());
  if (auto saved = (*store)->set(kPreferencesKey, nlohmann::json(prefs)); !saved) return std::unexpected(saved.error());
  brisel_core::log::info(kTarget, "Dictation: saved preferences (hold={}, handsfree={}, fallback='{}')", debug_names(prefs.hold_shortcut.keys),
                         debug_names(prefs.handsfree_shortcut.keys), prefs.fallback_shortcut);
  return {};
}

void register_commands(ipc::CommandTable& table) {
  // The command runs the same load as the rest of the program, so asking for the preferences may
  // itself save a migrated or moved shortcut.
  table.add(ipc::command("get_dictation_preferences", ipc::Mode::Async, ipc::Area::Dictation, load_dictation_preferences));
}

}  // namespace app_lib::dictation::preferences
