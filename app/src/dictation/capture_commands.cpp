// The settings page's shortcut capture: the chord dispatcher records the keys the user presses,
// and a settled chord that meets its rule is saved into the dictation preferences. Also the
// fallback shortcut's text.
#include "dictation/capture_commands.h"

#include <nlohmann/json.hpp>

#include "dictation/commands.h"
#include "dictation/dictation.h"
#include "dictation/native_hotkey.h"
#include "dictation/preferences.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "shell/global_shortcut.h"
#include "text/quoted.h"

namespace app_lib::dictation::commands {
namespace {

using native_hotkey::CaptureTarget;
using preferences::KeyChord;

// The spelling must match exactly; any other text is an error, not a default.
std::expected<CaptureTarget, std::string> capture_target(const std::string& target) {
  if (target == "hold") return CaptureTarget::Hold;
  if (target == "handsfree") return CaptureTarget::HandsFree;
  return std::unexpected("Unknown shortcut capture target '" + target + "'");
}

// Puts the separator between keys only: two keys A and B with " + " give "A + B", one key stands
// alone, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& keys, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += separator;
    out += keys[i];
  }
  return out;
}

std::expected<void, std::string> start_shortcut_capture(std::string target) {
  auto mapped = capture_target(target);
  // An unknown target is refused before the dispatcher is touched, so no capture is left running
  // for it.
  if (!mapped) return std::unexpected(mapped.error());
  return native_hotkey::start_capture(*mapped);
}

std::expected<void, std::string> cancel_shortcut_capture(std::optional<std::string> reason) {
  brisel_core::log::info(kTarget, "Dictation: cancel_shortcut_capture invoked, reason={}",
                         reason ? "Some(" + brisel_core::text::debug_quoted(*reason) + ")" : std::string("None"));
  // The reason goes to the log and changes nothing else. Passing false ends the capture without
  // keeping its keys, and a chord that might come back is ignored here.
  auto finished = native_hotkey::finish_capture(false);
  if (!finished) return std::unexpected(finished.error());
  return {};
}

// Ends the capture, checks the chord, saves it and puts it to use, in that order. The capture is
// over before the chord is checked, so after a refusal the user has to start a new one.
std::expected<KeyChord, std::string> commit_shortcut_capture(shell::AppHandle& app, std::string target) {
  auto mapped = capture_target(target);
  if (!mapped) return std::unexpected(mapped.error());
  auto finished = native_hotkey::finish_capture(true);
  if (!finished) return std::unexpected(finished.error());
  // Finishing can succeed with no chord; that is told apart from a failure and refused here,
  // before the optional is read.
  if (!*finished) return std::unexpected(std::string("No keys were captured"));
  const KeyChord chord = std::move(**finished);
  // Loaded afresh and saved whole, so the settings not touched here keep their stored values. The
  // stored hold shortcut is also what a hands-free chord is measured against.
  auto prefs = preferences::load_dictation_preferences(app);
  if (auto valid = validate_captured_chord(*mapped, chord, prefs.hold_shortcut); !valid) return std::unexpected(valid.error());
  (*mapped == CaptureTarget::Hold ? prefs.hold_shortcut : prefs.handsfree_shortcut) = chord;
  if (auto saved = preferences::save_dictation_preferences(app, prefs); !saved) return std::unexpected(saved.error());
  // Only after the save: if that fails, the shortcuts in use stay as they were and agree with the
  // stored ones. Both chords are passed, though just one has changed.
  native_hotkey::update_chords(prefs.hold_shortcut.keys, prefs.handsfree_shortcut.keys);
  return chord;
}

std::expected<void, std::string> set_dictation_fallback_shortcut(shell::AppHandle& app, std::string shortcut) {
  // Text that cannot be parsed is refused before the preferences are loaded, so a bad shortcut is
  // never stored.
  if (auto parsed = shell::parse_accelerator(shortcut); !parsed) {
    return std::unexpected("Invalid shortcut '" + shortcut + "': " + parsed.error());
  }
  auto prefs = preferences::load_dictation_preferences(app);
  // One chord does one thing: the hands-free chord would start two dictations at once.
  const auto chord = preferences::chord_of_fallback(shortcut);
  // Compared as chords, not as text, since the dictation shortcuts are kept as key lists.
  if (chord == prefs.handsfree_shortcut || chord == prefs.hold_shortcut) {
    return std::unexpected("'" + shortcut + "' is already a dictation shortcut; choose another key");
  }
  prefs.fallback_shortcut = shortcut;
  // Saved before it is registered, so an error from the registration below reaches the page with
  // the new choice already stored.
  if (auto saved = preferences::save_dictation_preferences(app, prefs); !saved) return std::unexpected(saved.error());
  // Registered at once where it serves now; otherwise only stored, for the next fallback install.
  // The user's own choice is taken as chosen: it gives way to no default.
  if (native_hotkey::fallback_wanted(app)) return native_hotkey::serve_fallback_shortcut(app, shortcut, false);
  return {};
}

}  // namespace

// Checks a chord against the rule of its target. Only a hands-free chord is compared with the hold
// shortcut; for a hold chord that argument is not read.
std::expected<void, std::string> validate_captured_chord(native_hotkey::CaptureTarget target, const KeyChord& chord, const KeyChord& hold) {
  const auto& keys = chord.keys;
  const bool has_space = std::find(keys.begin(), keys.end(), "Space") != keys.end();
  if (target == CaptureTarget::Hold) {
    // An empty chord is refused, and so is one with Space, the key that sets a hands-free chord
    // apart from its hold shortcut.
    if (!keys.empty() && !has_space) return {};
    return std::unexpected(std::string("Hold shortcut must be one or more modifier keys (no Space)"));
  }
  std::vector<std::string> rest;
  for (const auto& key : keys) {
    if (key != "Space") rest.push_back(key);
  }
  // The comparison below goes element by element, so order counts. With hold keys A, B, a captured
  // Space, B, A leaves B, A, which sorts to A, B and matches. The hold keys are not sorted here
  // and must already be in that order.
  std::sort(rest.begin(), rest.end());
  // Equality is required, so an extra or a missing key is refused. Space alone leaves an empty
  // list and passes only if the hold shortcut is empty as well.
  if (has_space && rest == hold.keys) return {};
  return std::unexpected("Hands-free shortcut must be your hold shortcut (" + joined(hold.keys, " + ") + ") plus Space");
}

// The last string of each entry names the argument the page sends. The application handle, where a
// command takes one, is not among the named arguments.
void register_capture_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("start_shortcut_capture", Mode::Async, Area::Dictation, start_shortcut_capture, "target"));
  table.add(ipc::command("cancel_shortcut_capture", Mode::Async, Area::Dictation, cancel_shortcut_capture, "reason"));
  table.add(ipc::command("commit_shortcut_capture", Mode::Async, Area::Dictation, commit_shortcut_capture, "target"));
  table.add(ipc::command("set_dictation_fallback_shortcut", Mode::Async, Area::Dictation, set_dictation_fallback_shortcut, "shortcut"));
}

}  // namespace app_lib::dictation::commands
