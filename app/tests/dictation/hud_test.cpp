// The dictation status window's logic on a desktop without a display: where it goes, when it is
// shown, the states its page is told and the page's three commands.
#include "dictation/hud.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_harness.h"
#include "support/fake_window_host.h"
#include "support/log_capture.h"

namespace {
namespace hud_test {

using namespace app_lib;
using nlohmann::json;
using test_support::CommandHarness;
using test_support::FakeWindowHost;
using test_support::LogCapture;
namespace hud = dictation::hud;

TEST(HudPlacement, BottomCentreOfThePrimaryMonitor) {
  // 2880 x 1800 physical pixels at scale 2, the work area ending 50 pixels above the bottom.
  const auto at = hud::placement({.x = 0, .y = 0, .width = 2880, .height = 1800, .work_x = 0, .work_y = 0, .work_width = 2880, .work_height = 1750, .scale = 2});
  EXPECT_DOUBLE_EQ(at.x, 622.5);
  EXPECT_DOUBLE_EQ(at.y, 507);
  // A second monitor to the right, its work area unknown: clear of a dock instead.
  const auto beside = hud::placement({.x = 2880, .y = 0, .width = 1920, .height = 1080, .scale = 1});
  EXPECT_DOUBLE_EQ(beside.x, 2880 + (1920 - 195) * 0.5);
  EXPECT_DOUBLE_EQ(beside.y, 1080 - 362 - 54);
}

class Hud : public ::testing::Test {
 protected:
  void SetUp() override {
    windows.monitor = shell::MonitorInfo{0, 0, 2880, 1800, 0, 0, 2880, 1750, 2};
    h.app().set_window_host(&windows);
  }
  void TearDown() override {
    h.runtime().shutdown();
    h.app().set_window_host(nullptr);
  }
  std::vector<json> states() {
    std::vector<json> out;
    for (const auto& e : h.events()) {
      if (e.name == "dictation-hud-state") out.push_back(e.payload);
    }
    return out;
  }
  // The last visibility request, "show" or "hide", or "" when none came since the last look.
  std::string visibility() {
    std::string last;
    for (const auto& call : windows.calls()) {
      if (call == "show dictation-hud") last = "show";
      if (call == "hide dictation-hud") last = "hide";
    }
    windows.clear();
    return last;
  }

  FakeWindowHost windows;
  CommandHarness h;
};

TEST_F(Hud, WithoutAWindowOnlyTheFlagsChange) {
  hud::show_listening(h.app());
  hud::hide(h.app());
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(windows.calls().empty());

  CommandHarness no_desktop;
  LogCapture log;
  hud::create_hud_window(no_desktop.app());
  EXPECT_EQ(log.count("Dictation: failed to create HUD window: there is no desktop"), 1u);
}

TEST_F(Hud, CreatedOnceHiddenAndTakingNoClicks) {
  LogCapture log;
  hud::create_hud_window(h.app());
  hud::create_hud_window(h.app());
  EXPECT_EQ(windows.calls(), (std::vector<std::string>{"create dictation-hud at 622.500000,507.000000", "input dictation-hud 0.000000,0.000000 0.000000x0.000000"}));
  EXPECT_EQ(log.count("Dictation: HUD window created"), 1u);
}

TEST_F(Hud, VisibleWhenEitherFlagIsSet) {
  hud::create_hud_window(h.app());
  windows.clear();
  // The flag and visibility table: dictation's flag through show_idle and hide, the meeting's
  // through its command.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string visibility;
  };
  auto meeting = [&](bool active) { return [this, active] { ASSERT_EQ(h.call("set_meeting_hud_active", {{"active", active}}), json(nullptr)); }; };
  const std::vector<Step> steps = {
      {"neither", [&] { hud::hide(h.app()); }, "hide"},
      {"meeting only", meeting(true), "show"},
      {"both", [&] { hud::show_idle(h.app()); }, "show"},
      {"hide during a meeting keeps it shown", [&] { hud::hide(h.app()); }, "show"},
      {"neither again", meeting(false), "hide"},
      {"dictation only", [&] { hud::show_listening(h.app()); }, "show"},
      {"hands-free and transcribing leave visibility alone", [&] {
         hud::show_listening_handsfree(h.app());
         hud::show_transcribing(h.app());
       }, ""},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(visibility(), step.visibility) << step.what;
  }
  EXPECT_EQ(states(), (std::vector<json>{"idle", "idle", "idle", "listening", "listening-handsfree", "transcribing"}));

  hud::hide(h.app());
  windows.clear();
  hud::show_transcribing(h.app());
  EXPECT_EQ(visibility(), "") << "a hidden window only changes its page's state";
}

// Space with the chord latches hands-free before the controller has opened the microphone: the
// window says nothing until it is open, and then says hands-free.
TEST_F(Hud, ListeningShowsOnlyOnceTheMicrophoneIsOpen) {
  hud::create_hud_window(h.app());
  hud::show_listening_handsfree(h.app());
  EXPECT_EQ(states(), std::vector<json>{});
  hud::show_listening(h.app());
  hud::show_transcribing(h.app());
  hud::show_listening(h.app());
  EXPECT_EQ(states(), (std::vector<json>{"listening-handsfree", "transcribing", "listening"})) << "a latch ends with its dictation";
}

TEST_F(Hud, PointerCommands) {
  hud::create_hud_window(h.app());
  windows.clear();
  EXPECT_EQ(h.call("set_dictation_hud_hot_rect", {{"x", 10}, {"y", 20.5}, {"width", 175}, {"height", 300}}), json(nullptr));
  EXPECT_EQ(windows.calls(), (std::vector<std::string>{"input dictation-hud 10.000000,20.500000 175.000000x300.000000"}));
  windows.clear();
  EXPECT_EQ(h.call("set_dictation_hud_passthrough", {{"passthrough", true}}), json(nullptr));
  EXPECT_FALSE(h.call("set_dictation_hud_hot_rect", {{"y", 1}, {"width", 1}, {"height", 1}}));
  EXPECT_FALSE(h.call("set_dictation_hud_passthrough", {{"passthrough", "yes"}}));
  EXPECT_FALSE(h.call("set_meeting_hud_active", json::object()));
  EXPECT_TRUE(windows.calls().empty());
}

}  // namespace hud_test
}  // namespace
