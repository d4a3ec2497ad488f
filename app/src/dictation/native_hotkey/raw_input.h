// What one raw XInput 2 event of the key listener (platform.h) changes among the names it
// reports, apart from the connection that reads the events: a key, a button, or the move of a
// valuator that scrolls (a wheel or two fingers on a touchpad, which XInput 2 reports as motion of
// a scroll-class valuator and no button). Desktop side only: it names XInput 2's event structure,
// so only the listener and its tests include it, after every other header (Xlib's macros).
#pragma once

#include <X11/extensions/XInput2.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dictation/native_hotkey.h"
#include "dictation/native_hotkey/held_keys.h"

namespace app_lib::dictation::native_hotkey::platform {

class RawInput {
 public:
  // The name a key code reports, or null for a key outside the six.
  using KeyName = std::function<const char*(int keycode)>;
  // The valuators of a device that scroll (its scroll classes' numbers).
  using ScrollingValuators = std::function<std::set<int>(int device)>;

  RawInput(KeyName key_name, ScrollingValuators scrolling, std::function<bool(int)> still_down);

  // The names' changes of one raw event (`evtype`: XI_RawKeyPress, XI_RawKeyRelease,
  // XI_RawButtonPress, XI_RawButtonRelease or XI_RawMotion; any other changes nothing). A move
  // of a scrolling valuator is a step of the wheel: a press and a release of the buttons' name.
  std::vector<RawKeyEvent> take(int evtype, const XIRawEvent& raw, brisel_core::sync::SteadyTime now);

  // The devices changed (one added, or the classes of one changed): their scrolling valuators
  // are asked again.
  void devices_changed() { scrolling_by_device_.clear(); }

 private:
  bool scrolls(const XIRawEvent& raw);

  KeyName key_name_;
  ScrollingValuators scrolling_;
  std::function<bool(int)> still_down_;
  std::map<int, std::set<int>> scrolling_by_device_;
  HeldKeys held_;
};

}  // namespace app_lib::dictation::native_hotkey::platform
