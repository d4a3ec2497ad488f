/*
 * Keeps a default language and a list of quick choices as one JSON record under a single key. Both
 * setter commands pass through change_preferences, which loads the whole record, alters one field,
 * saves it under change_mutex and then emits an event. Loading and saving do not take that mutex
 * themselves, so they can be called while it is held. read_preferences refuses a value of the
 * wrong shape with a reason, and load_transcript_language_preferences turns each refusal into a
 * warning and the defaults.
 */
#include "preferences/transcript_language_preferences.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "shell/store.h"

namespace app_lib::transcript_language_preferences {
namespace {

constexpr auto kTarget = "app_lib::transcript_language_preferences";
constexpr auto kStoreFile = "transcript_language_preferences.json";
constexpr auto kKey = "preferences";

// Each change reads, changes and writes the whole record: one at a time, so none is lost.
std::mutex change_mutex;

std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(kStoreFile);
}

std::expected<std::string, std::string> read_language(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected("invalid type for default_language: expected a string");
  return value.get<std::string>();
}

// One wrong item refuses the whole list: ["en", 5] gives an error, not a list with "en" alone. An
// empty array is valid, and order and duplicates stay as they are.
std::expected<std::vector<std::string>, std::string> read_languages(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected("invalid type for quick_select_languages: expected a sequence");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected("invalid type in quick_select_languages: expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// `change` runs under the lock and edits the loaded record in place; `emit` runs only after a
// successful save, so listeners hear of no change that was not stored.
template <typename Change, typename Emit>
std::expected<void, std::string> change_preferences(shell::AppHandle& app, Change change, Emit emit) {
  {
    std::lock_guard lock(change_mutex);
    auto prefs = load_transcript_language_preferences(app);
    change(prefs);
    if (auto saved = save_transcript_language_preferences(app, prefs); !saved) return saved;
  }
  // Emitted after the inner block has released the mutex, which is not recursive: a listener that
  // sets a preference on the same thread would otherwise deadlock.
  emit();
  return {};
}

TranscriptLanguagePreferences get_transcript_language_preferences(shell::AppHandle& app) {
  return load_transcript_language_preferences(app);
}

std::expected<void, std::string> set_transcript_default_language(shell::AppHandle& app, std::string language) {
  // The text is copied into the record, not moved, because the event sends it afterwards.
  // Capturing by reference holds since both lambdas finish before change_preferences returns.
  return change_preferences(
      app, [&](TranscriptLanguagePreferences& p) { p.default_language = language; },
      [&] { app.emit("transcript-default-language-changed", language); });
}

std::expected<void, std::string> set_transcript_quick_select_languages(shell::AppHandle& app, std::vector<std::string> languages) {
  return change_preferences(
      app, [&](TranscriptLanguagePreferences& p) { p.quick_select_languages = languages; },
      [&] { app.emit("transcript-quick-select-languages-changed", languages); });
}

}  // namespace

void to_json(nlohmann::json& out, const TranscriptLanguagePreferences& prefs) {
  out = nlohmann::json{{"default_language", prefs.default_language}, {"quick_select_languages", prefs.quick_select_languages}};
}

std::expected<TranscriptLanguagePreferences, std::string> read_preferences(const nlohmann::json& value) {
  TranscriptLanguagePreferences prefs;
  if (value.is_object()) {
    // An absent key leaves the default in place, so {"default_language": "en"} gives "en" and an
    // empty list. A key holding null is present, and is refused as not a string.
    if (auto it = value.find("default_language"); it != value.end()) {
      auto language = read_language(*it);
      if (!language) return std::unexpected(language.error());
      prefs.default_language = std::move(*language);
    }
    if (auto it = value.find("quick_select_languages"); it != value.end()) {
      auto languages = read_languages(*it);
      if (!languages) return std::unexpected(languages.error());
      prefs.quick_select_languages = std::move(*languages);
    }
    return prefs;
  }
  if (value.is_array()) {
    // Checked before the elements are read: three of them give "invalid length 3, expected at most
    // 2 elements". Below that, [] keeps both defaults and ["en"] sets the language alone.
    if (value.size() > 2) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most 2 elements");
    if (value.size() > 0) {
      auto language = read_language(value[0]);
      if (!language) return std::unexpected(language.error());
      prefs.default_language = std::move(*language);
    }
    if (value.size() > 1) {
      auto languages = read_languages(value[1]);
      if (!languages) return std::unexpected(languages.error());
      prefs.quick_select_languages = std::move(*languages);
    }
    return prefs;
  }
  return std::unexpected(std::string("invalid type: expected struct TranscriptLanguagePreferences"));
}

TranscriptLanguagePreferences load_transcript_language_preferences(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) {
    brisel_core::log::warn(kTarget, "TranscriptLanguagePreferences: failed to access preferences store: {}, using defaults", store.error());
    return {};
  }
  auto value = (*store)->get(kKey);
  // Nothing stored yet is the normal first start, so this gives the defaults without a warning.
  if (!value) return {};
  auto prefs = read_preferences(*value);
  if (!prefs) {
    brisel_core::log::warn(kTarget, "TranscriptLanguagePreferences: failed to deserialize preferences: {}, using defaults", prefs.error());
    return {};
  }
  return *prefs;
}

std::expected<void, std::string> save_transcript_language_preferences(shell::AppHandle& app, const TranscriptLanguagePreferences& prefs) {
  auto store = open_store(app);
  if (!store) return std::unexpected("Failed to access preferences store: " + store.error());
  // The whole record is written each time, so a caller changing one field must pass the other as
  // loaded.
  if (auto saved = (*store)->set(kKey, nlohmann::json(prefs)); !saved) return std::unexpected("Failed to persist preferences: " + saved.error());
  return {};
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_transcript_language_preferences", Mode::Async, Area::Transcription, get_transcript_language_preferences));
  table.add(ipc::command("set_transcript_default_language", Mode::Async, Area::Transcription, set_transcript_default_language, "language"));
  table.add(ipc::command("set_transcript_quick_select_languages", Mode::Async, Area::Transcription, set_transcript_quick_select_languages,
                         "languages"));
}

}  // namespace app_lib::transcript_language_preferences
