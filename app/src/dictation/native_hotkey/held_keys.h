// What the key listener (native_hotkey/platform.h) holds as down, apart from the display it reads:
// which codes are down under each name, and the changes of a name to report.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dictation/native_hotkey.h"

namespace app_lib::dictation::native_hotkey::platform {

// What the listener holds as down: the key codes under each name (buttons under kPointerButton,
// counted from kButtonBase so they never meet a key code), and the changes to report.
class HeldKeys {
 public:
  static constexpr int kButtonBase = 1 << 16;
  // How long a key is down before the keyboard is asked whether it still holds it.
  static constexpr auto kStaleAfter = std::chrono::seconds(2);

  // One code down or up under `name`; the event to report when the name went down or up.
  std::vector<RawKeyEvent> change(const std::string& name, int code, bool press, brisel_core::sync::SteadyTime now);
  // Before the press of `pressed`: keys down for a while that `still_down` says the keyboard no
  // longer holds are let go (their release never came: the server went to another virtual
  // terminal, say). A chord is pressed afresh only from a moment with nothing down, and a key
  // nobody holds must not stand in its way; a release still on its way is a moment old, so keys
  // just pressed are not asked about.
  std::vector<RawKeyEvent> let_go_of_stale_keys(int pressed, brisel_core::sync::SteadyTime now, const std::function<bool(int)>& still_down);

 private:
  std::map<std::string, std::set<int>> down_;
  std::map<int, brisel_core::sync::SteadyTime> pressed_at_;
};

}  // namespace app_lib::dictation::native_hotkey::platform
