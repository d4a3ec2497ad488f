// The active dictation language and the dictation history commands.
#include "dictation/history_commands.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "database/repositories/dictation.h"
#include "dictation/commands.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "database/state.h"
#include "sync/process_state.h"

namespace app_lib::dictation::commands {
namespace {

using nlohmann::json;
using brisel_core::database::repositories::dictation::DictationsRepository;

// Never written to disk: each start seeds it again from the transcript language preference.
struct LanguageSlot {
  std::mutex mutex;
  std::string value;
};

LanguageSlot& DICTATION_LANGUAGE() {
  static LanguageSlot slot;
  return slot;
}

std::string dictation_language_now() {
  std::lock_guard lock(DICTATION_LANGUAGE().mutex);
  return DICTATION_LANGUAGE().value;
}

// Read by the dictation's transcription, which has no application at hand for it; a case that
// chooses a language is told when it leaves it chosen.
const bool kDictationLanguageEnrolled = brisel_core::process_state::enrol({
    .name = "the dictation language",
    .read = [] { return "\"" + dictation_language_now() + "\""; },
    .save = [] {
      return [was = dictation_language_now()] {
        std::lock_guard lock(DICTATION_LANGUAGE().mutex);
        DICTATION_LANGUAGE().value = was;
      };
    },
});

std::string get_dictation_language() { return *get_dictation_language_internal(); }

// Any text is taken as it comes; the event goes out also when the value did not change, so every
// window's menu follows the last choice.
void set_dictation_language(shell::AppHandle& app, std::string language) {
  {
    std::lock_guard lock(DICTATION_LANGUAGE().mutex);
    DICTATION_LANGUAGE().value = language;
  }
  brisel_core::log::info(kTarget, "Dictation: active language set to '{}'", language);
  app.emit("dictation-language-changed", language);
}

std::expected<json, std::string> list_dictations(ipc::State<state::AppState> state) {
  auto rows = DictationsRepository::list(*state->pool());
  if (!rows) return std::unexpected(rows.error().display());
  json out = json::array();
  for (const auto& row : *rows) out.push_back(json::parse(row.to_json()));
  return out;
}

std::expected<bool, std::string> delete_dictation(ipc::State<state::AppState> state, std::string id) {
  auto removed = DictationsRepository::delete_by_id(*state->pool(), id);
  if (!removed) return std::unexpected(removed.error().display());
  return *removed;
}

}  // namespace

void seed_dictation_language(std::string language) {
  std::lock_guard lock(DICTATION_LANGUAGE().mutex);
  DICTATION_LANGUAGE().value = std::move(language);
}

std::optional<std::string> get_dictation_language_internal() {
  std::lock_guard lock(DICTATION_LANGUAGE().mutex);
  return DICTATION_LANGUAGE().value;
}

void register_language_and_history_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_dictation_language", Mode::Async, Area::Dictation, get_dictation_language));
  table.add(ipc::command("set_dictation_language", Mode::Async, Area::Dictation, set_dictation_language, "language"));
  table.add(ipc::command("list_dictations", Mode::Async, Area::Dictation, list_dictations));
  table.add(ipc::command("delete_dictation", Mode::Async, Area::Dictation, delete_dictation, "id"));
}

}  // namespace app_lib::dictation::commands
