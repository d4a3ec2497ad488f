// The banner that offers to record a meeting, shared by the meeting detector and the calendar
// reminders: on "Record" it starts a recording and notes it in the caller's tracking slot.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "meeting_detector/signatures.h"
#include "platform/desktop_banner.h"
#include "shell/app_handle.h"

namespace app_lib::meeting_detector {

// The recording a detector banner started, and which platform's window must stay open for it.
struct TrackedRecording {
  std::string meeting_name;
  MeetingPlatform platform;
  // The recording's start number (RecordingCalls::start_count): a different number running means
  // the tracked recording has ended and another one runs, which no banner started.
  std::uint64_t start_count = 0;
};

// Held only to copy, empty or replace the content, never across a wait.
struct TrackingSlot {
  std::mutex mutex;
  std::optional<TrackedRecording> tracked;

  std::optional<TrackedRecording> copy();
  void clear();
  void put(TrackedRecording recording);
};

using platform::desktop_banner::BannerAnswer;

// What the banner reaches outside: the notification service. Tests register their own as managed
// state; otherwise the desktop's.
struct BannerSeams {
  // Shows a banner with title and message and waits for the answer (blocking).
  std::function<std::expected<BannerAnswer, std::string>(const std::string& title, const std::string& message)> present;

  static BannerSeams defaults();
  static BannerSeams of(shell::AppHandle& app);
};

namespace notification {

// The calendar event a reminder's recording is linked to, in its JSON form (id, source,
// attendees), as the recording's extras keep it.
using CalendarEventLinkJson = nlohmann::json;

// Whether a banner refused during a removal is still worth offering once the removal has answered.
using StillWanted = std::function<bool(shell::AppHandle&)>;

// Shows the banner and waits for the answer; call it on the blocking pool. On "Record" it starts
// a recording named `meeting_name` on `platform`, then hands the link to the recording and, with a
// platform, stores the recording in `slot`. A start that fails is said in a notification with its
// reason; one refused because an erasure or delete-everything runs says so, and once that has
// answered the same banner is shown again (unless a recording runs by then, or `still_wanted`
// says no). Fails with "Failed to show macOS meeting notification: {error}" or "Meeting
// notification task panicked: {error}".
std::expected<void, std::string> show_banner(shell::AppHandle& app, const std::string& title, const std::string& message,
                                             const std::string& meeting_name, const std::optional<CalendarEventLinkJson>& link,
                                             const std::shared_ptr<TrackingSlot>& slot, std::optional<MeetingPlatform> platform,
                                             StillWanted still_wanted = {});

// The banner for a detected meeting: "{platform} meeting detected", the name as message; offered
// again after a removal only while a window of the platform's meeting is on screen.
std::expected<void, std::string> show_meeting_notification(shell::AppHandle& app, MeetingPlatform platform, const std::string& meeting_name,
                                                           const std::shared_ptr<TrackingSlot>& slot);

}  // namespace notification
}  // namespace app_lib::meeting_detector
