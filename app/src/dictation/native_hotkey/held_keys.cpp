/*
 * Reports a name only when its set of held codes turns empty or stops being empty, and lets stale
 * keys go through that same path.
 */
#include "dictation/native_hotkey/held_keys.h"

#include <utility>

namespace app_lib::dictation::native_hotkey::platform {

std::vector<RawKeyEvent> HeldKeys::change(const std::string& name, int code, bool press, brisel_core::sync::SteadyTime now) {
  auto& codes = down_[name];
  const bool was_down = !codes.empty();
  if (press) {
    codes.insert(code);
    pressed_at_[code] = now;
  } else {
    codes.erase(code);
  }
  // With codes 37 and 105 down under one name, releasing 37 leaves 105, so nothing is reported.
  if (was_down == !codes.empty()) return {};
  return {RawKeyEvent{name, !was_down, now}};
}

std::vector<RawKeyEvent> HeldKeys::let_go_of_stale_keys(int pressed, brisel_core::sync::SteadyTime now, const std::function<bool(int)>& still_down) {
  // Collected first, because `change` erases from the sets this loop walks.
  std::vector<std::pair<std::string, int>> old;
  for (const auto& [name, codes] : down_) {
    for (int code : codes) {
      if (code != pressed && code < kButtonBase && now - pressed_at_[code] > kStaleAfter) old.emplace_back(name, code);
    }
  }
  std::vector<RawKeyEvent> out;
  for (const auto& [name, code] : old) {
    if (still_down(code)) continue;
    for (auto& event : change(name, code, false, now)) out.push_back(std::move(event));
  }
  return out;
}

}  // namespace app_lib::dictation::native_hotkey::platform
