// The desktop of a program without one: every call answers, and answers what its callers show.
#include "shell/desktop.h"

#include <gtest/gtest.h>

#include "dictation/native_hotkey.h"
#include "dictation/text_insert.h"
#include "meeting_detector/detector.h"
#include "support/answering_desktop.h"
#include "support/command_harness.h"
#include "tray/desktop.h"

namespace {
namespace desktop_test {

using namespace app_lib;

// The two labels differ, so the returned text tells whether the question was confirmed ("Delete")
// or declined ("Keep").
const shell::MessageRequest kQuestion{.title = "Delete this meeting", .message = "Delete it?", .kind = "warning", .ok_label = "Delete", .cancel_label = "Keep"};

TEST(NullDesktop, EveryCallAnswersAsADesktopWithoutIt) {
  test_support::CommandHarness h;
  const auto desktop = h.app().desktop();
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->pick_file("Choose", "Audio", {"wav"}), std::nullopt);
  EXPECT_EQ(desktop->show_message(kQuestion), "Keep") << "nothing is confirmed unseen";
  // With no cancel label there is nothing to decline, and the answer is the label of the one
  // button.
  EXPECT_EQ(desktop->show_message({.title = "Saved", .message = "Saved.", .ok_label = "OK"}), "OK");
  // False means the user did not choose to go on, so a start-up problem nobody could see is not
  // waved through.
  EXPECT_FALSE(desktop->show_problem_window({.title = "Brisel", .headline = "It cannot start.", .go_on = "Start anyway"}));
  EXPECT_FALSE(desktop->tray_shown());
  EXPECT_EQ(desktop->grab_shortcut({}, [](shell::ShortcutState) {}).error(), "there is no desktop");
  EXPECT_EQ(desktop->release_shortcuts().error(), "there is no desktop");
  // Reading reports an absent clipboard as no value, while writing reports it as an error with a
  // reason.
  EXPECT_EQ(desktop->read_clipboard(), std::nullopt);
  EXPECT_EQ(desktop->write_clipboard("words").error(), "no clipboard on this display");
  // The display's keys and windows: none, whether or not the process could reach an X server.
  EXPECT_EQ(desktop->open_key_simulator().error(), "there is no desktop");
  EXPECT_EQ(desktop->listen_to_keys(dictation::native_hotkey::make_channels().keys).error(), "there is no desktop");
  EXPECT_FALSE(desktop->keys_reachable({"Control"}));
  EXPECT_TRUE(desktop->list_windows().empty());
  EXPECT_EQ(desktop->keyboard_focus().error(), "there is no desktop");
  // A caller asks without looking for a desktop first, and passes the answer on.
  EXPECT_EQ(tray::desktop::create_tray(h.app()).error(), "there is no desktop to hold the tray icon");
  // These two go through the callers' own default routes to the desktop, so they show that an
  // absent desktop reaches them as an empty list and a plain "no".
  EXPECT_TRUE(meeting_detector::WindowSource::of(h.app()).enumerate_windows().empty());
  EXPECT_FALSE(dictation::native_hotkey::NativeHotkeySeams::defaults().keys_reachable(h.app(), {"Control"}));
}

TEST(NullDesktop, ComesBackWhenTheInstalledDesktopIsTakenOut) {
  test_support::CommandHarness h;
  auto played = std::make_shared<test_support::AnsweringDesktop>();
  // This desktop confirms whatever it is asked, the opposite of the answer given without one, so
  // each reply shows which desktop gave it.
  played->answer = [](const shell::MessageRequest& r) { return r.ok_label; };
  h.app().set_desktop(played);
  EXPECT_EQ(h.app().desktop()->show_message(kQuestion), "Delete");
  EXPECT_EQ(h.app().desktop()->pick_file("Choose", "Audio", {"wav"}), std::nullopt) << "what the test does not play answers as without a desktop";
  // Passing null does not leave the application without a desktop object: the next line calls
  // through the pointer unchecked and gets the declining answer again.
  h.app().set_desktop(nullptr);
  EXPECT_EQ(h.app().desktop()->show_message(kQuestion), "Keep");
}

}  // namespace desktop_test
}  // namespace
