#include "meeting_detector/notification.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "audio/recording/recording_extras.h"
#include "log/log.h"
#include "meeting_detector/detector.h"
#include "recording_session/recording_control.h"
#include "text/quoted.h"

namespace app_lib::meeting_detector {

std::optional<TrackedRecording> TrackingSlot::copy() {
  std::lock_guard lock(mutex);
  return tracked;
}
void TrackingSlot::clear() {
  std::lock_guard lock(mutex);
  tracked.reset();
}
void TrackingSlot::put(TrackedRecording recording) {
  std::lock_guard lock(mutex);
  tracked = std::move(recording);
}

BannerSeams BannerSeams::defaults() { return BannerSeams{.present = platform::desktop_banner::show_and_wait}; }

BannerSeams BannerSeams::of(shell::AppHandle& app) {
  if (auto registered = app.state().get<BannerSeams>()) return *registered;
  return defaults();
}

namespace notification {

std::expected<void, std::string> show_banner(shell::AppHandle& app, const std::string& title, const std::string& message,
                                             const std::string& meeting_name, const std::optional<CalendarEventLinkJson>& link,
                                             const std::shared_ptr<TrackingSlot>& slot, std::optional<MeetingPlatform> platform) {
  std::expected<BannerAnswer, std::string> answer;
  try {
    answer = BannerSeams::of(app).present(title, message);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Meeting notification task panicked: ") + e.what());
  }
  if (!answer) return std::unexpected("Failed to show macOS meeting notification: " + answer.error());
  if (*answer != BannerAnswer::Record) return {};

  const RecordingCalls& calls = recording_calls(app);
  std::optional<std::string> platform_text;
  if (platform) platform_text = std::string(audio::recording_commands::platform_text(*platform));
  auto started = calls.start_with_meeting_and_platform(app, meeting_name, platform_text);
  if (!started) {
    brisel_core::log::warn(kTarget, "Meeting detector: failed to start recording from notification: {}", started.error());
    return {};
  }
  if (link) audio::recording_extras::set_calendar_event(*link);
  if (platform && slot) {
    // Read once the start has succeeded: no other start can run while this recording does.
    slot->put(TrackedRecording{meeting_name, *platform, calls.start_count ? calls.start_count() : 0});
  }
  return {};
}

std::expected<void, std::string> show_meeting_notification(shell::AppHandle& app, MeetingPlatform platform, const std::string& meeting_name,
                                                           const std::shared_ptr<TrackingSlot>& slot) {
  brisel_core::log::info(kTarget, "Meeting detector (macOS): showing notification for {} meeting", display_name(platform));
  return show_banner(app, std::string(display_name(platform)) + " meeting detected", meeting_name, meeting_name, std::nullopt, slot,
                     platform);
}

}  // namespace notification
}  // namespace app_lib::meeting_detector
