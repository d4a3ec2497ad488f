/*
 * Turns a shortcut's text into an Accelerator and passes grabs and releases to the application's
 * desktop on its main thread. Parsing splits the text at plus signs and tries each part as a
 * modifier, then as a key. It needs no display, so a text that parses can still be refused when it
 * is grabbed.
 */
#include "shell/global_shortcut.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "shell/desktop.h"
#include "text/unicode.h"

namespace app_lib::shell {
namespace {
// Runs `fn` on the desktop's main thread and waits for its answer there.
template <typename F>
auto on_main(AppHandle& app, F fn) -> decltype(fn()) {
  // Compiles only when `fn` itself returns a std::expected whose error can be made from a string.
  if (!app.has_desktop()) return std::unexpected(std::string("there is no desktop"));
  return call_on_main(app, std::move(fn));
}

// Strips spaces only; a tab stays in the part and makes it an unknown name.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::optional<unsigned> modifier_of(std::string_view name) {
  const std::string lower = brisel_core::text::ascii_lower(name);
  if (lower == "control" || lower == "ctrl" || lower == "commandorcontrol" || lower == "cmdorctrl") return Accelerator::Control;
  if (lower == "alt" || lower == "option") return Accelerator::Alt;
  if (lower == "shift") return Accelerator::Shift;
  if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") return Accelerator::Super;
  return std::nullopt;
}

// The key names a settings page offers: letters, digits, F1-F24, and named keys; each answers the
// X keysym name of its key.
std::optional<std::string> key_of(std::string_view name) {
  if (name.size() == 1) {
    const char c = brisel_core::text::ascii_lower(name[0]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
  }
  const std::string lower = brisel_core::text::ascii_lower(name);
  // A lone "f" has already returned as a letter. At most two digits get past this test, so
  // std::stoi cannot overflow: "F05" reads as 5 and gives "F5", while "F0" and "F25" fail the
  // range and end as unknown.
  if (lower.size() >= 2 && lower[0] == 'f' && lower.find_first_not_of("0123456789", 1) == std::string::npos && lower.size() <= 3) {
    const int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  static const std::pair<const char*, const char*> kNamed[] = {
      {"space", "space"},         {"enter", "Return"},         {"return", "Return"},      {"tab", "Tab"},
      {"escape", "Escape"},       {"esc", "Escape"},           {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},       {"home", "Home"},            {"end", "End"},            {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},  {"up", "Up"},                {"down", "Down"},          {"left", "Left"},
      {"right", "Right"},         {"arrowup", "Up"},           {"arrowdown", "Down"},     {"arrowleft", "Left"},
      {"arrowright", "Right"},    {"minus", "minus"},          {"equal", "equal"},        {"comma", "comma"},
      {"period", "period"},       {"slash", "slash"},          {"backslash", "backslash"}, {"semicolon", "semicolon"},
      {"quote", "apostrophe"},    {"backquote", "grave"},      {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"}};
  for (const auto& [key, sym] : kNamed) {
    if (lower == key) return std::string(sym);
  }
  return std::nullopt;
}

}  // namespace

// For "Control+Shift+D" the parts start at 0, 8 and 14: Control (2) and Shift (1) make modifiers
// 3, and the key becomes "d". Repeating a modifier changes nothing, as the bits are or-ed.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  if (trim(text).empty()) return std::unexpected(std::string("the shortcut is empty"));
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  // The `<=` catches a trailing plus sign: for "Alt+" start becomes 4, the text's length, and the
  // empty part there is an error instead of being dropped.
  while (start <= text.size()) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (part.empty()) return std::unexpected(std::string("an empty part between \"+\" signs"));
    // Tested before the part is looked up, so a modifier after the key is refused just like a
    // second key.
    if (have_key) return std::unexpected("the key must come last, after the modifiers, but \"" + std::string(part) + "\" follows it");
    if (auto modifier = modifier_of(part)) {
      out.modifiers |= *modifier;
    } else if (auto key = key_of(part)) {
      out.key = std::move(*key);
      have_key = true;
    } else {
      return std::unexpected("unknown key \"" + std::string(part) + "\"");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::unexpected(std::string("no key besides the modifiers"));
  return out;
}

std::expected<void, std::string> register_global_shortcut(AppHandle& app, const Accelerator& accelerator, ShortcutHandler handler) {
  return on_main(app, [desktop = app.desktop(), accelerator, handler = std::move(handler)]() mutable {
    // The handler is moved out of the closure, so the lambda is mutable and good for one run.
    return desktop->grab_shortcut(accelerator, std::move(handler));
  });
}

std::expected<void, std::string> unregister_all_global_shortcuts(AppHandle& app) {
  return on_main(app, [desktop = app.desktop()] { return desktop->release_shortcuts(); });
}

}  // namespace app_lib::shell
