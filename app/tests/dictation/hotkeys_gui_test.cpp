// The hot keys on a real X display: the XInput 2 listener fed by XTest key events, and the
// fallback shortcut grabbed through GDK while the listener fails or cannot see Fn.
#include <gtest/gtest.h>

#include "dictation/native_hotkey.h"
#include "dictation/native_hotkey/platform.h"
#include "dictation/preferences.h"
#include "gtk_desktop.h"
#include "hotkey_fixture.h"
#include "shell/global_shortcut.h"
#include "support/log_capture.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;
using test_support::HotkeyRig;
using test_support::LogCapture;
namespace nh = dictation::native_hotkey;

// A second X client: types with XTest, maps a spare keycode to Fn, and can hold a grab.
class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (!display_) return;
    if (fn_keycode_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_, fn_keycode_, 1, &none, 1);
    }
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  void keycode(KeyCode code, bool down) {
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  KeyCode code(KeySym sym) { return XKeysymToKeycode(display_, sym); }
  void key(KeySym sym, bool down) { keycode(code(sym), down); }

  // Gives Fn to a keycode that has no symbol.
  KeyCode map_fn() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display_, &min, &max);
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    for (int code = max; code >= min && !fn_keycode_; --code) {
      bool empty = true;
      for (int level = 0; level < per; ++level) empty = empty && syms[(code - min) * per + level] == NoSymbol;
      if (empty) fn_keycode_ = static_cast<KeyCode>(code);
    }
    XFree(syms);
    KeySym fn = 0x10081000 + 0x1d0;  // XF86XK_Fn
    if (fn_keycode_) XChangeKeyboardMapping(display_, fn_keycode_, 1, &fn, 1);
    XSync(display_, False);
    return fn_keycode_;
  }

  // Grabs Alt+Space as another program would; true when the server granted it.
  bool grab_alt_space() {
    error_ = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
      error_ = true;
      return 0;
    });
    XGrabKey(display_, code(XK_space), Mod1Mask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !error_;
  }

 private:
  Display* display_;
  KeyCode fn_keycode_ = 0;
  static inline bool error_ = false;
};

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk.ok() && x.ok()) << "needs a display";
    rig.h.app().set_window_host(&gtk);
  }
  void TearDown() override {
    nh::platform::stop_listeners();
    rig.close_listener();
    (void)shell::unregister_all_global_shortcuts(rig.h.app());
    eventually([] { return !nh::control_sender(); });
    rig.h.app().set_window_host(nullptr);
  }
  bool actions_are(const std::vector<std::string>& expected) {
    return eventually([&] { return rig.actions() == expected; }, 10s);
  }
  void alt_space(bool down) {
    if (down) {
      x.key(XK_Alt_L, true);
      x.key(XK_space, true);
    } else {
      x.key(XK_space, false);
      x.key(XK_Alt_L, false);
    }
  }

  test_support::GtkDesktop gtk;
  XClient x;
  LogCapture log;
  HotkeyRig rig;
};

TEST_F(X11Hotkeys, ListenerReportsTheSixNamesOnly) {
  const KeyCode fn = x.map_fn();
  ASSERT_NE(fn, 0);
  rig.use_listener(nh::platform::spawn_listener);
  rig.install();
  ASSERT_EQ(nh::status().backend, nh::Backend::Native);
  ASSERT_TRUE(gtk.focus_entry());

  // Left and right Control overlapping: one press, one release.
  x.key(XK_Control_L, true);
  x.key(XK_Control_R, true);
  x.key(XK_Control_L, false);
  x.key(XK_Control_R, false);
  // A letter reports nothing, yet reaches the focused window.
  x.key(XK_b, true);
  x.key(XK_b, false);
  x.keycode(fn, true);
  x.keycode(fn, false);
  ASSERT_TRUE(eventually([&] { return log.count_starting("Dictation: raw key event token=Fn pressed=false") == 1; }));
  std::vector<std::string> reported;
  for (const auto& line : log.lines()) {
    if (line.starts_with("Dictation: raw key event ")) reported.push_back(line.substr(25, line.find(" delay_ms") - 25));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"token=Control pressed=true", "token=Control pressed=false", "token=Fn pressed=true",
                                                "token=Fn pressed=false"}));
  EXPECT_TRUE(eventually([&] { return gtk.entry_text() == "b"; })) << "the listener only listens";
}

TEST_F(X11Hotkeys, HeldChordStartsAndLettingGoStops) {
  // The real clock: the arming runs its own 150 ms while the keys are held.
  auto seams = rig.h.app().state().get<nh::NativeHotkeySeams>();
  seams->clock = brisel_core::sync::system_clock();
  dictation::preferences::DictationPreferences prefs;
  prefs.hold_shortcut = {{"Control", "Super"}};
  prefs.handsfree_shortcut = {{"Control", "Space", "Super"}};
  ASSERT_TRUE(dictation::preferences::save_dictation_preferences(rig.h.app(), prefs));
  rig.use_listener(nh::platform::spawn_listener);
  rig.install();
  x.key(XK_Control_L, true);
  x.key(XK_Super_L, true);
  ASSERT_TRUE(actions_are({"pressed"}));
  x.key(XK_Super_L, false);
  x.key(XK_Control_L, false);
  EXPECT_TRUE(actions_are({"pressed", "released"}));
}

TEST_F(X11Hotkeys, FallbackShortcutWhenTheListenerFails) {
  rig.set_listener_error("cannot open the X display");
  rig.install();
  EXPECT_EQ(rig.h.call("get_dictation_backend_status"), json({{"backend", "fallback"}, {"permission", "granted"}}));
  EXPECT_EQ(log.count("Dictation: registered push-to-talk shortcut 'Alt+Space'"), 1u);
  alt_space(true);
  ASSERT_TRUE(actions_are({"pressed"}));
  alt_space(false);
  EXPECT_TRUE(actions_are({"pressed", "released"}));

  // Once the listener works, a retry goes native and lets go of the grab.
  rig.set_listener_error(std::nullopt);
  EXPECT_EQ(rig.h.call("retry_native_dictation_backend"), json({{"backend", "native"}, {"permission", "granted"}}));
  EXPECT_EQ(shell::registered_global_shortcuts(), 0u);
  EXPECT_TRUE(x.grab_alt_space()) << "another program can have Alt+Space again";
}

TEST_F(X11Hotkeys, AGrabHeldByAnotherProgramFailsTheRegistration) {
  ASSERT_TRUE(x.grab_alt_space());
  rig.set_listener_error("cannot open the X display");
  rig.install();
  EXPECT_EQ(log.count("Dictation: failed to register fallback shortcut: Failed to register shortcut 'Alt+Space': another program holds "
                      "this key combination"),
            1u);
  EXPECT_EQ(nh::status().backend, nh::Backend::Fallback);
  EXPECT_EQ(shell::registered_global_shortcuts(), 0u);
}

TEST_F(X11Hotkeys, WithoutAKeyForFnTheFallbackServesBesideTheListener) {
  rig.set_fn_reachable(false);
  rig.install();
  EXPECT_EQ(rig.h.call("get_dictation_backend_status"), json({{"backend", "native"}, {"permission", "granted"}}));
  alt_space(true);
  ASSERT_TRUE(actions_are({"pressed"}));
  alt_space(false);
  EXPECT_TRUE(actions_are({"pressed", "released"}));

  // A new fallback text is registered at once here too.
  EXPECT_EQ(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Control+Shift+D"}}), json(nullptr));
  x.key(XK_Control_L, true);
  x.key(XK_Shift_L, true);
  x.key(XK_d, true);
  ASSERT_TRUE(actions_are({"pressed", "released", "pressed"}));
  x.key(XK_d, false);
  x.key(XK_Shift_L, false);
  x.key(XK_Control_L, false);
  EXPECT_TRUE(actions_are({"pressed", "released", "pressed", "released"}));
}

}  // namespace
