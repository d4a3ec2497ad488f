// The settings page's shortcut capture: the rule a captured chord meets, and its commands.
#pragma once

#include <expected>
#include <string>

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::dictation::native_hotkey {
enum class CaptureTarget;
}
namespace app_lib::dictation::preferences {
struct KeyChord;
}

namespace app_lib::dictation::commands {

// Whether a captured chord may become the hold chord (modifiers only, no Space) or the hands-free
// chord (the hold chord `hold` plus Space); the error is the page's text.
std::expected<void, std::string> validate_captured_chord(native_hotkey::CaptureTarget target, const preferences::KeyChord& chord,
                                                         const preferences::KeyChord& hold);

void register_capture_commands(ipc::CommandTable& table);

}  // namespace app_lib::dictation::commands
