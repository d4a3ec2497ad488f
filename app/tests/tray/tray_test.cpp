// The tray's behaviour over a fake icon, a fake recording area and a desktop without a display:
// the menu for each state, refreshes from the real recording, the tray's own actions and their
// failures, and the switch that shows or hides the icon.

#include "tray/desktop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "preferences/app_preferences.h"
#include "recording_session/recording_control.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_recording.h"
#include "support/fake_window_host.h"
#include "support/log_capture.h"
#include "tray/images.h"
#include "shell/page_moves.h"

namespace {

using namespace app_lib;
using namespace app_lib::tray::desktop;
using nlohmann::json;
using test_support::CommandHarness;
using test_support::FakeRecording;
using test_support::FakeWindowHost;
using test_support::LogCapture;

// Stands in for the system tray and records what the tray code sets. The setters and the two menu
// readers take the mutex, because a tray action can finish on another thread while the test polls
// the menu.
class FakeIcon final : public TrayIcon {
 public:
  std::expected<void, std::string> set_menu(const Menu& menu) override {
    std::lock_guard lock(mutex);
    // Refuses before storing, so `menus` holds accepted menus and its last entry is still what a
    // user would see.
    if (fail_menu) return std::unexpected(std::string("no menu today"));
    menus.push_back(menu);
    return {};
  }
  bool set_image(TrayImage image) override {
    std::lock_guard lock(mutex);
    // An image that does not decode leaves `image` at its earlier value, as the real icon would
    // keep its picture.
    if (!images_decode) return false;
    this->image = image;
    return true;
  }
  std::expected<void, std::string> set_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex);
    tooltip = text;
    return {};
  }
  std::expected<void, std::string> set_visible(bool v) override {
    std::lock_guard lock(mutex);
    visible = v;
    return {};
  }

  // The menu's lines before the first separator: "label [id]" when enabled, "label" when not.
  std::vector<std::string> state_lines() {
    // Reads the newest accepted menu. Before the first one the result is empty, so tests check for
    // that before taking element 0.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    if (menus.empty()) return out;
    for (const auto& item : menus.back()) {
      // The first separator ends the part that depends on the recording. A Paused menu gives two
      // lines, Resume and Stop.
      if (item.separator) break;
      out.push_back(item.id ? item.label + " [" + *item.id + "]" : item.label);
    }
    return out;
  }
  size_t menu_count() {
    std::lock_guard lock(mutex);
    return menus.size();
  }

  std::mutex mutex;
  std::vector<Menu> menus;
  // Empty until an image is accepted, so a comparison with Idle cannot pass just because nothing
  // was set.
  std::optional<TrayImage> image;
  std::string tooltip;
  // Starts as shown, so a test that finds it false has seen a real call to `set_visible(false)`.
  bool visible = true;
  bool fail_menu = false;
  bool images_decode = true;
};

using app_lib::test_support::eventually;

// Joins the command harness with fake windows, a fake recording and a fake icon. The icon is
// registered by `install` and not by `SetUp`, so a test can also run without one.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    h.app().set_window_host(&windows);
    ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.app().app_data_dir())));
    // The tray reaches the recording through these calls, so setting fields of `recording` changes
    // what it takes for the real state.
    ASSERT_TRUE(h.app().state().manage(std::make_shared<RecordingCalls>(recording.calls())));
    TrayDeps deps;
    // The lambdas read the fixture's fields at the time of the call. A test can therefore change
    // `onboarded` or `parakeet` between two refreshes without building the registry again.
    deps.onboarding_completed = [this](shell::AppHandle&) { return onboarded; };
    deps.parakeet_has_available_models = [this](shell::AppHandle&) { return parakeet; };
    // A fixed stamp makes the name of the saved file predictable:
    // recording-2026-03-05T14-07-09.wav.
    deps.local_time_stamp = [] { return std::string("2026-03-05T14-07-09"); };
    ASSERT_TRUE(h.app().state().manage(std::make_shared<TrayRegistry>(deps)));
  }
  void TearDown() override {
    // The runtime goes down while the window host is still attached. The host is then detached
    // before `windows` is destroyed, which happens ahead of `h` because members go in reverse
    // order of declaration.
    h.runtime().shutdown();
    h.app().set_window_host(nullptr);
  }
  // Registers the icon directly instead of through `install_tray`, whose first idle menu and
  // delayed refresh would mix with the menus a test looks at.
  void install() { h.app().state().get<TrayRegistry>()->add(kTrayId, icon); }
  // The store the app itself reads, so a value set here reaches `install_tray` and the icon
  // commands.
  std::shared_ptr<shell::Store> prefs() { return *h.app().state().get<shell::Stores>()->open("app_preferences.json"); }
  bool has_call(const std::string& call) {
    // One copy is searched, so `begin` and `end` belong to the same list even if another call is
    // recorded meanwhile.
    auto calls = windows.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  CommandHarness h;
  FakeWindowHost windows;
  FakeRecording recording;
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  // With these two defaults the menu counts the model as ready: finished onboarding is enough, and
  // the failed Parakeet check does not matter.
  std::expected<bool, std::string> onboarded = true;
  std::expected<bool, std::string> parakeet = false;
};

// Written as `state_lines` prints an enabled item. Recording, Pausing, Paused and Resuming share
// this line, so a stop stays possible while a pause or resume is under way.
const std::string kStop = "\u23F9 Stop Recording [stop_recording]";

// A bracketed id means the line can be clicked. Starting and Stopping have a single line without
// an id, so nothing can be asked of the recording until they end.
TEST(TrayMenu, EachStateShowsItsLinesAboveTheFixedItems) {
  struct Case {
    RecordingState state;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {RecordingState::Stopped, {"Start Recording [toggle_recording]"}},
      {RecordingState::Starting, {"\U0001F504 Starting Recording..."}},
      {RecordingState::Recording, {"\u23F8 Pause Recording [pause_recording]", kStop}},
      {RecordingState::Pausing, {"\u23F8 Pausing...", kStop}},
      {RecordingState::Paused, {"\u25B6 Resume Recording [resume_recording]", kStop}},
      {RecordingState::Resuming, {"\u25B6 Resuming...", kStop}},
      {RecordingState::Stopping, {"\u23F9 Stopping..."}},
  };
  const std::vector<std::string> fixed = {"-", "Open Main Window [open_window]", "Settings [settings]", "Check for Updates [check_updates]", "-",
                                          "Quit [quit]"};
  // Unlike `state_lines` this goes through the whole menu and writes a separator as "-", so the
  // place of the separators is checked too.
  auto lines_of = [](const Menu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.separator ? "-" : item.id ? item.label + " [" + *item.id + "]" : item.label);
    return out;
  };
  for (const auto& c : cases) {
    // The state's own lines come first, then the six fixed ones: Recording gives 2 + 6 = 8 lines.
    std::vector<std::string> expected = c.lines;
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(lines_of(build_menu(c.state, true)), expected) << state_name(c.state);
    // Without a ready model every state shows only the disabled download line.
    std::vector<std::string> downloading = {"\u23F3 Downloading transcription model..."};
    downloading.insert(downloading.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(lines_of(build_menu(c.state, false)), downloading) << state_name(c.state);
  }
  // One code point each, no variation selector, one space after.
  EXPECT_EQ(build_menu(RecordingState::Recording, true)[0].label, "\xE2\x8F\xB8 Pause Recording");
  // The label is spelled as bytes here: E2 8F B3 is U+23F3 in UTF-8. A variation selector after it
  // would add EF B8 8F and fail the comparison.
  EXPECT_EQ(build_menu(RecordingState::Stopped, false)[0].label, "\xE2\x8F\xB3 Downloading transcription model...");
}

TEST(TrayImages, BothArePngOf44By44GreyWithAlpha) {
  for (auto image : {tray::images::idle(), tray::images::recording()}) {
    // The PNG signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum
    // 4), so the fixed offsets below are in range.
    ASSERT_GT(image.size(), 33u);
    const std::string head(image.begin(), image.begin() + 16);
    EXPECT_EQ(head.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(head.substr(12, 4), "IHDR");
    // PNG stores numbers with the highest byte first. The width starts at offset 16 and the height
    // at 20, so 44 is read from the bytes 0, 0, 0, 44.
    auto be32 = [&](size_t at) { return (image[at] << 24) | (image[at + 1] << 16) | (image[at + 2] << 8) | image[at + 3]; };
    EXPECT_EQ(be32(16), 44);
    EXPECT_EQ(be32(20), 44);
    EXPECT_EQ(image[24], 8) << "bit depth";
    EXPECT_EQ(image[25], 4) << "grey with alpha";
  }
  // With equal images the user could not see from the tray that a recording runs.
  EXPECT_FALSE(std::ranges::equal(tray::images::idle(), tray::images::recording()));
}

// The cases run one after another on the same icon, so each refresh must also replace what the
// case before it left.
TEST_F(Tray, ARefreshShowsTheRealRecordingAndWhetherAModelIsReady) {
  install();
  struct Case {
    bool recording, paused;
    std::expected<bool, std::string> onboarded, parakeet;
    std::string first_line;
    TrayImage image;
  };
  // The first three rows hold the Parakeet check at false to show that it is ignored once
  // onboarding is done.
  const std::vector<Case> cases = {
      {false, false, true, false, "Start Recording [toggle_recording]", TrayImage::Idle},
      {true, false, true, false, "\u23F8 Pause Recording [pause_recording]", TrayImage::Recording},
      {true, true, true, false, "\u25B6 Resume Recording [resume_recording]", TrayImage::Recording},
      // Onboarding not done: the Parakeet check decides.
      {false, false, false, false, "\u23F3 Downloading transcription model...", TrayImage::Idle},
      {false, false, false, true, "Start Recording [toggle_recording]", TrayImage::Idle},
      // An unreadable onboarding status counts as done; a failed model check as not ready.
      {false, false, std::unexpected(std::string("unreadable")), false, "Start Recording [toggle_recording]", TrayImage::Idle},
      {true, false, false, std::unexpected(std::string("no folder")), "\u23F3 Downloading transcription model...", TrayImage::Recording},
  };
  for (const auto& c : cases) {
    recording.recording = c.recording;
    recording.paused = c.paused;
    onboarded = c.onboarded;
    parakeet = c.parakeet;
    update_tray_menu_async(h.app());
    // The lines are read right after the call, without waiting, so the refresh has to be applied
    // by the time it returns.
    ASSERT_FALSE(icon->state_lines().empty());
    EXPECT_EQ(icon->state_lines()[0], c.first_line) << c.recording << c.paused;
    // The image follows the recording and not the model: the last row shows the download line
    // beside the Recording image.
    EXPECT_EQ(icon->image, c.image);
    EXPECT_EQ(icon->tooltip, c.image == TrayImage::Idle ? "Brisel" : "Brisel: click to stop recording");
  }
}

// Menu, image and tooltip are set independently, so the failure of one must not hold back the
// others. First the menu fails, then the image.
TEST_F(Tray, AnIntermediateStateKeepsItsLookWhenTheMenuCannotBeBuilt) {
  install();
  LogCapture log;
  icon->fail_menu = true;
  set_tray_state(h.app(), RecordingState::Stopping);
  // The refused menu did not stop the image and tooltip from changing to those of Stopping, which
  // still counts as recording.
  EXPECT_EQ(icon->image, TrayImage::Recording);
  EXPECT_EQ(icon->tooltip, "Brisel: click to stop recording");
  EXPECT_EQ(log.count("Tray: Failed to build menu for intermediate state"), 1u);
  // An image that does not decode leaves the one shown.
  icon->fail_menu = false;
  icon->images_decode = false;
  set_tray_state(h.app(), RecordingState::Starting);
  // This is the image left by Stopping above. The tooltip and the menu have moved on to Starting
  // all the same.
  EXPECT_EQ(icon->image, TrayImage::Recording);
  EXPECT_EQ(icon->tooltip, "Brisel");
  EXPECT_EQ(icon->state_lines(), std::vector<std::string>{"\U0001F504 Starting Recording..."});
}

// `install` is not called, so the registry has no icon under the tray's id.
TEST_F(Tray, WithoutTheIconEveryOperationOnlyLogs) {
  LogCapture log;
  set_tray_state(h.app(), RecordingState::Pausing);
  update_tray_menu_async(h.app());
  // One line from each of the two calls above. Hiding a missing icon comes after the count and
  // still reports success.
  EXPECT_EQ(log.count("Tray: Could not find tray with id 'main-tray'"), 2u);
  EXPECT_TRUE(apply_menu_bar_icon(h.app(), false));
}

TEST_F(Tray, StopFromTheMenuShowsStoppingAndReportsTheStop) {
  install();
  recording.recording = true;
  on_menu_event(h.app(), "stop_recording");
  // At once, before the stop has run: the window is brought forward and Stopping is shown.
  EXPECT_TRUE(has_call("focus main"));
  EXPECT_TRUE(has_call("script main: window.focus()"));
  auto stopped = h.wait_for_event("recording-stop-complete");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->payload, json(true));
  // A successful stop does not put the menu back by itself: Stopping is still shown once the event
  // has arrived. The failure path in the next test does refresh.
  EXPECT_EQ(icon->state_lines(), std::vector<std::string>{"\u23F9 Stopping..."});
  // The stop runs apart from the menu event, so the list it fills is read under the fake's mutex.
  std::lock_guard lock(recording.mutex);
  ASSERT_EQ(recording.stops.size(), 1u);
  EXPECT_EQ(recording.stops[0], (h.data_dir() / "recording-2026-03-05T14-07-09.wav").string());
}

// After an error the tray must not stay on Stopping or Pausing, because nothing else would bring
// the menu back.
TEST_F(Tray, FailedActionsFallBackToTheRealState) {
  install();
  LogCapture log;
  recording.recording = true;
  recording.stop_error = "disk full";
  recording.pause_error = "No recording manager found";

  on_menu_event(h.app(), "stop_recording");
  // The log line alone is not enough, as the refresh may come after it. Stopping has one line and
  // Recording two, so a size of 2 shows that the refresh has arrived.
  ASSERT_TRUE(eventually([&] { return log.count("Tray: Failed to stop recording: disk full") == 1 && icon->state_lines().size() == 2; }));
  EXPECT_EQ(icon->state_lines(), (std::vector<std::string>{"\u23F8 Pause Recording [pause_recording]", kStop}));
  EXPECT_EQ(icon->image, TrayImage::Recording);

  // The real state now differs from the menu on show. Ending at Resume proves that the fallback
  // asks the recording again and does not just restore the earlier menu.
  recording.paused = true;
  // Pausing and Paused both have two lines, so the size cannot tell them apart. Two more menus are
  // awaited instead: one for Pausing, one for the refresh.
  const size_t before = icon->menu_count();
  on_menu_event(h.app(), "pause_recording");
  ASSERT_TRUE(eventually([&] { return log.count("Failed to pause recording from tray: No recording manager found") == 1 && icon->menu_count() >= before + 2; }));
  EXPECT_EQ(icon->state_lines()[0], "\u25B6 Resume Recording [resume_recording]");
  // Neither failure may send an event, above all not recording-stop-complete, which would tell the
  // pages that the stop worked.
  EXPECT_TRUE(h.events().empty());
}

TEST_F(Tray, StartRecordingAsksTheHomePageAndStopsWhenARecordingRuns) {
  install();
  on_menu_event(h.app(), "toggle_recording");
  ASSERT_TRUE(eventually([&] { return has_call("script main: window.location.assign('/')"); }));
  EXPECT_EQ(icon->state_lines(), std::vector<std::string>{"\U0001F504 Starting Recording..."});
  const auto calls = windows.calls();
  const auto set_key = std::find(calls.begin(), calls.end(), "script main: sessionStorage.setItem('autoStartRecording', 'true')");
  const auto navigate = std::find(calls.begin(), calls.end(), "script main: window.location.assign('/')");
  // The key must be stored before the page loads, since the page looks for it then. A missing key
  // also fails here, because `find` gives `end`, which lies after `navigate`.
  EXPECT_LT(set_key, navigate);
  EXPECT_TRUE(recording.starts.empty()) << "the tray starts no recording itself";

  // While a recording runs the same line stops it.
  recording.recording = true;
  on_menu_event(h.app(), "toggle_recording");
  ASSERT_TRUE(h.wait_for_event("recording-stop-complete"));
  std::lock_guard lock(recording.mutex);
  EXPECT_EQ(recording.stops.size(), 1u);
}

// The lists are compared whole and right after the event returns, so an extra call or a different
// order fails as well. Unknown and empty ids must do nothing.
TEST_F(Tray, WindowItemsAndQuit) {
  install();
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"open_window", {"focus main", "script main: window.focus()"}},
      // Within the pages: a reload during a recording would drop what its page holds.
      {"settings", {"focus main", "script main: window.focus()", "script main: " + shell::in_page_move_script("'/settings'")}},
      {"check_updates",
       {"focus main", "script main: window.focus()", "script main: window.dispatchEvent(new CustomEvent('check-updates-from-tray'))"}},
      {"quit", {"exit 0"}},
      {"brisel-minimize", {}},
      {"", {}},
  };
  // Set before the loop so that quitting happens during a recording, which the last check needs.
  recording.recording = true;
  for (const auto& c : cases) {
    // Without this the calls of earlier items would be counted with the present one.
    windows.clear();
    on_menu_event(h.app(), c.id);
    EXPECT_EQ(windows.calls(), c.calls) << c.id;
  }
  std::lock_guard lock(recording.mutex);
  EXPECT_TRUE(recording.stops.empty()) << "quitting does not stop a recording";
}

TEST_F(Tray, FocusingWithoutAMainWindowLogs) {
  LogCapture log;
  windows.close_window("main");
  on_menu_event(h.app(), "settings");
  // Settings needs the window twice, to focus it and to move its page, yet the missing window is
  // logged once and no script is tried.
  EXPECT_EQ(log.count("Could not find main window"), 1u);
  EXPECT_TRUE(windows.calls().empty());
}

TEST_F(Tray, CreationShowsTheIdleTrayAndThenTheRealState) {
  // Stored before the icon is installed, so the tray has to read the preference itself at
  // creation.
  ASSERT_TRUE(prefs()->set("menu_bar_icon", false));
  recording.recording = true;
  ASSERT_TRUE(install_tray(h.app(), icon));
  EXPECT_FALSE(icon->visible);
  // The first menu is the idle one although a recording already runs. The real state comes with
  // the delayed refresh.
  EXPECT_EQ(icon->menus.front()[0].label, "Start Recording");
  EXPECT_EQ(icon->tooltip, "Brisel");
  // Within about 100 ms the refresh shows the recording.
  ASSERT_TRUE(eventually([&] { return icon->image == TrayImage::Recording; }));
  EXPECT_EQ(icon->state_lines()[0], "\u23F8 Pause Recording [pause_recording]");
}

// The app must stay reachable by the dock or by the menu bar icon, so either switch is refused
// while the other one is off.
TEST_F(Tray, TheIconSwitchNeverHidesTheLastWayBack) {
  install();
  auto get = [&] { return h.call("get_menu_bar_icon"); };
  EXPECT_EQ(*get(), json(true));
  ASSERT_TRUE(prefs()->set("menu_bar_icon", "no"));
  EXPECT_EQ(*get(), json(true)) << "a value that is not a boolean counts as on";

  // Saving these preferences leaves the `menu_bar_icon` key in the same store alone, as the later
  // check for "no" shows.
  ASSERT_TRUE(app_preferences::save_app_preferences(h.app(), app_preferences::AppPreferences{.show_in_dock = false}));
  auto refused = h.call("set_menu_bar_icon", {{"enabled", false}});
  EXPECT_EQ(refused.error(), json("Turn on Show in Dock first, so Brisel stays reachable."));
  // A refused switch writes nothing: the odd value from above is still stored and the icon still
  // shown.
  EXPECT_EQ(*prefs()->get("menu_bar_icon"), json("no"));
  EXPECT_TRUE(icon->visible);
  // Turning the icon on is allowed with the dock entry off, since it adds a way back.
  ASSERT_TRUE(h.call("set_menu_bar_icon", {{"enabled", true}}));

  // Default preferences show the dock entry, so the same request that was refused above now goes
  // through.
  ASSERT_TRUE(app_preferences::save_app_preferences(h.app(), app_preferences::AppPreferences{}));
  ASSERT_TRUE(h.call("set_menu_bar_icon", {{"enabled", false}}));
  EXPECT_FALSE(icon->visible);
  EXPECT_EQ(*get(), json(false));
  // The mirror: the taskbar entry cannot go now.
  EXPECT_EQ(h.call("set_show_in_dock", {{"show", false}}).error(), json("Turn on the menu bar icon first, so Brisel stays reachable."));
}

}  // namespace
