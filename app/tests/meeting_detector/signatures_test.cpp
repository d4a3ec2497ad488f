// The signature table, the Teams test, the suffixes and the names, with owners as the X server
// reports them (WM_CLASS: "Google-chrome", "firefox", "zoom", "Microsoft Teams - Preview").
#include <gtest/gtest.h>

#include "meeting_detector/signatures.h"

namespace app_lib::meeting_detector {
namespace {

using signatures::extract_meeting_name;
using signatures::match_window;

// One window and what is expected of it. Owner and title may each be absent, as a window may
// report neither. `name` is compared only where a platform is expected, so the other rows leave it
// empty.
struct Case {
  const char* what;
  std::optional<std::string> owner;
  std::optional<std::string> title;
  std::optional<MeetingPlatform> platform;
  const char* name;  // the meeting name when detected
};

constexpr auto Zoom = MeetingPlatform::Zoom;
constexpr auto Meet = MeetingPlatform::GoogleMeet;
constexpr auto Teams = MeetingPlatform::MicrosoftTeams;
const std::optional<MeetingPlatform> None;

// Detection needs both a fitting owner and a fitting title; the name is then taken from the title.
// "ZOOM Meeting" says nothing beyond the platform and becomes "Zoom", while a webinar's title is
// kept, trimmed.
TEST(MeetingSignatures, DetectsAndNamesEachPlatformAsWindowsReportThem) {
  const Case cases[] = {
      {"Zoom's own meeting title, any case, is named after the platform", "zoom", "ZOOM Meeting", Zoom, "Zoom"},
      {"Zoom with the title padded", "zoom", "  Zoom Meeting  ", Zoom, "Zoom"},
      {"a Zoom webinar keeps its title", "zoom", "  Quarterly zoom webinar  ", Zoom, "Quarterly zoom webinar"},
      {"the Zoom application without a call", "zoom", "Zoom Workplace", None, ""},
      {"a Zoom title under another owner", "gedit", "Zoom Meeting notes", None, ""},
      {"a Teams call named by its title", "Microsoft Teams - Preview", "Weekly sync | Microsoft Teams", Teams, "Weekly sync"},
      {"a Teams title with a second bar", "teams", "Chat | Weekly sync | Microsoft Teams", None, ""},
      {"Teams' own section 'Meeting'", "teams", "Meeting | Microsoft Teams", None, ""},
      {"Teams' own section 'Meetings' in capitals", "teams", "MEETINGS | Microsoft Teams", None, ""},
      {"Teams' own section 'meet'", "teams", "meet | Microsoft Teams", None, ""},
      {"Teams' own section 'Møde'", "teams", "Møde | Microsoft Teams", None, ""},
      {"Meet in Chrome loses the browser's suffix", "Google-chrome", "Meet - abc-defg-hij - Google Chrome", Meet, "Meet - abc-defg-hij"},
      {"Meet in any case of 'meet - '", "Google-chrome", "MEET - Standup - Google Chrome", Meet, "MEET - Standup"},
      {"Meet in Firefox keeps Firefox's suffix", "firefox", "Meet - Standup — Mozilla Firefox", Meet, "Meet - Standup — Mozilla Firefox"},
      {"an owner merely containing 'arc' counts as a browser", "Archive Manager", "meet - plans", Meet, "meet - plans"},
      {"an owner merely containing 'edge' counts as a browser", "Knowledge", "Meet - x", Meet, "Meet - x"},
      {"a browser without the Meet title", "Google-chrome", "Inbox - Google Chrome", None, ""},
      {"a Teams call in a browser falls through to no row", "firefox", "Sync | Microsoft Teams", None, ""},
      {"no title never matches", "zoom", std::nullopt, None, ""},
      {"no owner never matches", std::nullopt, "Zoom Meeting", None, ""},
  };
  for (const auto& c : cases) {
    const RawWindowInfo window{c.owner, c.title};
    const auto platform = match_window(window);
    EXPECT_EQ(platform, c.platform) << c.what;
    // `EXPECT_EQ` goes on after a mismatch, so both sides are tested before `*platform` is read.
    if (platform && c.platform) {
      EXPECT_EQ(extract_meeting_name(window, *platform), c.name) << c.what;
    }
  }
}

TEST(MeetingSignatures, SuffixesComeOffInTableOrderWithTheirDashes) {
  // Each suffix is tried once, Brave before Arc. " - Brave" goes first, which puts " - Arc" at the
  // end; that goes too, and the dash left over after "Meet - x" is trimmed.
  EXPECT_EQ(signatures::strip_known_suffix("Meet - x - - Arc - Brave", Meet), "Meet - x");
  // The same suffixes the other way round: Brave is not at the end when its turn comes, and it
  // isn't tried again once Arc has gone.
  EXPECT_EQ(signatures::strip_known_suffix("Meet - x - Brave - Arc", Meet), "Meet - x - Brave");
  EXPECT_EQ(signatures::strip_known_suffix("Meet - x - Google Chrome", Meet), "Meet - x");
  // Compared with case: a lower-case suffix stays.
  EXPECT_EQ(signatures::strip_known_suffix("Meet - x - google chrome", Meet), "Meet - x - google chrome");
  // The blanks around the title go first; otherwise the trailing one would keep the suffix from
  // being at the end.
  EXPECT_EQ(signatures::strip_known_suffix(" Sync | Microsoft Teams ", Teams), "Sync");
  // Zoom's own title comes off whole, in lower case as well, and leaves an empty string.
  EXPECT_EQ(signatures::strip_known_suffix("zoom workplace", Zoom), "");
}

// An absent title, a blank one and one that is empty once its suffix is off all give the
// platform's name, so a recording isn't left without one.
TEST(MeetingSignatures, NameFallsBackToThePlatformWithoutAUsableTitle) {
  EXPECT_EQ(extract_meeting_name({"zoom", std::nullopt}, Zoom), "Zoom");
  EXPECT_EQ(extract_meeting_name({"teams", "   "}, Teams), "Microsoft Teams");
  // Trimmed to "Zoom Workplace", then stripped to nothing, hence the platform's name.
  EXPECT_EQ(extract_meeting_name({"zoom", " Zoom Workplace "}, Zoom), "Zoom");
  // Trimmed first, a title that is only the suffix has lost the suffix's blank and keeps it.
  EXPECT_EQ(extract_meeting_name({"teams", " | Microsoft Teams"}, Teams), "| Microsoft Teams");
}

TEST(MeetingSignatures, OwnerTestAloneAndCaseFolding) {
  // The owner is judged alone: a missing title doesn't matter here, though `match_window` would
  // find no meeting in such a window.
  EXPECT_TRUE(signatures::owner_matches({"Google-chrome", std::nullopt}, Meet));
  // Nor does a fitting title make up for the wrong owner.
  EXPECT_FALSE(signatures::owner_matches({"Google-chrome", "Zoom Meeting"}, Zoom));
  // Folding reaches beyond ASCII: "Ø" must equal "ø", or the Danish "Møde" would be missed in
  // capitals.
  EXPECT_TRUE(signatures::contains_ci("WEEKLY MØDE", "møde"));
  // The text comes first and the part looked for second; a text shorter than that part can't
  // contain it.
  EXPECT_FALSE(signatures::contains_ci("zoom", "zoom meeting"));
}

}  // namespace
}  // namespace app_lib::meeting_detector
