/*
 * Tells from a window's owner name and title which meeting platform it belongs to, and cuts a
 * meeting name out of the title. Matching goes in stages: the lower-cased owner must contain one
 * of the platform's owner needles, the lower-cased title one of its title needles, and a Teams
 * title must also pass a check on the title as written. That check and the name extraction share
 * the same suffix stripping, so a change to the suffix tables can alter both detection and names.
 * Nothing is kept between calls.
 */
#include "meeting_detector/signatures.h"

#include <array>

#include "text/unicode.h"

namespace app_lib::meeting_detector {

std::string_view display_name(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::Zoom:
      return "Zoom";
    case MeetingPlatform::GoogleMeet:
      return "Google Meet";
    case MeetingPlatform::MicrosoftTeams:
      return "Microsoft Teams";
  }
  return "Zoom";
}

namespace signatures {
namespace {

using brisel_core::text::ascii_lower;
using brisel_core::text::to_lower;
using brisel_core::text::trim_unicode_space;

// The owner and title needles are searched for in text that is already lower-cased, so they must
// be lower case themselves; one with a capital would match nothing.
constexpr std::array<std::string_view, 1> kZoomOwners{"zoom"};
constexpr std::array<std::string_view, 2> kZoomTitles{"zoom meeting", "zoom webinar"};
constexpr std::array<std::string_view, 1> kTeamsOwners{"teams"};
constexpr std::array<std::string_view, 1> kTeamsTitles{"| microsoft teams"};
constexpr std::array<std::string_view, 7> kBrowserOwners{"chrome", "msedge", "edge", "safari", "arc", "firefox", "brave"};
constexpr std::array<std::string_view, 1> kMeetTitles{"meet - "};

// Compared exactly as spelled, against the title in its own case, unlike the needles above.
constexpr std::array<std::string_view, 5> kMeetSuffixes{" - Google Chrome", " - Microsoft Edge", " - Brave", " - Safari", " - Arc"};
constexpr std::array<std::string_view, 1> kTeamsSuffixes{" | Microsoft Teams"};
// Teams' own windows named after a section rather than a call.
constexpr std::array<std::string_view, 4> kGenericTeamsTitles{"meet", "møde", "meeting", "meetings"};

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& needles) {
  for (auto needle : needles) {
    if (lowered.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// An absent owner becomes the empty text, which contains none of the needles, so such a window
// matches no platform.
std::string lowered_owner(const RawWindowInfo& window) { return window.owner_name ? to_lower(*window.owner_name) : std::string(); }

bool owner_test(std::string_view owner, MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::Zoom:
      return contains_any(owner, kZoomOwners);
    case MeetingPlatform::MicrosoftTeams:
      return contains_any(owner, kTeamsOwners);
    case MeetingPlatform::GoogleMeet:
      return contains_any(owner, kBrowserOwners);
  }
  return false;
}

bool title_test(std::string_view title, MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::Zoom:
      return contains_any(title, kZoomTitles);
    case MeetingPlatform::MicrosoftTeams:
      return contains_any(title, kTeamsTitles);
    case MeetingPlatform::GoogleMeet:
      return contains_any(title, kMeetTitles);
  }
  return false;
}

// A Teams title names a call only when it has at most one bar and is not one of Teams' sections.
bool passes_teams_test(const std::string& title) {
  std::size_t bars = 0;
  for (char c : title) bars += c == '|';
  // "Budget | Microsoft Teams" has one bar and goes on; "Chat | Budget | Microsoft Teams" has two
  // and is refused here.
  if (bars > 1) return false;
  const std::string rest = to_lower(trim_unicode_space(strip_known_suffix(title, MeetingPlatform::MicrosoftTeams)));
  for (auto generic : kGenericTeamsTitles) {
    // The whole rest must equal a section name: "Meeting | Microsoft Teams" leaves "meeting" and
    // is refused, while "Weekly meeting | Microsoft Teams" passes.
    if (rest == generic) return false;
  }
  return true;
}

std::string_view trim_dashes_and_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == '-' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool contains_ci(std::string_view haystack, std::string_view needle) { return to_lower(haystack).find(to_lower(needle)) != std::string::npos; }

std::optional<MeetingPlatform> match_window(const RawWindowInfo& window) {
  const std::string owner = lowered_owner(window);
  // A failed test goes on to the next platform rather than ending the search, and the first
  // platform to pass every test wins.
  for (auto platform : {MeetingPlatform::Zoom, MeetingPlatform::MicrosoftTeams, MeetingPlatform::GoogleMeet}) {
    if (!owner_test(owner, platform)) continue;
    if (!window.window_title) continue;
    if (!title_test(to_lower(*window.window_title), platform)) continue;
    // Takes the title in its own case, because the suffix it strips is spelled with capitals.
    if (platform == MeetingPlatform::MicrosoftTeams && !passes_teams_test(*window.window_title)) continue;
    return platform;
  }
  return std::nullopt;
}

bool owner_matches(const RawWindowInfo& window, MeetingPlatform platform) { return owner_test(lowered_owner(window), platform); }

std::string strip_known_suffix(std::string_view title, MeetingPlatform platform) {
  std::string_view text = trim_unicode_space(title);
  if (platform == MeetingPlatform::Zoom) {
    const std::string lowered = ascii_lower(text);
    // The empty result tells extract_meeting_name to fall back to the display name; other Zoom
    // titles are only trimmed.
    if (lowered == "zoom workplace" || lowered == "zoom meeting") return {};
    return std::string(text);
  }
  auto strip = [&](auto const& suffixes) {
    for (auto suffix : suffixes) {
      if (text.ends_with(suffix)) {
        text.remove_suffix(suffix.size());
        // Removes what the cut leaves behind: "Meet - - Google Chrome" becomes "Meet -" and then
        // "Meet". The loop goes on, so a suffix later in the table can still be cut from the
        // shortened text.
        text = trim_unicode_space(trim_dashes_and_blanks(text));
      }
    }
  };
  if (platform == MeetingPlatform::GoogleMeet) strip(kMeetSuffixes);
  else strip(kTeamsSuffixes);
  return std::string(text);
}

// A Zoom window titled "Zoom Meeting" strips to nothing and is named "Zoom"; "Meet - Budget -
// Google Chrome" gives "Meet - Budget".
std::string extract_meeting_name(const RawWindowInfo& window, MeetingPlatform platform) {
  if (window.window_title) {
    const std::string_view trimmed = trim_unicode_space(*window.window_title);
    if (!trimmed.empty()) {
      std::string name = strip_known_suffix(trimmed, platform);
      if (!name.empty()) return name;
    }
  }
  return std::string(display_name(platform));
}

}  // namespace signatures
}  // namespace app_lib::meeting_detector
