#include "meeting_detector/notification.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "audio/recording/recording_extras.h"
#include "log/log.h"
#include "meeting_detector/detector.h"
#include "recording_session/recording_control.h"
#include "settings/privacy/erasure_run.h"
#include "shell/notification_plugin.h"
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

namespace {

namespace erasure = brisel_core::settings::privacy::erasure;

// Says on the desktop why Record did not start a recording (the banner itself is gone by now), and
// in the window, which may be showing the removal's progress.
void tell(shell::AppHandle& app, const std::string& title, const std::string& body) {
  try {
    app.emit("recording-start-refused", nlohmann::json{{"title", title}, {"body", body}});
  } catch (const std::exception& e) {
    brisel_core::log::warn(kTarget, "Meeting detector: the pages were not told the recording did not start: {}", e.what());
  }
  auto plugin = app.state().get<shell::NotificationPlugin>();
  if (!plugin) {
    brisel_core::log::warn(kTarget, "Meeting detector: no notification service to say why the recording did not start");
    return;
  }
  shell::PluginNotification said;
  said.title = title;
  said.body = body;
  if (auto shown = plugin->show(said); !shown) brisel_core::log::warn(kTarget, "Meeting detector: the refusal was not shown: {}", shown.error());
}

// What a banner offers to record, kept to offer it again.
struct Offer {
  std::string title, message, meeting_name;
  std::optional<CalendarEventLinkJson> link;
  std::shared_ptr<TrackingSlot> slot;
  std::optional<MeetingPlatform> platform;
  StillWanted still_wanted;
};

// The banner offered again says why it is back.
constexpr std::string_view kAgain = "\nThe erasure or deletion has ended, so Record starts the recording now.";

// The banners waiting to be offered again, by title and meeting: the same banner refused twice
// (its meeting detected again, Record pressed again) comes back once.
struct Waiting {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> offers;
};
// The application's own; kept by the wait for a removal's answer, which may outlast it.
std::shared_ptr<Waiting> waiting(shell::AppHandle& app) { return app.state().get_or_make<Waiting>(); }

std::expected<void, std::string> offer(shell::AppHandle& app, std::shared_ptr<const Offer> o, bool again) {
  std::expected<BannerAnswer, std::string> answer;
  try {
    answer = BannerSeams::of(app).present(o->title, again ? o->message + std::string(kAgain) : o->message);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Meeting notification task panicked: ") + e.what());
  }
  if (!answer) return std::unexpected("Failed to show macOS meeting notification: " + answer.error());
  if (*answer != BannerAnswer::Record) return {};

  const RecordingCalls& calls = recording_calls(app);
  std::optional<std::string> platform_text;
  if (o->platform) platform_text = std::string(audio::recording_commands::platform_text(*o->platform));
  auto started = calls.start_with_meeting_and_platform(app, o->meeting_name, platform_text);
  if (!started) {
    brisel_core::log::warn(kTarget, "Meeting detector: failed to start recording from notification: {}", started.error());
    if (started.error().find(erasure::kWaitForErasure) == std::string::npos) {
      tell(app, "The recording did not start", started.error());
      return {};
    }
    // Refused only for as long as the removal runs: once it has answered, the same banner asks
    // again, and a recording starts only from the user's Record there, as from any banner.
    tell(app, "Not recording yet", std::string(erasure::kWaitForErasure) + " Brisel offers to record again once it has.");
    const std::pair<std::string, std::string> key{o->title, o->meeting_name};
    auto offers = waiting(app);
    {
      std::lock_guard lock(offers->mutex);
      if (!offers->offers.insert(key).second) return {};
    }
    erasure::RUNNING.when_free([link = app.link(), o = std::move(o), key, offers] {
      {
        std::lock_guard lock(offers->mutex);
        offers->offers.erase(key);
      }
      (void)link.spawn_blocking([o](shell::AppHandle& app) {
        // A recording started meanwhile by other means, or a meeting over by now, needs no offer.
        if (recording_calls(app).is_recording(app) || (o->still_wanted && !o->still_wanted(app))) {
          brisel_core::log::info(kTarget, "Meeting detector: the removal has answered; the meeting needs no offer to record any more");
          return;
        }
        brisel_core::log::info(kTarget, "Meeting detector: the removal has answered; offering to record again");
        if (auto shown = offer(app, o, true); !shown) {
          // The user was told the offer would come: where it cannot, the window says so.
          brisel_core::log::warn(kTarget, "Meeting detector: failed to show notification: {}", shown.error());
          tell(app, "Not recording",
               "The erasure or deletion has ended, but Brisel could not offer again to record \"" + o->meeting_name + "\" (" + shown.error() +
                   "). Start the recording from Brisel's window.");
        }
      });
    });
    return {};
  }
  if (o->link) audio::recording_extras::set_calendar_event(app, *o->link);
  if (o->platform && o->slot) {
    // Read once the start has succeeded: no other start can run while this recording does.
    o->slot->put(TrackedRecording{o->meeting_name, *o->platform, calls.start_count ? calls.start_count(app) : 0});
  }
  return {};
}

}  // namespace

std::expected<void, std::string> show_banner(shell::AppHandle& app, const std::string& title, const std::string& message,
                                             const std::string& meeting_name, const std::optional<CalendarEventLinkJson>& link,
                                             const std::shared_ptr<TrackingSlot>& slot, std::optional<MeetingPlatform> platform,
                                             StillWanted still_wanted) {
  return offer(app, std::make_shared<const Offer>(Offer{title, message, meeting_name, link, slot, platform, std::move(still_wanted)}), false);
}

std::expected<void, std::string> show_meeting_notification(shell::AppHandle& app, MeetingPlatform platform, const std::string& meeting_name,
                                                           const std::shared_ptr<TrackingSlot>& slot) {
  brisel_core::log::info(kTarget, "Meeting detector (macOS): showing notification for {} meeting", display_name(platform));
  // Offered again after a removal only while the meeting's window is still on screen.
  auto window_open = [platform](shell::AppHandle& app) {
    for (const auto& window : WindowSource::of(app).enumerate_windows()) {
      if (signatures::match_window(window) == platform) return true;
    }
    return false;
  };
  return show_banner(app, std::string(display_name(platform)) + " meeting detected", meeting_name, meeting_name, std::nullopt, slot,
                     platform, window_open);
}

}  // namespace notification
}  // namespace app_lib::meeting_detector
