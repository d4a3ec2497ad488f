// Which video meeting a window belongs to, told from its owner's name and its title alone, and
// the meeting name a banner and a recording take from that title.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio/recording/recording_commands.h"
#include "platform/x11_windows.h"

namespace app_lib::meeting_detector {

// Zoom, Google Meet or Microsoft Teams: the recording area's own enumeration, so a detected
// platform is passed to a recording start unchanged.
using MeetingPlatform = audio::recording_commands::MeetingPlatform;
// "Zoom", "Google Meet" or "Microsoft Teams": for logs, banner titles and the fallback name.
std::string_view display_name(MeetingPlatform platform);

// One on-screen window: its owner's name and its title, each absent when not known.
using RawWindowInfo = platform::x11_windows::WindowInfo;

namespace signatures {

// Whether `haystack` contains `needle`, both lower-cased by Unicode's full mappings.
bool contains_ci(std::string_view haystack, std::string_view needle);

// The first row of the signature table (Zoom, Teams, Google Meet) the window passes; none else.
std::optional<MeetingPlatform> match_window(const RawWindowInfo& window);

// The owner-name test of that platform's row on its own.
bool owner_matches(const RawWindowInfo& window, MeetingPlatform platform);

// The title without the platform's known suffixes (Meet: the browser's, Teams: " | Microsoft
// Teams"), trimmed; for Zoom, the empty text when the title is only the application's own.
std::string strip_known_suffix(std::string_view title, MeetingPlatform platform);

// The name a banner shows and a recording takes: the stripped title, or the platform's display
// name when the window has no usable title.
std::string extract_meeting_name(const RawWindowInfo& window, MeetingPlatform platform);

}  // namespace signatures
}  // namespace app_lib::meeting_detector
