// Which events a cycle reminds, the link table and the banner texts.
#include <gtest/gtest.h>

#include "calendar_reminder/poller.h"

namespace app_lib::calendar_reminder::poller {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-05-04 at hh:mm:ss UTC.
DateTimeUtc at(int h, int m, int s) {
  return time_point_cast<DateTimeUtc::duration>(sys_days{year{2026} / 5 / 4} + hours(h) + minutes(m) + seconds(s));
}

PendingEvent event(std::string id, DateTimeUtc start, std::string source = "google") {
  return PendingEvent{std::move(id), "Title", {}, std::nullopt, std::move(source), start};
}

std::vector<std::string> ids(const std::vector<PendingEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

TEST(ReminderSelection, ACycleRemindsTheMinuteFromTheReminderTime) {
  struct Case {
    DateTimeUtc cycle;
    std::optional<DateTimeUtc> previous;
    bool reminded;
  };
  const Case cases[] = {
      {at(9, 55, 0), std::nullopt, true},           // at the reminder time
      {at(9, 55, 59), std::nullopt, true},          // the minute's last second
      {at(9, 54, 59), std::nullopt, false},         // too early
      {at(9, 56, 0), std::nullopt, false},          // a first cycle after the minute
      {at(9, 56, 20), at(9, 54, 50), true},         // a late cycle covers what the previous one could not
      {at(9, 56, 20), at(9, 55, 10), false},        // the previous cycle covered it
      {at(9, 57, 30), at(9, 54, 50), false},        // a catch-up reaches at most 120 s back
      {at(9, 56, 50), at(9, 54, 50), true},         // 110 s back is within reach
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RemindedSet reminded;
    const auto due = due_events({event("e", at(10, 0, 0))}, cases[i].cycle, cases[i].previous, 5, reminded);
    EXPECT_EQ(due.size(), cases[i].reminded ? 1u : 0u) << "case " << i;
  }
}

TEST(ReminderSelection, EachStartAndLeadRemindsOnce) {
  RemindedSet reminded;
  // Two calendars' events in the same second: the first in collected order.
  auto due = due_events({event("g", at(10, 0, 0)), event("a", at(10, 0, 0), "apple"), event("m", at(10, 0, 0) + 500ms, "microsoft")},
                        at(9, 55, 5), std::nullopt, 5, reminded);
  EXPECT_EQ(ids(due), std::vector<std::string>{"g"});
  EXPECT_TRUE(due_events({event("g", at(10, 0, 0))}, at(9, 55, 30), at(9, 55, 5), 5, reminded).empty());
  // Another lead is another pair.
  due = due_events({event("g", at(10, 0, 0))}, at(9, 50, 10), std::nullopt, 10, reminded);
  EXPECT_EQ(ids(due), std::vector<std::string>{"g"});
  EXPECT_EQ(reminded.size(), 2u);
  prune_reminded(reminded, at(10, 0, 0) + 86'399s);
  EXPECT_EQ(reminded.size(), 2u);
  prune_reminded(reminded, at(10, 0, 0) + 86'400s);
  EXPECT_TRUE(reminded.empty());
}

TEST(ReminderTexts, LinkPlatformAndBannerTexts) {
  const std::pair<const char*, std::optional<MeetingPlatform>> links[] = {
      {"https://us02web.zoom.us/j/123", MeetingPlatform::Zoom},
      {"https://meet.google.com/abc-defg-hij", MeetingPlatform::GoogleMeet},
      {"https://teams.microsoft.com/l/meetup-join/x", MeetingPlatform::MicrosoftTeams},
      {"https://teams.live.com/meet/9", MeetingPlatform::MicrosoftTeams},
      {"https://Meet.Google.com/abc", std::nullopt},  // capitals in the host
      {"https://example.webex.com/meet/x", std::nullopt},
  };
  for (const auto& [link, platform] : links) EXPECT_EQ(platform_of_link(std::string(link)), platform) << link;
  EXPECT_EQ(platform_of_link(std::nullopt), std::nullopt);

  EXPECT_EQ(banner_title("Standup", 5), "Standup starts in 5 minutes");
  EXPECT_EQ(banner_title("Standup", 1), "Standup starts in 1 minute");
  EXPECT_EQ(banner_message(MeetingPlatform::GoogleMeet), "Google Meet call. Record from here.");
  EXPECT_EQ(banner_message(std::nullopt), "No link on the invite, so record the room from here.");
}

}  // namespace
}  // namespace app_lib::calendar_reminder::poller
