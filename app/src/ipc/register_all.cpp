// Every module's commands, in one place.
#include "audio/commands.h"
#include "database/commands.h"
#include "foreground/commands.h"
#include "ipc/command_table.h"
#include "language_preference.h"
#include "local_api/commands.h"
#include "summary/commands.h"
#include "summary/template_commands.h"
#include "transcript_language_preferences.h"
#include "whisper_engine/commands.h"

namespace app_lib::ipc {

void register_all_commands(CommandTable& table) {
  register_forwarding_commands(table);
  audio::register_commands(table);
  database::commands::register_commands(table);
  foreground::register_commands(table);
  language_preference::register_commands(table);
  local_api::commands::register_commands(table);
  summary::commands::register_commands(table);
  summary::template_commands::register_commands(table);
  whisper_engine::commands::register_commands(table);
  transcript_language_preferences::register_commands(table);
}

}  // namespace app_lib::ipc
