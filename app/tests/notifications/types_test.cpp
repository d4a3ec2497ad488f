/*
 * Checks how a notification is read from JSON text and which texts are refused. Most cases in both
 * tables start from one small valid object with a small change, so a differing result points at
 * the changed member. Accepted texts are compared as whole records and refused ones by their exact
 * error text, which holds the wording and the order of the listed variants fixed too. Positional
 * arrays are tried beside objects, since a record can be read from either form.
 */
#include "notifications/types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app_lib::notifications::types {
namespace {

using Kind = NotificationType::Kind;

// Seven members are enough for an object. The positional form needs nine elements, because `id`
// and `icon` hold places before the last required member and have to be written as null. The text
// starts with its brace, so `insert(1, ...)` adds members right after it.
constexpr const char* kMinimal =
    R"({"title":"T","body":"B","notification_type":"Test","priority":"Normal","timeout":"Default","sound":true,"actions":[]})";

// The minimal object with one member replaced, added or removed (value empty: removed).
std::string with(const std::string& key, const std::string& value) {
  auto object = nlohmann::json::parse(kMinimal);
  if (value.empty()) {
    object.erase(key);
  } else {
    // The value is itself JSON text, so a string has to bring its own quotes. A parsed object
    // holds one value per key, which is why the duplicate-field case edits the raw text instead of
    // coming through here.
    object[key] = nlohmann::json::parse(value);
  }
  return object.dump();
}

TEST(NotificationRecord, MinimalObjectLeavesOptionalFieldsEmpty) {
  auto n = Notification::parse(kMinimal);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->title, "T");
  EXPECT_EQ(n->body, "B");
  EXPECT_EQ(n->notification_type.kind, Kind::Test);
  EXPECT_FALSE(n->id || n->icon || n->subtitle || n->action_type_id);
  EXPECT_TRUE(n->extra.empty());
  EXPECT_TRUE(n->actions.empty());
}

TEST(NotificationRecord, CreateGivesSoundNormalPriorityAndDefaultTimeout) {
  auto n = Notification::create("T", "B", NotificationType::of(Kind::OutcomeReady));
  EXPECT_TRUE(n.sound);
  EXPECT_EQ(n.priority, NotificationPriority::Normal);
  EXPECT_EQ(n.timeout.kind, NotificationTimeout::Kind::Default);
  EXPECT_FALSE(n.id || n.icon || n.subtitle || n.action_type_id);
  EXPECT_TRUE(n.actions.empty() && n.extra.empty());
}

TEST(NotificationRecord, AcceptedShapes) {
  struct Case {
    std::string text;
    Notification expected;
  };
  Notification base = *Notification::parse(kMinimal);
  auto seconds = base;
  seconds.timeout = {NotificationTimeout::Kind::Seconds, 5};
  auto system_error = base;
  system_error.notification_type = NotificationType{Kind::SystemError, 0, "disk full"};
  auto reminder = base;
  // A number payload fills the second member and leaves the text empty; `SystemError` above does
  // the reverse, with 0 and the text.
  reminder.notification_type = NotificationType{Kind::MeetingReminder, 10, ""};
  auto unit_as_object = base;
  unit_as_object.notification_type = NotificationType::of(Kind::OutcomeReady);
  auto full = base;
  full.id = "n1";
  full.icon = "i";
  full.actions = {{"open", "Open", NotificationActionType::Button}, {"reply", "Reply", NotificationActionType::Reply}};
  full.subtitle = "S";
  full.action_type_id = "outcome-ready-open";
  full.extra = {{"meetingId", "m1"}};
  // Equal to the minimal record: nine positional elements, with null for `id` and `icon`, leave
  // the three trailing members empty.
  auto nine = base;
  const std::vector<Case> cases = {
      {with("timeout", R"({"Seconds":5})"), seconds},
      {with("notification_type", R"({"SystemError":"disk full"})"), system_error},
      {with("notification_type", R"({"MeetingReminder":10})"), reminder},
      {with("notification_type", R"({"OutcomeReady":null})"), unit_as_object},
      // Null optional members, and members no field has.
      {with("icon", "null").insert(1, R"("id":null,"unknown":1,)"), base},
      {R"(["n1","T","B","Test","Normal","Default","i",true,[{"id":"open","title":"Open","action_type":"Button"},["reply","Reply","Reply"]],)"
       R"("S","outcome-ready-open",{"meetingId":"m1"}])",
       full},
      {R"([null,"T","B","Test","Normal","Default",null,true,[]])", nine},
  };
  for (const auto& c : cases) {
    auto n = Notification::parse(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error();
    EXPECT_EQ(*n, c.expected) << c.text;
  }
}

TEST(NotificationRecord, RefusedShapes) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty value removes the member. In the array cases, eight elements are one short of the
  // nine required, and thirteen are one more than the twelve fields a record has.
  const std::vector<Case> cases = {
      {with("actions", ""), "missing field `actions`"},
      {with("timeout", R"("Seconds")"), "invalid type: unit variant, expected newtype variant"},
      {with("timeout", R"("Forever")"), "unknown variant `Forever`, expected one of `Never`, `Seconds`, `Default`"},
      {with("timeout", R"({"Seconds":-1})"), "invalid value: integer `-1`, expected u64"},
      {with("notification_type", R"("SystemError")"), "invalid type: unit variant, expected newtype variant"},
      {with("notification_type", R"({"SystemError":5})"), "invalid type: integer `5`, expected a string"},
      {with("priority", R"("normal")"),
       "unknown variant `normal`, expected one of `Low`, `Normal`, `High`, `Critical`"},
      {std::string(kMinimal).insert(1, R"("title":"again",)"), "duplicate field `title`"},
      {R"([null,"T","B","Test","Normal","Default",null,true])", "invalid length 8, expected struct Notification with 9 elements"},
      {R"([null,"T","B","Test","Normal","Default",null,true,[],null,null,{},1])", "invalid length 13, expected fewer elements in array"},
      {with("actions", R"([{"id":"a","title":"A"}])"), "missing field `action_type`"},
  };
  for (const auto& c : cases) {
    auto n = Notification::parse(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace app_lib::notifications::types
