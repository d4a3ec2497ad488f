#include "preferences/language_preference.h"

#include <mutex>

#include "sync/process_state.h"

namespace app_lib {
namespace {

struct LanguagePreference {
  std::mutex mutex;
  std::string value = "auto-translate";
};

LanguagePreference& LANGUAGE_PREFERENCE() {
  static LanguagePreference holder;
  return holder;
}

std::string read_language() {
  auto& holder = LANGUAGE_PREFERENCE();
  std::lock_guard lock(holder.mutex);
  return holder.value;
}

void put_language(std::string language) {
  auto& holder = LANGUAGE_PREFERENCE();
  std::lock_guard lock(holder.mutex);
  holder.value = std::move(language);
}

// Read by work that has no application at hand (the engines' calls, the cloud's requests), so it
// stays the process's; a case that sets it is told when it leaves it changed.
const bool kLanguageEnrolled = brisel_core::process_state::enrol({
    .name = "the transcription language",
    .read = [] { return "\"" + read_language() + "\""; },
    .save = [] { return [was = read_language()] { put_language(was); }; },
});

}  // namespace

std::string get_language_preference_internal() { return read_language(); }

void set_language_preference_internal(std::string language) { put_language(std::move(language)); }

}  // namespace app_lib

#include "ipc/command_table.h"
#include "log/log.h"

namespace app_lib::language_preference {

namespace {

void set_language_preference(std::string language) {
  // Logged first, because the next call moves the text away.
  brisel_core::log::info("app_lib", "Setting language preference to: {}", language);
  set_language_preference_internal(std::move(language));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("set_language_preference", ipc::Mode::Async, ipc::Area::Shell, set_language_preference, "language"));
}

}  // namespace app_lib::language_preference
