// The active dictation language and the dictation history commands.
#pragma once

#include <optional>
#include <string>

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::dictation::commands {

// Replaces the active dictation language (start-up seeds it from the transcript default).
void seed_dictation_language(std::string language);
// The active dictation language: "" until the seed.
std::optional<std::string> get_dictation_language_internal();

void register_language_and_history_commands(ipc::CommandTable& table);

}  // namespace app_lib::dictation::commands
