// System-wide dictation as the rest of the program reaches it: the press and the release that start
// and end one dictation, whether one is listening, and its commands (the active dictation language
// and the history page's in history_commands.h, the shortcut capture's in capture_commands.h).
//
// One dictation at a time: a press while a session listens or starts is ignored; a release takes
// the listening session out, stops it, pastes its text at the cursor and keeps a history row.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/paste_choice.h"
#include "dictation/text_insert.h"
#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::dictation::commands {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::dictation::commands";

// What the controller pastes with: the registered `ControllerSeams` of the application state, or
// `defaults()` (the X11 paste and the desktop's clipboard).
struct ControllerSeams {
  std::function<std::expected<void, text_insert::PasteFailure>(shell::AppHandle&, const std::string&)> insert_text;
  // Leaves the words on the clipboard alone, when they must not reach the focused window.
  std::function<std::expected<void, std::string>(shell::AppHandle&, const std::string&)> put_on_clipboard;

  static ControllerSeams defaults();
};

const ControllerSeams& controller_seams(shell::AppHandle& app);

// Accepts a press and starts a session; every failure reaches the pages as "dictation-error" and
// the user through the status window (and a notification while the main window is hidden).
// Blocks until the session listens (or failed); run it on the blocking pool.
void on_hotkey_pressed(shell::AppHandle& app);
// Ends the listening session, if any: final transcription, paste, history row. Blocks until done.
// The words are kept in the history whatever becomes of the paste; a paste that fails leaves them
// on the clipboard where it can, and says so.
void on_hotkey_released(shell::AppHandle& app);
// The same, with the words pasted or left on the clipboard as `where` decides; the release waits
// for that decision (a while, then the clipboard).
void on_hotkey_released(shell::AppHandle& app, const std::shared_ptr<PasteChoice>& where);
// Drops the listening session, or the one that is starting, without transcribing or pasting
// anything: the keys that started it turned out to be part of another shortcut.
void on_hotkey_cancelled(shell::AppHandle& app);
// Whether a session is listening (not while it starts, not during its final transcription).
bool is_dictation_active(shell::AppHandle& app);
// Learns the user's edits of the last pasted text into the vocabulary; on this platform no field
// snapshot is ever kept, so it ends at once.
void check_pending_correction(shell::AppHandle& app);

// Every dictation command; the language and history ones come from history_commands.h, the
// shortcut ones from capture_commands.h, the status window's from hud.cpp and the preferences
// from preferences.cpp.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::dictation::commands
