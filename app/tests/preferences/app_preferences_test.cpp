// The application preferences through their commands, as the settings pages call them: how the
// stored record is read, the setters' effects and events, the theme, and a store that cannot be
// written.

#include "preferences/app_preferences.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/app_notices.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/fake_window_host.h"
#include "support/log_capture.h"

namespace {
namespace app_preferences_test {

using namespace app_lib;
using app_preferences::AppPreferences;
using nlohmann::json;
using test_support::CommandHarness;
using test_support::FakeWindowHost;
using test_support::LogCapture;
namespace fs = std::filesystem;

const json kDefaults = {{"launch_at_startup", false}, {"always_show_hud", true}, {"show_in_dock", true}, {"auto_add_to_dictionary", true},
                        {"auto_detect_meetings", false}};

class Preferences : public ::testing::Test {
 protected:
  void SetUp() override {
    h.app().set_window_host(&windows);
    ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.app().app_data_dir())));
  }
  void TearDown() override {
    h.runtime().shutdown();
    h.app().set_window_host(nullptr);
  }
  std::shared_ptr<shell::Store> store() { return *h.app().state().get<shell::Stores>()->open("app_preferences.json"); }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : h.events()) names.push_back(e.name);
    return names;
  }

  CommandHarness h;
  FakeWindowHost windows;
};

TEST_F(Preferences, AStoredRecordIsReadWholeOrNotAtAll) {
  struct Case {
    std::string what;
    std::optional<json> stored;
    json read;
    bool warns;
  };
  const json all_flipped = {{"launch_at_startup", true}, {"always_show_hud", false}, {"show_in_dock", false}, {"auto_add_to_dictionary", false},
                            {"auto_detect_meetings", true}};
  json lacking = all_flipped;
  lacking.erase("show_in_dock");
  json extra = all_flipped;
  extra["unknown"] = 1;
  json text_value = all_flipped;
  text_value["show_in_dock"] = "false";
  const std::vector<Case> cases = {
      {"absent", std::nullopt, kDefaults, false},
      {"all five", all_flipped, all_flipped, false},
      {"an extra key", extra, all_flipped, false},
      {"array of five in field order", json::array({true, false, false, false, true}), all_flipped, false},
      {"one key missing: none of the others survive", lacking, kDefaults, true},
      {"a text for a boolean", text_value, kDefaults, true},
      {"array of four", json::array({true, false, false, false}), kDefaults, true},
      {"array of six", json::array({true, false, false, false, true, true}), kDefaults, true},
      {"a number", 5, kDefaults, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    if (c.stored) {
      ASSERT_TRUE(store()->set("preferences", *c.stored));
    } else {
      ASSERT_TRUE(store()->erase("preferences"));
    }
    auto reply = h.call("get_app_preferences");
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(*reply, c.read) << c.what;
    EXPECT_EQ(log.count_starting("AppPreferences: failed to deserialize preferences: "), c.warns ? 1u : 0u) << c.what;
  }
}

TEST_F(Preferences, TheBulkSetterOnlyStoresAndRefusesARecordWithAGap) {
  ASSERT_TRUE(store()->set("remember_voices", false));
  json record = kDefaults;
  record["show_in_dock"] = false;
  record["extra"] = "dropped";
  ASSERT_TRUE(h.call("set_app_preferences", {{"preferences", record}}));
  record.erase("extra");
  EXPECT_EQ(*store()->get("preferences"), record);
  EXPECT_EQ(*store()->get("remember_voices"), json(false)) << "other owners' keys stay";
  EXPECT_TRUE(windows.calls().empty()) << "nothing is applied";
  EXPECT_TRUE(h.events().empty());

  json gap = kDefaults;
  gap.erase("auto_detect_meetings");
  auto refused = h.call("set_app_preferences", {{"preferences", gap}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), json("invalid args `preferences` for command `set_app_preferences`: missing field `auto_detect_meetings`"));
  EXPECT_EQ(*store()->get("preferences"), record);
}

TEST_F(Preferences, DedicatedSettersApplyAndAnnounce) {
  ASSERT_TRUE(h.call("set_always_show_hud", {{"alwaysShow", false}}));
  ASSERT_TRUE(h.call("set_show_in_dock", {{"show", false}}));
  ASSERT_TRUE(h.call("set_auto_detect_meetings", {{"enabled", true}}));
  EXPECT_EQ(event_names(), std::vector<std::string>{"always-show-hud-changed"});
  EXPECT_EQ(h.events()[0].payload, json(false));
  EXPECT_EQ(windows.calls(), std::vector<std::string>{"taskbar hidden"});
  json expected = kDefaults;
  expected["always_show_hud"] = false;
  expected["show_in_dock"] = false;
  expected["auto_detect_meetings"] = true;
  EXPECT_EQ(*h.call("get_app_preferences"), expected);
}

TEST_F(Preferences, TheTaskbarEntryStaysWhileTheTrayIconIsOff) {
  // Absent counts as on.
  ASSERT_TRUE(h.call("set_show_in_dock", {{"show", false}}));
  ASSERT_TRUE(h.call("set_show_in_dock", {{"show", true}}));
  ASSERT_TRUE(store()->set("menu_bar_icon", false));
  auto refused = h.call("set_show_in_dock", {{"show", false}});
  EXPECT_EQ(refused.error(), json("Turn on the menu bar icon first, so Brisel stays reachable."));
  EXPECT_EQ(store()->get("preferences")->at("show_in_dock"), json(true));
  ASSERT_TRUE(h.call("set_show_in_dock", {{"show", true}})) << "turning it on is never refused";
}

TEST_F(Preferences, ThemeIsNormalisedStoredAppliedAndAnnounced) {
  struct Case {
    json sent;
    std::string stored;
  };
  for (const auto& c : std::vector<Case>{{"dark", "dark"}, {"light", "light"}, {"Dark", "system"}, {"", "system"}, {"system", "system"}}) {
    windows.clear();
    auto reply = h.call("set_theme_preference", {{"theme", c.sent}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json(c.stored));
    EXPECT_EQ(*store()->get("theme"), json(c.stored));
    EXPECT_EQ(windows.calls(), std::vector<std::string>{"theme " + c.stored});
    EXPECT_EQ(h.events().back().name, "theme-changed");
    EXPECT_EQ(h.events().back().payload, json(c.stored));
  }
  for (const json& stored : {json("Dark"), json(1), json(nullptr), json("light")}) {
    ASSERT_TRUE(store()->set("theme", stored));
    EXPECT_EQ(*h.call("get_theme_preference"), json(stored == json("light") ? "light" : "system")) << stored;
  }
  // Without a main window the theme is still stored and announced.
  windows.close_window("main");
  windows.clear();
  ASSERT_TRUE(h.call("set_theme_preference", {{"theme", "dark"}}));
  EXPECT_TRUE(windows.calls().empty());
  EXPECT_EQ(*store()->get("theme"), json("dark"));
}

TEST_F(Preferences, AStoreThatCannotBeWrittenChangesNothing) {
  app_lib::shell::app_notices::Scope notices;  // the unreadable store is told once
  // A folder where the file should be: every save fails, whoever runs the test.
  fs::create_directories(h.data_dir() / "app_preferences.json");
  auto failed = h.call("set_always_show_hud", {{"alwaysShow", false}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().get<std::string>().starts_with("Failed to persist preferences: ")) << failed.error();
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(*h.call("get_app_preferences"), kDefaults) << "the failed change is not kept in memory either";

  auto theme = h.call("set_theme_preference", {{"theme", "dark"}});
  EXPECT_TRUE(theme.error().get<std::string>().starts_with("Failed to persist theme: ")) << theme.error();
  EXPECT_TRUE(windows.calls().empty());
  EXPECT_TRUE(h.events().empty());

  // Without the store at all the reads give the defaults and the writes say why.
  CommandHarness bare;
  EXPECT_EQ(*bare.call("get_app_preferences"), kDefaults);
  EXPECT_EQ(*bare.call("get_theme_preference"), json("system"));
  EXPECT_TRUE(bare.call("set_show_in_dock", {{"show", true}}).error().get<std::string>().starts_with("Failed to access preferences store: "));
}

}  // namespace app_preferences_test
}  // namespace
