// The dictation status window: a small floating, see-through panel at the bottom centre of the
// primary monitor, showing the page "dictation-hud". It is visible exactly when dictation or a
// meeting recording wants it (two process-wide flags, as of the last `sync_visibility`); the page
// learns the state from "dictation-hud-state" ("idle", "holding", "listening",
// "listening-handsfree", "transcribing", "error"). None of these fails to its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::dictation::hud {

inline constexpr std::string_view kLabel = "dictation-hud";

// Creates the window unless one exists; it starts hidden, taking no clicks until the page sets
// its hot rect.
void create_hud_window(shell::AppHandle& app);
// From the chord's press until the microphone opens: "holding", the window shown. Nothing while
// the microphone is open already.
void show_holding(shell::AppHandle& app);
// The press turned out not to be the chord alone: what the window said and whether it was shown
// before the hold come back. Nothing unless the window still says "holding".
void end_holding(shell::AppHandle& app);
// Once the microphone is open: listening, or hands-free when the chord latched already.
void show_listening(shell::AppHandle& app);
// The chord latched: hands-free now if the microphone is open, else once it opens.
void show_listening_handsfree(shell::AppHandle& app);
void show_transcribing(shell::AppHandle& app);
void show_idle(shell::AppHandle& app);
void hide(shell::AppHandle& app);
void sync_visibility(shell::AppHandle& app);
// A dictation failed: the window is shown saying "error", after "dictation-failure" {"title",
// "body"} gave it the words. Answers the failure's number, which stays on show until the next
// state of the window.
std::uint64_t show_failure(shell::AppHandle& app, const std::string& title, const std::string& body);
// Whether failure `number` is what the window still says.
bool showing_failure(shell::AppHandle& app, std::uint64_t number);

// Where the window's top-left corner goes, in logical points: centred on the monitor, just above
// its work area's bottom (or clear of a dock when the work area is unknown).
shell::WindowPoint placement(const shell::MonitorInfo& monitor);

// `set_meeting_hud_active`, `set_dictation_hud_passthrough`, `set_dictation_hud_hot_rect`.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::dictation::hud
