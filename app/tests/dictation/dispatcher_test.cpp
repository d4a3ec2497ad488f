// The chord dispatcher on synthetic key events and the manual clock: which key sequences start
// and stop a dictation with the chords hold Fn and hands-free Fn + Space, chords changed while it
// runs, and the shortcut capture's updates.
#include <gtest/gtest.h>

#include "context/app_config.h"
#include "dictation/native_hotkey.h"
#include "dictation/preferences.h"
#include "hotkey_fixture.h"
#include "support/fake_window_host.h"

namespace {
namespace dispatcher_test {

using namespace app_lib;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeWindowHost;
using test_support::HotkeyRig;
namespace nh = dictation::native_hotkey;

class ShortcutDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.h.app().set_window_host(&windows);
    ASSERT_TRUE(windows.create_window(context::kDictationHudWindow, std::nullopt));
    dictation::preferences::DictationPreferences prefs;
    prefs.hold_shortcut = {{"Fn"}};
    prefs.handsfree_shortcut = {{"Fn", "Space"}};
    ASSERT_TRUE(dictation::preferences::save_dictation_preferences(rig.h.app(), prefs));
    rig.install();
    ASSERT_TRUE(rig.listening());
  }
  void TearDown() override {
    rig.close_listener();
    test_support::eventually([] { return !nh::control_sender(); });
    rig.h.app().set_window_host(nullptr);
  }
  // "+Fn" presses, "-Fn" releases ("Other" stands for any key outside the six, "Pointer" for the
  // pointer's buttons, a wheel step being "+Pointer", "-Pointer"), "t150" moves time onto a due
  // timer, "a100" moves it without one, "#1" checks how many presses and releases were handed on
  // so far.
  void play(const std::vector<std::string>& script) {
    const auto start = rig.actions().size();
    for (const auto& step : script) {
      if (step[0] == '#') {
        EXPECT_EQ(rig.actions().size() - start, std::stoul(step.substr(1))) << "at checkpoint " << step;
        continue;
      }
      const auto ms = [&] { return std::chrono::milliseconds(std::stoi(step.substr(1))); };
      const auto key = [&] {
        const auto name = step.substr(1);
        return name == "Other" ? std::string(nh::kOtherKey) : name == "Pointer" ? std::string(nh::kPointerButton) : name;
      };
      if (step[0] == '+') rig.press(key());
      else if (step[0] == '-') rig.release(key());
      else if (step[0] == 't') rig.fire(ms());
      else rig.advance(ms());
    }
  }
  std::size_t handsfree_shown() {
    std::size_t n = 0;
    for (const auto& state : rig.events("dictation-hud-state")) n += state == "listening-handsfree";
    return n;
  }

  FakeWindowHost windows;
  HotkeyRig rig;
};

struct Row {
  const char* what;
  std::vector<std::string> script;
  std::vector<std::string> actions;
  std::size_t handsfree_shown;
};

TEST_F(ShortcutDispatcher, ChordTable) {
  const std::vector<Row> rows = {
      {"a tap shorter than the arming", {"+Fn", "a100", "-Fn", "a200"}, {}, 0},
      {"held 150 ms, then let go", {"+Fn", "a149", "t1", "-Fn"}, {"pressed", "released"}, 0},
      // Anything else between the chord's first key down and its last key up makes it a shortcut
      // or a gesture: a third modifier, another key, a button, the wheel; a dictation begun is
      // dropped, and nothing arms again until every key is up.
      {"a modifier joining the held chord drops the dictation", {"+Fn", "t150", "+Shift", "-Fn", "-Shift"}, {"pressed", "cancelled"}, 0},
      {"a modifier joining the arming chord, let go first", {"+Fn", "a50", "+Shift", "-Shift", "a1000", "-Fn"}, {}, 0},
      {"a button pressed while arming, the chord held on after it", {"+Fn", "a30", "+Pointer", "a500", "-Pointer", "a1000", "-Fn"}, {}, 0},
      {"wheel steps while arming", {"+Fn", "a30", "+Pointer", "-Pointer", "a100", "+Pointer", "-Pointer", "a1000", "-Fn"}, {}, 0},
      {"a wheel step while holding drops the dictation", {"+Fn", "t150", "+Pointer", "-Pointer", "a500", "-Fn"}, {"pressed", "cancelled"}, 0},
      {"a button down before the chord", {"+Pointer", "+Fn", "a150", "-Pointer", "a150", "-Fn"}, {}, 0},
      {"everything let go makes the chord fresh again", {"+Fn", "+Pointer", "-Pointer", "-Fn", "+Fn", "t150", "-Fn"}, {"pressed", "released"}, 0},
      {"Space within the arming latches at once; the next Fn stops",
       {"+Fn", "a50", "+Space", "-Space", "-Fn", "a500", "+Fn", "-Fn"},
       {"pressed", "released"},
       1},
      {"Space after the arming latches the running dictation",
       {"+Fn", "t150", "+Space", "-Space", "-Fn", "#1", "+Fn", "-Fn"},
       {"pressed", "released"},
       1},
      {"latched with Fn still held: Space again does not stop",
       {"+Fn", "+Space", "-Space", "+Space", "-Space", "#1", "-Fn", "+Fn", "-Fn"},
       {"pressed", "released"},
       1},
      {"latched and let go: Shift, then Space alone, do nothing; Fn stops",
       {"+Fn", "+Space", "-Space", "-Fn", "+Shift", "-Shift", "+Space", "-Space", "+Fn", "-Fn"},
       {"pressed", "released"},
       1},
      {"Space before Fn", {"+Space", "+Fn", "a150", "-Fn", "-Space"}, {}, 0},
      {"Shift held, then Fn", {"+Shift", "+Fn", "a150", "-Fn", "-Shift"}, {}, 0},
      {"a hold interrupted by another key before it armed", {"+Fn", "+Alt", "a150", "-Fn", "-Alt"}, {}, 0},
      // Another key (a letter, an arrow) joining the chord makes it a shortcut: the arming ends, a
      // dictation begun is dropped, and the chord held on after the key does not arm again.
      {"another key within the arming", {"+Fn", "a30", "+Other", "a500", "-Other", "a500", "-Fn"}, {}, 0},
      {"another key after the arming", {"+Fn", "t150", "+Other", "-Other", "a500", "-Fn"}, {"pressed", "cancelled"}, 0},
      {"another key pressed twice while the chord stays held", {"+Fn", "a30", "+Other", "-Other", "a300", "+Other", "-Other", "a300", "-Fn"}, {}, 0},
      {"the chord let go after a shortcut arms again", {"+Fn", "+Other", "-Other", "-Fn", "+Fn", "t150", "-Fn"}, {"pressed", "released"}, 0},
      {"another key down before the chord", {"+Other", "+Fn", "a150", "-Other", "a150", "-Fn"}, {}, 0},
      {"another key while hands-free: typing goes on", {"+Fn", "+Space", "-Space", "-Fn", "+Other", "-Other", "#1", "+Fn", "-Fn"},
       {"pressed", "released"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto shown_before = handsfree_shown();
    rig.clear_actions();
    play(row.script);
    EXPECT_EQ(rig.actions(), row.actions);
    EXPECT_EQ(handsfree_shown() - shown_before, row.handsfree_shown);
    // Each row ends with every key up and the dispatcher idle; a settled timer must not linger.
    rig.advance(1000ms);
    EXPECT_EQ(rig.actions(), row.actions);
  }
}

TEST_F(ShortcutDispatcher, NewChordsApplyFromTheNextKeyEvent) {
  play({"+Fn", "t150"});
  rig.message([] { nh::update_chords({"Control"}, {"Control", "Space"}); });
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed"})) << "nothing happens until the next key event";
  // The next key event compares with the new sets: Fn held no longer holds the chord.
  play({"+Shift"});
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed", "released"}));
  play({"-Shift", "-Fn", "+Control", "t600", "-Control"});
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed", "released", "pressed", "released"}));
}

// A hold chord of modifiers alone (the Linux default, Control+Alt) is how desktop shortcuts begin:
// it arms only after 600 ms with no other key, so a shortcut's letter typed at a natural pace
// starts nothing. The 150 ms rule, Space's latch and the drop of a late shortcut stay.
TEST_F(ShortcutDispatcher, AChordOfModifiersArmsOnlyAfterItsHoldTime) {
  rig.message([] { nh::update_chords({"Alt", "Control"}, {"Alt", "Control", "Space"}); });
  const std::vector<Row> rows = {
      {"let go after 100 ms", {"+Control", "+Alt", "a100", "-Alt", "-Control", "a1000"}, {}, 0},
      {"a letter after 30 ms", {"+Control", "+Alt", "a30", "+Other", "-Other", "a1000", "-Alt", "-Control"}, {}, 0},
      {"a letter after 200 ms", {"+Control", "+Alt", "a200", "+Other", "-Other", "a1000", "-Alt", "-Control"}, {}, 0},
      {"a letter after 400 ms", {"+Control", "+Alt", "a400", "+Other", "-Other", "a1000", "-Alt", "-Control"}, {}, 0},
      {"a letter after 599 ms", {"+Control", "+Alt", "a599", "+Other", "-Other", "a1000", "-Alt", "-Control"}, {}, 0},
      {"held 600 ms alone, then let go", {"+Control", "+Alt", "a599", "t1", "-Alt", "-Control"}, {"pressed", "released"}, 0},
      {"a letter after the arming drops the dictation", {"+Control", "+Alt", "t600", "+Other", "-Other", "-Alt", "-Control"},
       {"pressed", "cancelled"}, 0},
      // A three-modifier shortcut whose extra modifier is let go first (Ctrl+Alt+Shift+Left): the
      // chord left held alone is no fresh press and never arms.
      {"Shift and a letter, Shift let go first", {"+Control", "+Alt", "a200", "+Shift", "+Other", "-Other", "-Shift", "a1200", "-Alt", "-Control"}, {}, 0},
      {"Super let go first, no letter", {"+Control", "+Alt", "a200", "+Super", "-Super", "a1200", "-Alt", "-Control"}, {}, 0},
      {"a key of the chord let go and pressed again", {"+Control", "+Alt", "a300", "-Alt", "+Alt", "a1200", "-Alt", "-Control"}, {}, 0},
      {"a drag", {"+Control", "+Alt", "a200", "+Pointer", "a1200", "-Pointer", "a1200", "-Alt", "-Control"}, {}, 0},
      {"Space latches hands-free at once", {"+Control", "+Alt", "a50", "+Space", "#1", "-Space", "-Alt", "-Control", "a500", "+Control", "+Alt", "-Alt", "-Control"},
       {"pressed", "released"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto shown_before = handsfree_shown();
    rig.clear_actions();
    play(row.script);
    EXPECT_EQ(rig.actions(), row.actions);
    EXPECT_EQ(handsfree_shown() - shown_before, row.handsfree_shown);
  }
}

// The chord pressed again ends a hands-free dictation at once; its words go into the focused
// window only once that chord is let go alone. Keys that join it (a workspace switch, Ctrl+Alt+Right)
// move the focus elsewhere: the words stay on the clipboard.
TEST_F(ShortcutDispatcher, AHandsFreeDictationEndedByAShortcutKeepsItsWordsFromTheWindow) {
  using Where = dictation::PasteChoice::Where;
  struct Ending {
    const char* what;
    std::vector<std::string> keys;  // after the chord's press that ends the dictation
    std::optional<Where> where;
  };
  const std::vector<Ending> endings = {
      {"let go alone", {"-Fn"}, Where::Paste},
      {"with Space, let go", {"+Space", "-Space", "-Fn"}, Where::Paste},
      {"an arrow joins", {"+Other", "-Other", "-Fn"}, Where::Clipboard},
      {"a modifier joins", {"+Shift", "-Shift", "-Fn"}, Where::Clipboard},
      {"a click joins", {"+Pointer", "-Pointer", "-Fn"}, Where::Clipboard},
      {"still held", {}, std::nullopt},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    rig.clear_actions();
    play({"+Fn", "+Space", "-Space", "-Fn", "#1", "+Fn", "#2"});
    EXPECT_FALSE(rig.ending_choice()) << "undecided while the chord is down";
    play(ending.keys);
    EXPECT_EQ(rig.ending_choice(), ending.where);
    if (!ending.where) play({"-Fn"});
  }
  // The listener ends while the ending chord is down: nothing can tell any more, the clipboard.
  play({"+Fn", "+Space", "-Space", "-Fn", "+Fn"});
  rig.close_listener();
  ASSERT_TRUE(test_support::eventually([] { return !nh::control_sender(); }));
  EXPECT_EQ(rig.ending_choice(), Where::Clipboard);
}

// From the chord's press until the microphone opens the status window says to hold on; a press
// that turns out to be a shortcut puts the window back as it was.
TEST_F(ShortcutDispatcher, TheStatusWindowSaysHoldFromThePressUntilTheMicrophoneOpens) {
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& state : rig.events("dictation-hud-state")) out.push_back(state.get<std::string>());
    return out;
  };
  const auto before = states().size();
  windows.clear();
  play({"+Fn", "a100", "+Other", "-Other", "-Fn"});
  auto seen = states();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + before, seen.end()), (std::vector<std::string>{"holding", "idle"}));
  EXPECT_EQ(windows.calls(), (std::vector<std::string>{"show dictation-hud", "hide dictation-hud"}));

  play({"+Fn", "t150"});
  seen = states();
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"holding", "listening"}));
  play({"-Fn"});
}

TEST_F(ShortcutDispatcher, CaptureReportsKeysAndSettlesAfter200ms) {
  play({"+Fn", "+Space"});  // a hands-free dictation runs
  ASSERT_TRUE(nh::start_capture(nh::CaptureTarget::HandsFree));
  play({"+Control", "+Space", "-Control", "-Space", "a199"});
  EXPECT_FALSE(nh::finish_capture(true).value()) << "nothing settled yet; the capture ends";

  ASSERT_TRUE(nh::start_capture(nh::CaptureTarget::Hold));
  const auto before = rig.events("dictation-capture-update").size();
  play({"+Control", "+Space", "-Control", "-Space", "t200"});
  const auto updates = rig.events("dictation-capture-update");
  const std::vector<json> expected = {
      {{"finalized", false}, {"keys", {"Control"}}},          {{"finalized", false}, {"keys", {"Control", "Space"}}},
      {{"finalized", false}, {"keys", {"Space"}}},            {{"finalized", false}, {"keys", {"Control", "Space"}}},
      {{"finalized", true}, {"keys", {"Control", "Space"}}},
  };
  EXPECT_EQ(std::vector<json>(updates.begin() + before, updates.end()), expected);
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed"})) << "keys start and stop nothing while capturing";

  auto chord = nh::finish_capture(true);
  ASSERT_TRUE(chord && *chord);
  EXPECT_EQ((*chord)->keys, (std::vector<std::string>{"Control", "Space"}));
  play({"+Fn", "-Fn", "a500"});
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed"})) << "the latched dictation is no longer stopped by keys";
}

TEST_F(ShortcutDispatcher, ACaptureKeepsWhatWasPressedBeforeTheSettle) {
  ASSERT_TRUE(nh::start_capture(nh::CaptureTarget::HandsFree));
  play({"+Fn", "-Fn", "a100", "+Space", "-Space", "a199"});
  auto held = nh::finish_capture(true);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);

  ASSERT_TRUE(nh::start_capture(nh::CaptureTarget::HandsFree));
  play({"+Fn", "-Fn", "a100", "+Space", "-Space", "t200"});
  EXPECT_EQ(rig.events("dictation-capture-update").back(), json({{"finalized", true}, {"keys", {"Fn", "Space"}}}));
  play({"+Shift"});  // still down at the commit: the last settled chord counts
  auto chord = nh::finish_capture(true);
  ASSERT_TRUE(chord && *chord);
  EXPECT_EQ((*chord)->keys, (std::vector<std::string>{"Fn", "Space"}));
}

TEST_F(ShortcutDispatcher, StopsWhenTheListenerEndsAndAnswersNoMore) {
  EXPECT_EQ(nh::status(), (nh::BackendStatus{nh::Backend::Native, nh::PermissionStatus::Granted, std::nullopt}));
  rig.close_listener();
  ASSERT_TRUE(test_support::eventually([] { return !nh::control_sender(); }));
  EXPECT_EQ(nh::status(), (nh::BackendStatus{nh::Backend::Fallback, nh::PermissionStatus::Granted, std::nullopt}));
  EXPECT_EQ(nh::start_capture(nh::CaptureTarget::Hold).error(), "Native dictation listener is not active");
  EXPECT_EQ(nh::finish_capture(false).error(), "Native dictation listener is not active");
}

}  // namespace dispatcher_test
}  // namespace
