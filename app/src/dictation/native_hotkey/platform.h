// The key listener on X11: raw key and button events of the whole display through XInput 2, read
// on an X connection and a thread of its own, listen-only (every key and click still reaches the
// window it is for). It reports six names, "Control", "Alt", "Shift", "Super", "Fn" and "Space",
// left and right keys alike: a name is down from its first key down to its last key up. Every
// other key is reported the same way under `kOtherKey`, all of them as one, and the pointer's
// buttons under `kPointerButton`, where a step of the wheel (a button, or a move of a scrolling
// valuator) is a press and a release; what is down is kept by `HeldKeys` (held_keys.h).
// It is the desktop side's (app_desktop): the back end reaches it through the application's
// desktop (shell/desktop.h), so a program without a desktop starts no listener.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "dictation/native_hotkey.h"

namespace app_lib::dictation::native_hotkey::platform {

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
