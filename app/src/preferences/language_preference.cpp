/*
 * Holds one language text in memory, shared by the whole process behind a mutex; nothing here
 * writes it to disk, so each start begins at "auto-translate" again.
 */
#include "preferences/language_preference.h"

#include <mutex>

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

}  // namespace

std::string get_language_preference_internal() {
  auto& holder = LANGUAGE_PREFERENCE();
  std::lock_guard lock(holder.mutex);
  // The copy is made before the lock is released, so a concurrent set cannot change it midway.
  return holder.value;
}

void set_language_preference_internal(std::string language) {
  auto& holder = LANGUAGE_PREFERENCE();
  std::lock_guard lock(holder.mutex);
  holder.value = std::move(language);
}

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
