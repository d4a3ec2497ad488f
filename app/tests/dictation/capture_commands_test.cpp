// The shortcut capture commands and the fallback shortcut's text through the command harness,
// with the real dispatcher fed by a listener the test holds; and the installation's status as the
// settings page reads it.
#include <gtest/gtest.h>

#include "dictation/capture_commands.h"
#include "dictation/native_hotkey.h"
#include "dictation/preferences.h"
#include "hotkey_fixture.h"
#include "support/log_capture.h"

namespace {
namespace capture_commands_test {

using namespace app_lib;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HotkeyRig;
using test_support::LogCapture;
namespace nh = dictation::native_hotkey;
using dictation::preferences::KeyChord;

const json kNotActive = "Native dictation listener is not active";

// Turns a success into a marker text, so a call that wrongly succeeds shows up as a plain mismatch
// and error() is not read from a reply that has none.
json error_of(const app_lib::ipc::Reply& reply) { return reply ? json("(no error)") : json(reply.error()); }

// A hold chord is judged on its own, so Control passes while the current hold is Fn. A hands-free
// chord must be exactly the current hold plus Space.
TEST(ValidateCapturedChord, Rules) {
  const KeyChord fn{{"Fn"}};
  const KeyChord control_shift{{"Control", "Shift"}};
  const std::string no_space = "Hold shortcut must be one or more modifier keys (no Space)";
  struct Case {
    nh::CaptureTarget target;
    KeyChord chord;
    KeyChord hold;
    std::string error;  // empty: accepted
  };
  // With Control + Shift held, Control + Shift + Space passes and Control + Space fails for want
  // of Shift. With Fn held, Fn + Shift + Space fails for the extra key. The refusal names the
  // current hold, so its text changes with the last column.
  const std::vector<Case> cases = {
      {nh::CaptureTarget::Hold, {{"Control"}}, fn, ""},
      {nh::CaptureTarget::Hold, {{"Fn", "Space"}}, fn, no_space},
      {nh::CaptureTarget::Hold, {{}}, fn, no_space},
      {nh::CaptureTarget::HandsFree, {{"Fn", "Space"}}, fn, ""},
      {nh::CaptureTarget::HandsFree, {{"Control", "Space"}}, fn, "Hands-free shortcut must be your hold shortcut (Fn) plus Space"},
      {nh::CaptureTarget::HandsFree, {{"Space"}}, fn, "Hands-free shortcut must be your hold shortcut (Fn) plus Space"},
      {nh::CaptureTarget::HandsFree, {{"Fn", "Shift", "Space"}}, fn, "Hands-free shortcut must be your hold shortcut (Fn) plus Space"},
      {nh::CaptureTarget::HandsFree, {{"Fn"}}, fn, "Hands-free shortcut must be your hold shortcut (Fn) plus Space"},
      {nh::CaptureTarget::HandsFree, {{"Control", "Shift", "Space"}}, control_shift, ""},
      {nh::CaptureTarget::HandsFree, {{"Control", "Space"}}, control_shift,
       "Hands-free shortcut must be your hold shortcut (Control + Shift) plus Space"},
  };
  for (const auto& c : cases) {
    // An accepted chord becomes an empty text, so one comparison serves both outcomes.
    auto valid = dictation::commands::validate_captured_chord(c.target, c.chord, c.hold);
    EXPECT_EQ(valid ? std::string() : valid.error(), c.error) << json(c.chord.keys).dump();
  }
}

// Runs the commands against a working native listener. Without one they would all answer that it
// is not active, so SetUp stops the test there.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.install();
    ASSERT_TRUE(rig.listening());
  }
  json prefs() { return rig.h.call("get_dictation_preferences").value(); }
  // Captures `keys` (pressed in order, then let go) and lets them settle.
  void capture(const std::string& target, const std::vector<std::string>& keys) {
    // A null reply means the capture has begun. The keys pressed next belong to it, and the caller
    // decides whether to commit.
    ASSERT_EQ(rig.h.call("start_shortcut_capture", {{"target", target}}), json(nullptr));
    for (const auto& k : keys) rig.press(k);
    // Keys have to be let go before a commit: one still down counts as nothing captured.
    for (const auto& k : keys) rig.release(k);
    rig.fire(200ms);
  }

  HotkeyRig rig;
};

// Only "hold" and "handsfree" are taken, with case and spelling exact, and the refused text is
// quoted back unchanged, even when empty.
TEST_F(Capture, UnknownTargetsAreRefusedByteForByte) {
  for (const char* target : {"Hold", "hands-free", "HandsFree", ""}) {
    EXPECT_EQ(error_of(rig.h.call("start_shortcut_capture", {{"target", target}})),
              json("Unknown shortcut capture target '" + std::string(target) + "'"));
  }
  // A refused commit target leaves the capture running.
  capture("hold", {"Control"});
  EXPECT_EQ(error_of(rig.h.call("commit_shortcut_capture", {{"target", "Hold"}})), json("Unknown shortcut capture target 'Hold'"));
  // The chord is still there after the refused commit, so a mistyped target does not cost the user
  // the keys already pressed.
  EXPECT_EQ(rig.h.call("commit_shortcut_capture", {{"target", "hold"}}), json({{"keys", {"Control"}}}));
}

TEST_F(Capture, CommitSavesTheChordAndTheDispatcherUsesIt) {
  // Pressed Shift first, yet returned and stored as Control, Shift: the saved order does not
  // follow the order of pressing.
  capture("hold", {"Shift", "Control"});
  EXPECT_EQ(rig.h.call("commit_shortcut_capture", {{"target", "hold"}}), json({{"keys", {"Control", "Shift"}}}));
  EXPECT_EQ(prefs()["hold_shortcut"], json({{"keys", {"Control", "Shift"}}}));
  // The stored pair no longer fits the rule of hold plus Space. The rule is applied to the chord
  // being committed, so changing the hold leaves the hands-free chord alone until it is captured
  // again.
  EXPECT_EQ(prefs()["handsfree_shortcut"], json({{"keys", {"Alt", "Control", "Space"}}})) << "the other chord stays";

  capture("handsfree", {"Control", "Space"});
  // Measured against the hold saved a moment ago, not the default one.
  EXPECT_EQ(error_of(rig.h.call("commit_shortcut_capture", {{"target", "handsfree"}})),
            json("Hands-free shortcut must be your hold shortcut (Control + Shift) plus Space"));
  capture("handsfree", {"Space", "Shift", "Control"});
  EXPECT_EQ(rig.h.call("commit_shortcut_capture", {{"target", "handsfree"}}), json({{"keys", {"Control", "Shift", "Space"}}}));

  // The new hold chord starts a dictation; the default one no longer does.
  rig.barrier();
  // The old default, Alt and Control, is held for 600 ms and must bring no action.
  rig.press("Alt");
  rig.press("Control");
  rig.advance(600ms);
  rig.release("Control");
  rig.release("Alt");
  rig.press("Control");
  rig.press("Shift");
  rig.fire(600ms);
  rig.release("Shift");
  rig.release("Control");
  // Both entries come from the second hold. Had the old chord still served, its own press and
  // release would stand before them.
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed", "released"}));
}

TEST_F(Capture, RefusedOrEmptyCapturesSaveNothing) {
  // The capture itself accepts Space; the rule is applied at the commit.
  capture("hold", {"Fn", "Space"});
  EXPECT_EQ(error_of(rig.h.call("commit_shortcut_capture", {{"target", "hold"}})),
            json("Hold shortcut must be one or more modifier keys (no Space)"));

  ASSERT_EQ(rig.h.call("start_shortcut_capture", {{"target", "hold"}}), json(nullptr));
  // Committed with no key touched, which gives the same answer as a key not yet released.
  EXPECT_EQ(error_of(rig.h.call("commit_shortcut_capture", {{"target", "hold"}})), json("No keys were captured"));
  ASSERT_EQ(rig.h.call("start_shortcut_capture", {{"target", "hold"}}), json(nullptr));
  rig.press("Control");
  EXPECT_EQ(error_of(rig.h.call("commit_shortcut_capture", {{"target", "hold"}})), json("No keys were captured")) << "still down";
  // None of the refused commits may write, so on a fresh data folder the preferences file does not
  // even exist.
  EXPECT_FALSE(std::filesystem::exists(rig.h.data_dir() / "dictation_preferences.json"));

  EXPECT_EQ(rig.h.call("cancel_shortcut_capture", {{"reason", "escape"}}), json(nullptr)) << "no capture runs";
  // The reason may be left out.
  EXPECT_EQ(rig.h.call("cancel_shortcut_capture", json::object()), json(nullptr));
}

// With the native listener serving, the text is checked and stored but not registered as a
// shortcut. The checks still apply in full, so a text that could not serve later is turned away
// now.
TEST_F(Capture, FallbackTextWhileNativeIsSavedOnly) {
  EXPECT_EQ(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Control+Shift+D"}}), json(nullptr));
  EXPECT_EQ(prefs()["fallback_shortcut"], "Control+Shift+D");

  EXPECT_EQ(error_of(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Alt+Nonsense"}})),
            json("Invalid shortcut 'Alt+Nonsense': unknown key \"Nonsense\""));
  EXPECT_EQ(error_of(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Alt+"}})),
            json("Invalid shortcut 'Alt+': an empty part between \"+\" signs"));
  // The default hands-free chord is Alt, Control and Space, and the text is compared by its keys.
  EXPECT_EQ(error_of(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Alt+Control+Space"}})),
            json("'Alt+Control+Space' is already a dictation shortcut; choose another key"))
      << "the hands-free chord, in any order";
  // A text refused by the checks leaves the earlier one stored, unlike one that parses but cannot
  // be registered.
  EXPECT_EQ(prefs()["fallback_shortcut"], "Control+Shift+D");
}

TEST(CaptureWithoutDispatcher, EveryCaptureCommandFails) {
  // The text given to the rig is the error with which its listener fails to start.
  HotkeyRig rig("cannot open the X display");
  rig.install();
  EXPECT_EQ(error_of(rig.h.call("start_shortcut_capture", {{"target", "hold"}})), kNotActive);
  EXPECT_EQ(error_of(rig.h.call("cancel_shortcut_capture", {{"reason", "unmount"}})), kNotActive);
  EXPECT_EQ(error_of(rig.h.call("commit_shortcut_capture", {{"target", "hold"}})), kNotActive);
  // The target is checked before the dispatcher is looked for, so a bad name is reported as such
  // even when nothing could be captured.
  EXPECT_EQ(error_of(rig.h.call("commit_shortcut_capture", {{"target", "Hold"}})), json("Unknown shortcut capture target 'Hold'"));
}

TEST(DictationBackend, FallbackWhenTheListenerCannotStart) {
  // Made before install(), since the lines checked below are written while it runs.
  LogCapture log;
  HotkeyRig rig("cannot open the X display");
  rig.install();
  // No desktop in this test: the registration itself fails, and says so; each default is tried.
  EXPECT_EQ(rig.h.call("get_dictation_backend_status"),
            json({{"backend", "fallback"},
                  {"permission", "granted"},
                  {"shortcut", {{"text", "Control+Alt+Shift+Space"}, {"registered", false}, {"reason", "there is no desktop"}}}}));
  EXPECT_EQ(log.count("Dictation: native listener unavailable (cannot open the X display), using fallback shortcut 'Control+Alt+Shift+Space'"), 1u);
  // The second default is tried after the first fails. When both fail, the status above still
  // names the first.
  for (const char* text : {"Control+Alt+Shift+Space", "Control+Super+Space"}) {
    EXPECT_EQ(log.count("Dictation: failed to register fallback shortcut: Failed to register shortcut '" + std::string(text) +
                        "': there is no desktop"),
              1u);
  }

  // The call reports failure although the text is kept, so a caller must not read the error as
  // "nothing changed".
  EXPECT_EQ(error_of(rig.h.call("set_dictation_fallback_shortcut", {{"shortcut", "Control+Shift+D"}})),
            json("Failed to register shortcut 'Control+Shift+D': there is no desktop"))
      << "the fallback serves now, so the text is registered at once";
  EXPECT_EQ(rig.h.call("get_dictation_preferences").value()["fallback_shortcut"], "Control+Shift+D") << "but stored all the same";
  EXPECT_EQ(rig.h.call("get_dictation_backend_status").value()["shortcut"],
            json({{"text", "Control+Shift+D"}, {"registered", false}, {"reason", "there is no desktop"}}))
      << "a chosen key gives way to no default";
}

TEST(DictationBackend, AnUnparsableStoredFallbackIsLogged) {
  LogCapture log;
  HotkeyRig rig("no XInput 2");
  dictation::preferences::DictationPreferences stored;
  stored.fallback_shortcut = "Alt+Nonsense";
  // Saved directly, since the command refuses a text it cannot parse, and before install(), which
  // reads it.
  ASSERT_TRUE(dictation::preferences::save_dictation_preferences(rig.h.app(), stored));
  rig.install();
  EXPECT_EQ(log.count("Dictation: failed to register fallback shortcut: Invalid shortcut 'Alt+Nonsense': unknown key \"Nonsense\""), 1u);
  EXPECT_EQ(nh::status().backend, nh::Backend::Fallback);
  // The log line carries the full message with the shortcut quoted; the status keeps the text and
  // the bare reason apart.
  EXPECT_EQ(nh::status().shortcut, (nh::ShortcutStatus{"Alt+Nonsense", false, "unknown key \"Nonsense\""}));
}

TEST(DictationBackend, RetryWhileNativeChangesNothing) {
  HotkeyRig rig;
  rig.install();
  ASSERT_TRUE(nh::control_sender());
  // While the native listener serves there is no fallback to describe, so shortcut is null.
  EXPECT_EQ(rig.h.call("retry_native_dictation_backend"), json({{"backend", "native"}, {"permission", "granted"}, {"shortcut", nullptr}}));
  rig.press("Alt");
  rig.press("Control");
  rig.fire(600ms);
  // One press and nothing else: the retry neither stopped the dispatcher nor made the key count
  // twice. The keys are still down, so no release follows.
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed"})) << "the first dispatcher still serves";
}

// 0 when the status and its command say that nothing was installed yet.
int status_before_init() {
  // Read before the harness is built, so nothing the harness does can have touched it.
  const bool initial = nh::status() == nh::BackendStatus{nh::Backend::Fallback, nh::PermissionStatus::NotApplicable, std::nullopt};
  test_support::CommandHarness h;
  const bool answered =
      h.call("get_dictation_backend_status") == json({{"backend", "fallback"}, {"permission", "not_applicable"}, {"shortcut", nullptr}});
  // The result leaves the child process only as its exit code, so both checks are folded into one
  // number.
  return initial && answered ? 0 : 1;
}

// The threadsafe style starts the test program afresh for the child. A plain fork would inherit
// whatever status earlier tests had set.
TEST(DictationBackend, StatusBeforeInit) {
  // A process of its own: the status is process-wide and other tests have set it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once, without exit handlers or static destructors, so the code seen
  // here is the one the function returned.
  EXPECT_EXIT(std::_Exit(status_before_init()), ::testing::ExitedWithCode(0), "");
}

}  // namespace capture_commands_test
}  // namespace
