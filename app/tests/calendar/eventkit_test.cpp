// The system calendar's commands and preferences, over the layer that reports access as denied.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/eventkit.h"
#include "calendar/eventkit_mac.h"
#include "shell/store.h"
#include "support/command_harness.h"

namespace {

using app_lib::test_support::CommandHarness;
using nlohmann::json;
namespace eventkit_mac = app_lib::eventkit_mac;

// Runs the commands against a preferences store kept in the harness's data directory. The tests
// open the same file through the same registered Stores, so they can plant values for a command to
// read and check what it wrote.
class EventKit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.app().state().manage(std::make_shared<app_lib::shell::Stores>(h.app().app_data_dir())));
  }
  CommandHarness h;
  std::shared_ptr<app_lib::shell::Store> prefs() {
    return *h.app().state().get<app_lib::shell::Stores>()->open("app_preferences.json");
  }
  // A failed command is recorded as a test failure and then yields null, so the test goes on.
  // Cases that expect a refusal use h.call directly, because this helper would count it as a
  // failure.
  json call(const std::string& name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? *reply : json();
  }
};

TEST_F(EventKit, StatusConnectAndDisconnect) {
  // Nothing is stored yet, so enabled being true is the default for a missing preference.
  const json fresh = {{"enabled", true}, {"state", "denied"}, {"supported", false}};
  EXPECT_EQ(call("eventkit_status"), fresh);
  EXPECT_EQ(call("eventkit_status").dump(), R"({"enabled":true,"state":"denied","supported":false})");

  // A refusal is an answer, not an error, and leaves the switch as it was.
  EXPECT_EQ(call("eventkit_connect"), fresh);
  EXPECT_FALSE(prefs()->has("apple_calendar_enabled"));

  EXPECT_EQ(call("eventkit_disconnect"), json(nullptr));
  EXPECT_EQ(*prefs()->get("apple_calendar_enabled"), json(false));
  EXPECT_FALSE(app_lib::eventkit::enabled(h.app()));
  // Access is denied again, so connecting does not turn the switch back on after the disconnect
  // stored false.
  EXPECT_EQ(call("eventkit_connect")["enabled"], json(false));

  // Anything but a boolean counts as on.
  ASSERT_TRUE(prefs()->set("apple_calendar_enabled", "off"));
  EXPECT_EQ(call("eventkit_status")["enabled"], json(true));
}

TEST_F(EventKit, CalendarChoicesKeepOtherEntries) {
  // "work" holds a text on purpose. Writing another calendar's choice must carry it over
  // untouched, although it is no usable choice itself.
  ASSERT_TRUE(prefs()->set("apple_calendar_overrides", json{{"work", "yes"}, {"home", false}}));
  EXPECT_EQ(call("eventkit_set_calendar_included", {{"id", "birthdays"}, {"included", true}}), json(nullptr));
  EXPECT_EQ(*prefs()->get("apple_calendar_overrides"), (json{{"work", "yes"}, {"home", false}, {"birthdays", true}}));
  EXPECT_EQ(call("eventkit_set_calendar_included", {{"id", "home"}, {"included", true}}), json(nullptr));
  // Only booleans come through as overrides: "work" is dropped here while home and birthdays
  // remain.
  EXPECT_EQ(app_lib::eventkit::overrides(h.app()), (eventkit_mac::Overrides{{"home", true}, {"birthdays", true}}));

  // A stored value that is not an object is replaced.
  ASSERT_TRUE(prefs()->set("apple_calendar_overrides", json::array({"x"})));
  EXPECT_EQ(call("eventkit_set_calendar_included", {{"id", "x"}, {"included", false}}), json(nullptr));
  EXPECT_EQ(*prefs()->get("apple_calendar_overrides"), (json{{"x", false}}));

  // A value that is not a boolean is refused as an argument, unlike one already in the store,
  // which is tolerated.
  EXPECT_FALSE(h.call("eventkit_set_calendar_included", {{"id", "x"}, {"included", "no"}}));
  EXPECT_EQ(call("eventkit_calendars"), json::array());
}

TEST_F(EventKit, UpcomingEventsAndTheTwoNoOps) {
  // A missing, null, zero or large limit is accepted and gives an empty list while access is
  // denied. Only the negative one below is an error.
  for (const json& args : {json::object(), json{{"limit", nullptr}}, json{{"limit", 0}}, json{{"limit", 1000}}}) {
    EXPECT_EQ(call("eventkit_upcoming_events", args), json::array()) << args;
  }
  EXPECT_FALSE(h.call("eventkit_upcoming_events", {{"limit", -1}}));
  EXPECT_EQ(call("eventkit_set_reminder_config", {{"config", {{"minutes", 5}}}}), json(nullptr));
  EXPECT_EQ(call("eventkit_take_pending_reminder_action"), json(nullptr));
  // An empty key list shows that the reminder configuration sent above was not saved in the
  // preferences.
  EXPECT_EQ(prefs()->keys(), std::vector<std::string>{});
}

TEST(EventKitInclusion, OverridesWinElseBirthdaysAndSubscriptionsAreLeftOut) {
  // Each entry goes against the default for its kind: "b" is a birthday calendar switched on, "w"
  // a caldav one switched off. The other four ids have no entry, so their kind decides:
  // subscription and birthday out, local and exchange in.
  const eventkit_mac::Overrides chosen = {{"b", true}, {"w", false}};
  struct Case {
    const char* id;
    const char* kind;
    bool included;
  };
  for (const Case& c : {Case{"b", "birthday", true}, Case{"w", "caldav", false}, Case{"s", "subscription", false},
                        Case{"d", "birthday", false}, Case{"l", "local", true}, Case{"e", "exchange", true}}) {
    EXPECT_EQ(eventkit_mac::is_included({.id = c.id, .title = "", .source_title = "", .kind = c.kind, .allows_writes = false}, chosen), c.included) << c.id << " " << c.kind;
  }
}

}  // namespace
