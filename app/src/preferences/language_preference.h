// The one transcription language that recording, transcription and the cloud client read while
// they work. Any text may be stored; its readers interpret it.
#pragma once

#include <string>

namespace app_lib {

// A copy of the current preference; "auto-translate" until the pages set one.
std::string get_language_preference_internal();

// Replaces the preference.
void set_language_preference_internal(std::string language);

}  // namespace app_lib

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::language_preference {

// Registers set_language_preference.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::language_preference
