/*
 * Wires dictation up at start-up and ties the fallback shortcut to the press and release seams the
 * native listener also uses. `native_hotkey::install` can call back into `register_shortcut`,
 * trying candidate texts until one registers. Failures are returned, so it can go on to the next.
 */
#include "dictation/dictation.h"

#include "dictation/commands.h"
#include "dictation/history_commands.h"
#include "dictation/hud.h"
#include "dictation/native_hotkey.h"
#include "log/log.h"
#include "shell/global_shortcut.h"
#include "preferences/transcript_language_preferences.h"

namespace app_lib::dictation {
namespace {

constexpr auto kTarget = "app_lib::dictation";

}  // namespace

void init(shell::AppHandle& app) {
  // Comes before the hot keys: a chord shows this window, and showing does nothing until it
  // exists.
  hud::create_hud_window(app);
  native_hotkey::install(app);
  commands::seed_dictation_language(transcript_language_preferences::load_transcript_language_preferences(app).default_language);
}

std::expected<void, ShortcutFailure> register_shortcut(shell::AppHandle& app, const std::string& text) {
  auto accelerator = shell::parse_accelerator(text);
  if (!accelerator) return std::unexpected(ShortcutFailure{"Invalid shortcut '" + text + "': " + accelerator.error(), accelerator.error()});
  // Only once the text has parsed: an invalid one leaves the earlier shortcut in place, a refused
  // registration leaves none.
  unregister_shortcuts(app);
  // Holds `app` by reference, so it must outlive the registration.
  auto handler = [&app](shell::ShortcutState state) {
    const auto& seams = native_hotkey::native_hotkey_seams(app);
    if (state == shell::ShortcutState::Pressed) {
      seams.spawn_pressed(app);
    } else {
      seams.spawn_released(app);
    }
  };
  if (auto registered = shell::register_global_shortcut(app, *accelerator, handler); !registered) {
    return std::unexpected(ShortcutFailure{"Failed to register shortcut '" + text + "': " + registered.error(), registered.error()});
  }
  brisel_core::log::info(kTarget, "Dictation: registered push-to-talk shortcut '{}'", text);
  return {};
}

void unregister_shortcuts(shell::AppHandle& app) { (void)shell::unregister_all_global_shortcuts(app); }

}  // namespace app_lib::dictation
