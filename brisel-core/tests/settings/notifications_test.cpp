// The notification settings record: defaults, both written forms, the reader's tolerance, and the
// reminder lead.

#include "settings/notifications.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {
namespace notifications_test {

using namespace brisel_core::settings::notifications;

// This text is both the expected output and the base from which the other inputs are made, so its
// key order must be the order in which the record is written.
constexpr std::string_view kDefaults =
    R"({"recording_notifications":true,"time_based_reminders":true,"meeting_reminders":true,"respect_do_not_disturb":true,)"
    R"("notification_sound":true,"system_permission_granted":false,"consent_given":false,"manual_dnd_mode":false,)"
    R"("notification_preferences":{"show_recording_paused":true,"show_recording_resumed":true,"show_transcription_complete":true,)"
    R"("show_meeting_reminders":true,"show_system_errors":true,"meeting_reminder_minutes":[5],"show_import_finished":true,)"
    R"("show_reminders_when_window_closed":true}})";

using Json = nlohmann::ordered_json;

// The defaults with members of the outer record and of the preferences replaced; a null value
// drops the member.
std::string defaults_with(const Json& outer, const Json& preferences = Json::object()) {
  auto doc = Json::parse(kDefaults);
  // An argument of {} arrives as a null value and not as an empty object, so anything that is not
  // an object is taken as no change.
  auto apply = [](Json& target, const Json& changes) {
    if (!changes.is_object()) return;
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) target.erase(key);
      else target[key] = value;
    }
  };
  apply(doc, outer);
  // Looking up a missing key on a document that can be changed adds it again as null. Without this
  // check, a case that drops notification_preferences would get the member back.
  if (!preferences.empty()) apply(doc["notification_preferences"], preferences);
  return doc.dump();
}

// The file form has two blanks per level and puts each array element on its own line. Reading it
// back must give the compact form again, so the two forms hold the same record.
TEST(NotificationSettingsRecord, DefaultsWrittenCompactAndAsTheFile) {
  const NotificationSettings defaults;
  EXPECT_EQ(defaults.to_json(), kDefaults);
  const std::string pretty = defaults.to_pretty_json();
  EXPECT_TRUE(pretty.starts_with("{\n  \"recording_notifications\": true,\n  \"time_based_reminders\": true,")) << pretty;
  EXPECT_NE(pretty.find("  \"notification_preferences\": {\n    \"show_recording_paused\": true,"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"meeting_reminder_minutes\": [\n      5\n    ],"), std::string::npos) << pretty;
  EXPECT_EQ(NotificationSettings::parse(pretty)->to_json(), kDefaults);
}

// Only show_import_finished and show_reminders_when_window_closed may be missing, and they then
// read as true. Other missing fields are errors, while an unknown member is skipped and not
// written again.
TEST(NotificationSettingsRecord, ReadsStrictlyWithTwoTolerantSwitches) {
  struct Case {
    std::string text;
    std::string result;  // the record written again, or the error
  };
  // A null value, which tells defaults_with to drop the member.
  const Json none;
  const std::string defaults(kDefaults);
  // A record may also be an array with its fields in order. The inner array may stop after six
  // elements, as the two tolerant switches come last, but nine are one too many. The column in the
  // parse error counts from the start of the text, so it changes with the length of the defaults.
  for (const Case& c : {
           Case{defaults_with({}, {{"show_import_finished", none}, {"show_reminders_when_window_closed", none}}), defaults},
           Case{defaults_with({{"future_switch", true}, {"consent_given", true}}), defaults_with({{"consent_given", true}})},
           Case{defaults_with({{"respect_do_not_disturb", none}}), "missing field `respect_do_not_disturb`"},
           Case{defaults_with({}, {{"show_system_errors", none}}), "missing field `show_system_errors`"},
           Case{defaults_with({}, {{"meeting_reminder_minutes", none}}), "missing field `meeting_reminder_minutes`"},
           Case{defaults_with({{"notification_preferences", none}}), "missing field `notification_preferences`"},
           Case{defaults_with({}, {{"show_recording_paused", "yes"}}), R"(invalid type: string "yes", expected a boolean)"},
           Case{defaults_with({}, {{"meeting_reminder_minutes", {5, -1}}}), "invalid value: integer `-1`, expected u64"},
           Case{defaults_with({}, {{"meeting_reminder_minutes", {7.5}}}), "invalid type: floating point `7.5`, expected u64"},
           Case{defaults_with({}, {{"meeting_reminder_minutes", "5"}}), R"(invalid type: string "5", expected a sequence)"},
           Case{R"({"consent_given":true,"consent_given":false})", "duplicate field `consent_given`"},
           Case{defaults + " {}", "parse error at line 1, column 502: syntax error while parsing value - unexpected '{'; expected end of input"},
           Case{R"([true,true,true,true,true,false,false,true,[false,true,true,true,true,[15]]])",
                defaults_with({{"manual_dnd_mode", true}}, {{"show_recording_paused", false}, {"meeting_reminder_minutes", {15}}})},
           Case{R"([true,true,true,true,true,false,false,false])", "invalid length 8, expected struct NotificationSettings with 9 elements"},
           Case{R"([true,true,true,true,true,false,false,false,[true,true,true,true,true,[],true,true,true]])", "invalid length 9, expected fewer elements in array"},
           Case{"[]", "invalid length 0, expected struct NotificationSettings with 9 elements"},
           Case{"\"settings\"", R"(invalid type: string "settings", expected struct NotificationSettings)"},
       }) {
    // Accepted input is compared by what the record writes and refused input by its error text, so
    // one column serves both.
    auto read = NotificationSettings::parse(c.text);
    EXPECT_EQ(read ? read->to_json() : read.error(), c.result) << c.text;
  }
}

// Of the minutes, only 5, 10 and 15 count, and the smallest of them wins: {15, 10, 20} gives 10. A
// list without any of them, such as {30} or an empty one, falls back to 5. With reminders switched
// off in the preferences there is no lead, whatever the list holds.
TEST(NotificationSettingsRecord, ReminderLeadIsTheSmallestOfFiveTenOrFifteen) {
  struct Case {
    std::vector<std::uint64_t> minutes;
    bool reminders_on;
    std::optional<std::uint64_t> lead;
  };
  for (const Case& c : {Case{{15, 10, 20}, true, 10}, Case{{30}, true, 5}, Case{{}, true, 5}, Case{{0, 5}, true, 5}, Case{{15}, true, 15},
                        Case{{10}, false, std::nullopt}, Case{{}, false, std::nullopt}}) {
    NotificationSettings s;
    s.notification_preferences.meeting_reminder_minutes = c.minutes;
    s.notification_preferences.show_meeting_reminders = c.reminders_on;
    s.meeting_reminders = false;  // plays no part
    EXPECT_EQ(reminder_lead_minutes(s), c.lead);
  }
}

}  // namespace notifications_test
}  // namespace
