// The hot keys on a real X display: the XInput 2 listener fed by XTest key events, and the
// fallback shortcut grabbed through GDK while the listener fails or lacks a key of the hold chord;
// and the defaults under openbox, on a display of their own.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "dictation/native_hotkey.h"
#include "dictation/native_hotkey/platform.h"
#include "dictation/preferences.h"
#include "gtk_desktop.h"
#include "hotkey_fixture.h"
#include "shell/global_shortcut_grab.h"
#include "support/child_case.h"
#include "support/log_capture.h"
#include "support/private_display.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "dictation/native_hotkey/raw_input.h"

namespace {
namespace hotkeys_gui_test {

using namespace app_lib;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;
using test_support::HotkeyRig;
using test_support::LogCapture;
namespace nh = dictation::native_hotkey;

json error_of(const ipc::Reply& reply) { return reply ? json("(no error)") : json(reply.error()); }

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
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void motion(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }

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

  // Grabs the key with exactly these modifiers and holds it, as another program would; true when
  // the server granted it.
  bool hold(KeySym sym, unsigned modifiers) {
    error_ = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
      error_ = true;
      return 0;
    });
    XGrabKey(display_, code(sym), modifiers, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !error_;
  }
  // Whether another program could have the key now (the grab is let go at once).
  bool free(KeySym sym, unsigned modifiers) {
    if (!hold(sym, modifiers)) return false;
    XUngrabKey(display_, code(sym), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
    return true;
  }
  // Presses the keys in order, then lets them go in the reverse order.
  void chord(const std::vector<KeySym>& keys, bool down) {
    if (down) {
      for (KeySym k : keys) key(k, true);
    } else {
      for (auto k = keys.rbegin(); k != keys.rend(); ++k) key(*k, false);
    }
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
    gtk.lend_to(rig.h.app());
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
  // Holds the keys until the press is handed on, then lets go until the release is: a dictation
  // started and stopped.
  bool starts_and_stops(const std::vector<KeySym>& keys) {
    rig.clear_actions();
    x.chord(keys, true);
    const bool pressed = actions_are({"pressed"});
    x.chord(keys, false);
    return pressed && actions_are({"pressed", "released"});
  }
  json shortcut_status() { return rig.h.call("get_dictation_backend_status").value()["shortcut"]; }

  test_support::GtkDesktop gtk;
  XClient x;
  // Debug too: the other keys' events are logged at that level.
  LogCapture log{"debug"};
  HotkeyRig rig;
};

TEST_F(X11Hotkeys, ListenerReportsTheSixNamesAndOtherKeysAndButtonsAsOneEach) {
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
  // A letter and an arrow overlapping report one other key, which still reaches the focused window.
  x.key(XK_b, true);
  x.key(XK_Left, true);
  x.key(XK_b, false);
  x.key(XK_Left, false);
  // A drag (two buttons overlapping, the pointer moving) reports the buttons once; the pointer's
  // moves alone report nothing; a wheel step is a press and a release.
  x.motion(10, 10);
  x.button(1, true);
  x.motion(40, 30);
  x.button(3, true);
  x.button(1, false);
  x.button(3, false);
  x.button(4, true);
  x.button(4, false);
  x.keycode(fn, true);
  x.keycode(fn, false);
  ASSERT_TRUE(eventually([&] { return log.count_starting("Dictation: raw key event token=Fn pressed=false") == 1; }));
  std::vector<std::string> reported;
  for (const auto& line : log.lines()) {
    if (line.starts_with("Dictation: raw key event ")) reported.push_back(line.substr(25, line.find(" delay_ms") - 25));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"token=Control pressed=true", "token=Control pressed=false", "token=(other key) pressed=true",
                                                "token=(other key) pressed=false", "token=(pointer button) pressed=true",
                                                "token=(pointer button) pressed=false", "token=(pointer button) pressed=true",
                                                "token=(pointer button) pressed=false", "token=Fn pressed=true", "token=Fn pressed=false"}));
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

// The default hold chord is the start of many desktop shortcuts (a terminal, the workspaces):
// typed with any pause after Control+Alt, they never paste a dictation; the chord alone still
// dictates. Past the arming a dictation has begun when the key comes, and is dropped.
TEST_F(X11Hotkeys, ShortcutsBeginningWithTheHoldChordDictateNothing) {
  auto seams = rig.h.app().state().get<nh::NativeHotkeySeams>();
  seams->clock = brisel_core::sync::system_clock();
  rig.use_listener(nh::platform::spawn_listener);
  rig.install();
  ASSERT_EQ(nh::status().backend, nh::Backend::Native);
  for (const KeySym key : {XK_t, XK_Left}) {
    for (const auto pause : {30ms, 200ms, 1000ms}) {
      SCOPED_TRACE(::testing::Message() << XKeysymToString(key) << " after " << pause.count() << " ms");
      rig.clear_actions();
      const auto seen = log.count_starting("Dictation: raw key event token=Control pressed=false");
      x.chord({XK_Control_L, XK_Alt_L}, true);
      // The user's pause between the chord and the key: the case itself, not a wait.
      std::this_thread::sleep_for(pause);
      x.key(key, true);
      x.key(key, false);
      x.chord({XK_Control_L, XK_Alt_L}, false);
      ASSERT_TRUE(eventually([&] { return log.count_starting("Dictation: raw key event token=Control pressed=false") == seen + 1; }));
      const auto actions = rig.actions();
      if (pause >= 1000ms) {
        EXPECT_EQ(actions, (std::vector<std::string>{"pressed", "cancelled"}));
      } else {
        EXPECT_TRUE(actions.empty() || actions == (std::vector<std::string>{"pressed", "cancelled"})) << ::testing::PrintToString(actions);
      }
    }
  }
  EXPECT_TRUE(starts_and_stops({XK_Control_L, XK_Alt_L}));
}

const std::vector<KeySym> kControlAltShiftSpace{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_space};
const std::vector<KeySym> kControlSuperSpace{XK_Control_L, XK_Super_L, XK_space};

TEST_F(X11Hotkeys, FallbackShortcutWhenTheListenerFails) {
  rig.set_listener_error("cannot open the X display");
  rig.install();
  EXPECT_EQ(rig.h.call("get_dictation_backend_status"),
            json({{"backend", "fallback"},
                  {"permission", "granted"},
                  {"shortcut", {{"text", "Control+Alt+Shift+Space"}, {"registered", true}, {"reason", nullptr}}}}));
  EXPECT_EQ(log.count("Dictation: registered push-to-talk shortcut 'Control+Alt+Shift+Space'"), 1u);
  EXPECT_TRUE(starts_and_stops(kControlAltShiftSpace));

  // Once the listener works, a retry goes native and lets go of the grab.
  rig.set_listener_error(std::nullopt);
  EXPECT_EQ(rig.h.call("retry_native_dictation_backend"), json({{"backend", "native"}, {"permission", "granted"}, {"shortcut", nullptr}}));
  EXPECT_EQ(shell::registered_global_shortcuts(), 0u);
  EXPECT_TRUE(x.free(XK_space, ControlMask | Mod1Mask | ShiftMask)) << "another program can have Control+Alt+Shift+Space again";
}

TEST_F(X11Hotkeys, ADefaultHeldByAnotherProgramGivesWayToTheNext) {
  ASSERT_TRUE(x.hold(XK_space, ControlMask | Mod1Mask | ShiftMask));
  rig.set_listener_error("cannot open the X display");
  rig.install();
  EXPECT_EQ(log.count("Dictation: failed to register fallback shortcut: Failed to register shortcut 'Control+Alt+Shift+Space': another program "
                      "holds this key combination"),
            1u);
  EXPECT_EQ(shortcut_status(), json({{"text", "Control+Super+Space"}, {"registered", true}, {"reason", nullptr}}));
  EXPECT_TRUE(starts_and_stops(kControlSuperSpace));
}

TEST_F(X11Hotkeys, AChosenKeyHeldByAnotherProgramShowsInTheStatus) {
  ASSERT_TRUE(x.hold(XK_space, Mod1Mask));
  rig.set_listener_error("cannot open the X display");
  rig.install();
  EXPECT_EQ(error_of(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Alt+Space"}})),
            json("Failed to register shortcut 'Alt+Space': another program holds this key combination"));
  EXPECT_EQ(shortcut_status(), json({{"text", "Alt+Space"}, {"registered", false}, {"reason", "another program holds this key combination"}}));
  EXPECT_EQ(nh::status().backend, nh::Backend::Fallback);
  EXPECT_EQ(shell::registered_global_shortcuts(), 0u) << "a chosen key gives way to no default";
}

TEST_F(X11Hotkeys, WhenTheHoldChordLacksAKeyTheFallbackServesBesideTheListener) {
  rig.set_keys_reachable(false);
  rig.install();
  EXPECT_EQ(rig.h.call("get_dictation_backend_status"),
            json({{"backend", "native"},
                  {"permission", "granted"},
                  {"shortcut", {{"text", "Control+Alt+Shift+Space"}, {"registered", true}, {"reason", nullptr}}}}));
  EXPECT_TRUE(starts_and_stops(kControlAltShiftSpace));

  // A new fallback text is registered at once here too.
  EXPECT_EQ(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Control+Shift+D"}}), json(nullptr));
  EXPECT_TRUE(starts_and_stops({XK_Control_L, XK_Shift_L, XK_d}));
}

// The platform's own answer about the display's keys: this display has Control, Alt and Super,
// and no key gives Fn until one is mapped to it.
TEST_F(X11Hotkeys, KeysReachableReadsTheDisplaysKeymap) {
  EXPECT_TRUE(nh::platform::keys_reachable({"Alt", "Control", "Space", "Super", "Shift"}));
  EXPECT_FALSE(nh::platform::keys_reachable({"Control", "Fn"}));
  EXPECT_FALSE(nh::platform::keys_reachable({"Hyper"}));
  ASSERT_NE(x.map_fn(), 0);
  EXPECT_TRUE(eventually([] { return nh::platform::keys_reachable({"Control", "Fn"}); }));
}

// ---- The listener's decoding of raw events ---------------------------------------------------

// One raw event as the server sends it: the valuators its mask sets, with their values packed in
// the valuators' order.
struct RawEvent {
  RawEvent(int evtype, int device, int detail, std::vector<std::pair<int, double>> moved = {}) : evtype(evtype) {
    event.sourceid = event.deviceid = device;
    event.detail = detail;
    for (const auto& [valuator, value] : moved) {
      XISetMask(mask.data(), valuator);
      values.push_back(value);
    }
    event.valuators = {static_cast<int>(mask.size()), mask.data(), values.data()};
  }
  int evtype;
  std::array<unsigned char, 4> mask{};
  std::vector<double> values;
  XIRawEvent event{};
};

constexpr int kControlCode = 37, kAltCode = 64, kWheel = 11, kMouse = 12;

// A device that scrolls only smoothly (valuators 2 and 3, as a touchpad's two fingers or a
// high-resolution wheel), beside a mouse with none; the keyboard's Control and Alt.
nh::platform::RawInput smooth_scrolling_desktop(std::vector<int>* asked = nullptr) {
  return nh::platform::RawInput(
      [](int code) -> const char* { return code == kControlCode ? "Control" : code == kAltCode ? "Alt" : nullptr; },
      [asked](int device) {
        if (asked) asked->push_back(device);
        return device == kWheel ? std::set<int>{2, 3} : std::set<int>{};
      },
      [](int) { return true; });
}

std::vector<std::string> said(const std::vector<nh::RawKeyEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back((e.pressed ? "+" : "-") + e.key);
  return out;
}

// A move of a scrolling valuator is a wheel step, whichever other valuators move with it; a move
// of the others, or a scrolling valuator's zero, is not.
TEST(X11RawInput, AMoveOfAScrollingValuatorIsAWheelStep) {
  const std::vector<std::string> step{"+(pointer button)", "-(pointer button)"};
  struct Case {
    const char* what;
    int device;
    std::vector<std::pair<int, double>> moved;
    bool steps;
  };
  const std::vector<Case> cases{
      {"the pointer moving", kWheel, {{0, 3}, {1, 4}}, false},
      {"one notch down", kWheel, {{3, 15}}, true},
      {"a horizontal scroll", kWheel, {{2, -0.5}}, true},
      {"a scroll beside a still pointer", kWheel, {{0, 0}, {3, 12}}, true},
      {"a pointer move beside a still scroll", kWheel, {{0, 12}, {3, 0}}, false},
      {"a scroll after the pointer's moves", kWheel, {{0, 5}, {1, 7}, {2, 1}}, true},
      {"the mouse's third valuator", kMouse, {{2, 5}}, false},
  };
  auto input = smooth_scrolling_desktop();
  const auto t = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    RawEvent motion(XI_RawMotion, c.device, 0, c.moved);
    EXPECT_EQ(said(input.take(motion.evtype, motion.event, t)), c.steps ? step : std::vector<std::string>{}) << c.what;
  }
  // A held button already says the pointer is busy: a scroll during a drag adds nothing.
  RawEvent down(XI_RawButtonPress, kMouse, 1), up(XI_RawButtonRelease, kMouse, 1), scroll(XI_RawMotion, kWheel, 0, {{3, 15}});
  EXPECT_EQ(said(input.take(down.evtype, down.event, t)), std::vector<std::string>{"+(pointer button)"});
  EXPECT_TRUE(input.take(scroll.evtype, scroll.event, t).empty());
  EXPECT_EQ(said(input.take(up.evtype, up.event, t)), std::vector<std::string>{"-(pointer button)"});
}

// A device's scrolling valuators are asked once, and again after the devices change (a wheel
// plugged in later, a device's classes renewed).
TEST(X11RawInput, ADevicesScrollingValuatorsAreAskedAgainAfterTheDevicesChange) {
  std::vector<int> asked;
  auto input = smooth_scrolling_desktop(&asked);
  const auto t = std::chrono::steady_clock::now();
  RawEvent scroll(XI_RawMotion, kWheel, 0, {{3, 15}});
  (void)input.take(scroll.evtype, scroll.event, t);
  (void)input.take(scroll.evtype, scroll.event, t);
  EXPECT_EQ(asked, std::vector<int>{kWheel});
  input.devices_changed();
  (void)input.take(scroll.evtype, scroll.event, t);
  EXPECT_EQ(asked, (std::vector<int>{kWheel, kWheel}));
}

// The hold chord with a smooth scroll between its press and its release (a zoom) dictates
// nothing at any pause, the scroll coming before or after the arming; the chord alone then
// still dictates. The raw events go through the listener's decoding into the real dispatcher.
TEST(X11RawInput, TheHoldChordWithASmoothScrollDictatesNothing) {
  HotkeyRig rig;
  rig.install();
  ASSERT_TRUE(rig.listening());
  auto input = smooth_scrolling_desktop();
  auto send = [&](const RawEvent& raw) {
    for (const auto& e : input.take(raw.evtype, raw.event, std::chrono::steady_clock::now())) rig.key(e.key, e.pressed);
  };
  const RawEvent control_down(XI_RawKeyPress, 3, kControlCode), alt_down(XI_RawKeyPress, 3, kAltCode);
  const RawEvent control_up(XI_RawKeyRelease, 3, kControlCode), alt_up(XI_RawKeyRelease, 3, kAltCode);
  const RawEvent scroll(XI_RawMotion, kWheel, 0, {{0, 0}, {3, -15}});
  for (const auto pause : {200ms, 600ms, 1200ms}) {
    SCOPED_TRACE(::testing::Message() << "a scroll after " << pause.count() << " ms");
    rig.clear_actions();
    send(control_down);
    send(alt_down);
    if (pause >= 600ms) rig.fire(600ms);
    if (pause > 600ms) rig.advance(pause - 600ms);
    if (pause < 600ms) rig.advance(pause);
    send(scroll);
    rig.advance(1200ms);
    send(alt_up);
    send(control_up);
    rig.barrier();
    const auto actions = rig.actions();
    if (pause < 600ms) {
      EXPECT_TRUE(actions.empty()) << ::testing::PrintToString(actions);
    } else {
      EXPECT_EQ(actions, (std::vector<std::string>{"pressed", "cancelled"}));
    }
  }
  rig.clear_actions();
  send(control_down);
  send(alt_down);
  rig.fire(600ms);
  send(alt_up);
  send(control_up);
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed", "released"}));
}

// ---- Under openbox, on a display of its own --------------------------------------------------

constexpr auto kOpenboxChildVariable = "BRISEL_HOTKEYS_UNDER_OPENBOX";

// Started only by the test below, on a display that openbox manages: the defaults as a new user
// meets them there.
TEST_F(X11Hotkeys, UnderOpenboxChild) {
  if (!std::getenv(kOpenboxChildVariable)) GTEST_SKIP() << "started only by X11HotkeysUnderOpenbox";
  auto seams = rig.h.app().state().get<nh::NativeHotkeySeams>();
  seams->clock = brisel_core::sync::system_clock();
  seams->keys_reachable = [](shell::AppHandle&, const std::vector<std::string>& names) { return nh::platform::keys_reachable(names); };
  rig.use_listener(nh::platform::spawn_listener);

  // The default hold chord starts a dictation and letting go stops it.
  rig.install();
  EXPECT_EQ(rig.h.call("get_dictation_backend_status"), json({{"backend", "native"}, {"permission", "granted"}, {"shortcut", nullptr}}));
  EXPECT_TRUE(starts_and_stops({XK_Control_L, XK_Alt_L}));
  nh::platform::stop_listeners();
  ASSERT_TRUE(eventually([] { return !nh::control_sender(); }));

  // Without the listener the default fallback shortcut serves; the earlier default, which openbox
  // holds, gives way to it.
  rig.set_listener_error("cannot open the X display");
  dictation::preferences::DictationPreferences earlier;
  earlier.fallback_shortcut = "Alt+Space";
  ASSERT_TRUE(dictation::preferences::save_dictation_preferences(rig.h.app(), earlier));
  EXPECT_EQ(rig.h.call("retry_native_dictation_backend").value()["shortcut"],
            json({{"text", "Control+Alt+Shift+Space"}, {"registered", true}, {"reason", nullptr}}));
  EXPECT_EQ(log.count("Dictation: failed to register fallback shortcut: Failed to register shortcut 'Alt+Space': another program holds "
                      "this key combination"),
            1u);
  EXPECT_TRUE(starts_and_stops(kControlAltShiftSpace));

  // A key openbox holds, chosen by the user, shows in the status as held.
  EXPECT_EQ(error_of(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Alt+Tab"}})),
            json("Failed to register shortcut 'Alt+Tab': another program holds this key combination"));
  EXPECT_EQ(shortcut_status(), json({{"text", "Alt+Tab"}, {"registered", false}, {"reason", "another program holds this key combination"}}));
}

TEST(X11HotkeysUnderOpenbox, DefaultsWorkAndAHeldKeyShows) {
  test_support::PrivateDisplay display(test_support::PrivateDisplay::Manager::Openbox);
  ASSERT_FALSE(display.name().empty()) << "Xvfb gave no display";
  ASSERT_TRUE(display.manager_started());
  // Openbox is up once it holds its window-menu key, Alt+Space. The probe asks by trying to grab
  // it, with the server held meanwhile: openbox grabs its keys once at its start, and a grab of
  // its own that came while the probe held the key would be refused, and never tried again.
  Display* probe = XOpenDisplay(display.name().c_str());
  ASSERT_NE(probe, nullptr);
  const KeyCode space = XKeysymToKeycode(probe, XK_space);
  static bool refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
    refused = true;
    return 0;
  });
  const bool held = eventually([&] {
    refused = false;
    XGrabServer(probe);
    XGrabKey(probe, space, Mod1Mask, DefaultRootWindow(probe), False, GrabModeAsync, GrabModeAsync);
    XSync(probe, False);
    if (!refused) XUngrabKey(probe, space, Mod1Mask, DefaultRootWindow(probe));
    XUngrabServer(probe);
    XSync(probe, False);
    return refused;
  });
  XSetErrorHandler(previous);
  ASSERT_TRUE(held) << "openbox never took Alt+Space";
  // The first key XTest types makes its device the server's keyboard, and openbox lets go of its
  // keys on that change and grabs them again: a grab of the case's between the two would take
  // openbox's key. So one key is typed here first, and openbox is asked to change the number of
  // desktops, which it does only after the events before, its keys grabbed again.
  XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, XK_Shift_L), True, CurrentTime);
  XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, XK_Shift_L), False, CurrentTime);
  const Atom desktops = XInternAtom(probe, "_NET_NUMBER_OF_DESKTOPS", False);
  const auto number_of_desktops = [&]() -> long {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    long number = -1;
    if (XGetWindowProperty(probe, DefaultRootWindow(probe), desktops, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
        data && format == 32 && count == 1) {
      number = reinterpret_cast<long*>(data)[0];
    }
    if (data) XFree(data);
    return number;
  };
  const long before = number_of_desktops();
  ASSERT_GT(before, 0) << "openbox names no number of desktops";
  XEvent ask{};
  ask.xclient.type = ClientMessage;
  ask.xclient.window = DefaultRootWindow(probe);
  ask.xclient.message_type = desktops;
  ask.xclient.format = 32;
  ask.xclient.data.l[0] = before + 1;
  // Asked again until it answers: a start still under way may pass over an event.
  const bool caught_up = eventually(
      [&] {
        XSendEvent(probe, DefaultRootWindow(probe), False, SubstructureNotifyMask | SubstructureRedirectMask, &ask);
        XSync(probe, False);
        return number_of_desktops() == before + 1;
      },
      30s, 50ms);
  ASSERT_TRUE(caught_up) << "openbox did not catch up with the typed key";
  XCloseDisplay(probe);

  // The case runs in a process of its own, whose toolkit opens that display.
  EXPECT_TRUE(test_support::run_child_case("X11Hotkeys.UnderOpenboxChild", {"DISPLAY=" + display.name(), std::string(kOpenboxChildVariable) + "=1"},
                                           {}, false))
      << "the case under openbox failed (its output is above)";
}

}  // namespace hotkeys_gui_test
}  // namespace
