// The key listener on X11: raw key and button events of the whole display through XInput 2, read
// on an X connection and a thread of its own, listen-only (every key and click still reaches the
// window it is for). It reports six names, "Control", "Alt", "Shift", "Super", "Fn" and "Space",
// left and right keys alike: a name is down from its first key down to its last key up. Every
// other key is reported the same way under `kOtherKey`, all of them as one, and the pointer's
// buttons under `kPointerButton`, where a step of the wheel (a button, or a move of a scrolling
// valuator) is a press and a release.
#pragma once

#include <chrono>
#include <expected>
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

// Starts the listener thread sending into `keys` and waits until it listens. Errors: no X
// display, no XInput 2, or the thread ending before it was ready.
std::expected<void, std::string> spawn_listener(KeySender keys);

// Whether, for each of these names, some key of the display gives it (a name outside the six:
// no key does).
bool keys_reachable(const std::vector<std::string>& names);

// Ends every listener started so far (their key channels close, which stops their dispatchers);
// for tests, whose process outlives the run time the dispatchers run on.
void stop_listeners();

}  // namespace app_lib::dictation::native_hotkey::platform
