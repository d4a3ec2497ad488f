/*
 * Polls the on-screen windows on a timer that is set anew after each check: while a recording runs
 * it watches for the end of the tracked meeting, otherwise it looks for a meeting to offer. The
 * tracking slot joins the two halves: a banner fills it once its recording has started, and
 * stop_check reads from it which platform and which recording to follow. Stopping is a request
 * followed by a wait, so a check in progress finishes first.
 */
#include "meeting_detector/detector.h"

#include <atomic>
#include <ctime>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "recording_session/recording_control.h"
#include "shell/desktop.h"
#include "sync/clock.h"
#include "text/quoted.h"

namespace app_lib::meeting_detector {
namespace {

// Detection cycles in a row without any meeting window after which the same meeting counts as new.
constexpr unsigned kForgetAfterMisses = 2;

using brisel_core::text::debug_quoted;

std::string_view debug_name(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::Zoom:
      return "Zoom";
    case MeetingPlatform::GoogleMeet:
      return "GoogleMeet";
    case MeetingPlatform::MicrosoftTeams:
      return "MicrosoftTeams";
  }
  return "Zoom";
}

std::string debug_optional(const std::optional<std::string>& text) { return text ? "Some(" + debug_quoted(*text) + ")" : "None"; }

std::shared_ptr<brisel_core::sync::Clock> clock_of(shell::AppHandle& app) {
  if (auto clock = app.state().get<brisel_core::sync::Clock>()) return clock;
  return brisel_core::sync::system_clock();
}

// "recording-2026-05-04T09-30-00.wav" in the application data folder, local time.
std::string save_name(brisel_core::sync::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The stamp takes 19 characters and a terminating null, so 32 bytes are enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  return std::string("recording-") + stamp + ".wav";
}

}  // namespace

WindowSource WindowSource::of(shell::AppHandle& app) {
  if (auto registered = app.state().get<WindowSource>()) return *registered;
  return WindowSource{.enumerate_windows = [desktop = app.desktop()] { return desktop->list_windows(); }};
}

namespace detector {

// One run of the monitor loop: a chain of timer steps 5 s apart, none of which holds a thread
// while it waits. Its state starts afresh with each run; the tracking slot is the detector's.
class MonitorLoop : public std::enable_shared_from_this<MonitorLoop> {
 public:
  MonitorLoop(shell::AppHandle& app, std::shared_ptr<TrackingSlot> slot)
      : link_(app.link()), slot_(std::move(slot)), clock_(clock_of(app)), windows_(WindowSource::of(app)), ended_(ended_promise_.get_future().share()) {}

  // Kept apart from the constructor because schedule calls shared_from_this, which throws until a
  // shared_ptr owns the object.
  void begin() { schedule(); }

  // Ends the loop at its next wait: at once when it waits now, else after the running cycle.
  void request_stop() {
    std::shared_ptr<brisel_core::sync::Timer> timer;
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
      timer = timer_;
    }
    // A successful cancel means the waiting step will not run, so the loop has to be ended here.
    // Otherwise the step is already under way, and the schedule call after its cycle sees the flag
    // and ends the loop.
    if (timer && timer->cancel()) end();
  }

  const std::shared_future<void>& ended() const { return ended_; }

 private:
  void schedule() {
    // The flag is read and the new timer stored under one lock: either this call sees the stop, or
    // request_stop finds the timer. With a gap between them a stop could miss the timer and wait
    // out another interval.
    std::unique_lock lock(mutex_);
    if (stop_requested_) {
      lock.unlock();
      return end();
    }
    // Each check reaches the application through its link: a check that falls due once the
    // application has ended is let go, and the loop ends with it.
    timer_ = clock_->after(kCheckInterval, [self = shared_from_this()] {
      // Without a cycle nothing would call schedule again, so ended() must be fulfilled here or a
      // waiting stop would never return.
      if (!self->link_.spawn_blocking([self](shell::AppHandle& app) { self->cycle(app); })) self->end();
    });
  }

  void end() {
    // More than one path can arrive here, and setting the promise a second time would throw.
    if (ended_once_.exchange(true)) return;
    brisel_core::log::info(kTarget, "Meeting detector received stop signal");
    ended_promise_.set_value();
  }

  void cycle(shell::AppHandle& app) {
    try {
      const RecordingCalls& calls = recording_calls(app);
      if (calls.is_recording(app)) {
        stop_check(app, calls);
      } else {
        slot_->clear();
        stop_misses_ = 0;
        detect();
      }
    } catch (const std::exception& e) {
      brisel_core::log::warn(kTarget, "Meeting detector: check failed: {}", e.what());
    }
    // Outside the try, so a check that threw is still followed by another. The 5 s count from the
    // end of a cycle, however long it took.
    schedule();
  }

  void stop_check(shell::AppHandle& app, const RecordingCalls& calls) {
    const auto tracked = slot_->copy();
    // Nothing is tracked, for instance, when the recording was not started from a banner; such a
    // recording is not stopped here.
    if (!tracked) return;
    // The tracked recording has ended and another runs (started within one check of the stop):
    // that one is not the banner's and must never be stopped here.
    if (calls.start_count && calls.start_count(app) != tracked->start_count) {
      // For example, the banner's recording was noted with count 4 and the running one reports 5:
      // tracking is dropped and the new recording goes on.
      slot_->clear();
      stop_misses_ = 0;
      return;
    }
    const auto windows = windows_.enumerate_windows();
    for (const auto& window : windows) {
      // Only the platform is compared, not the meeting's name, so a changed title that still
      // matches the platform keeps the recording going.
      if (signatures::match_window(window) == tracked->platform) {
        stop_misses_ = 0;
        return;
      }
    }
    // Only misses in a row count, since a match resets them. With a limit of 3 and checks 5 s
    // apart, the stop comes about 10 s after the first miss.
    ++stop_misses_;
    // Windows whose owner fits although none matched in full: the log can then tell a closed
    // application from a title that no longer matches.
    std::string same_owner = "[";
    for (const auto& window : windows) {
      if (!signatures::owner_matches(window, tracked->platform)) continue;
      if (same_owner.size() > 1) same_owner += ", ";
      same_owner += "(" + debug_optional(window.owner_name) + ", " + debug_optional(window.window_title) + ")";
    }
    same_owner += "]";
    brisel_core::log::debug(kTarget, "Meeting detector: stop-check miss {}/{} for {} {} - same-owner windows: {}", stop_misses_, kStopMissLimit,
                            display_name(tracked->platform), debug_quoted(tracked->meeting_name), same_owner);
    if (stop_misses_ < kStopMissLimit) return;
    brisel_core::log::info(kTarget, "Meeting detector: {} meeting window closed - auto-stopping recording", display_name(tracked->platform));
    stop_misses_ = 0;
    // Emptied before the stop is tried, so a failed stop is not tried again.
    slot_->clear();
    stop_active_recording(app, calls);
  }

  void stop_active_recording(shell::AppHandle& app, const RecordingCalls& calls) {
    auto dir = app.app_data_dir();
    if (!dir) {
      brisel_core::log::warn(kTarget, "Meeting detector: failed to resolve app data dir for auto-stop: {}", dir.error());
      return;
    }
    // The file name carries the time of the stop, not of the recording's start.
    auto stopped = calls.stop(app, (*dir / save_name(clock_->wall_now())).string());
    if (!stopped) {
      brisel_core::log::warn(kTarget, "Meeting detector: failed to auto-stop recording: {}", stopped.error());
      return;
    }
    brisel_core::log::info(kTarget, "Meeting detector: recording auto-stopped successfully");
    app.emit("recording-stop-complete", true);
  }

  void detect() {
    const auto windows = windows_.enumerate_windows();
    warn_once_without_titles(windows);
    for (const auto& window : windows) {
      const auto platform = signatures::match_window(window);
      if (!platform) continue;
      detect_misses_ = 0;
      std::string name = signatures::extract_meeting_name(window, *platform);
      brisel_core::log::debug(kTarget, "Meeting detector: match this cycle - identity=({}, {}), last_notified={}", debug_name(*platform),
                              debug_quoted(name), last_notified_text());
      // The name is not compared, so a second meeting on the same platform gets no banner until
      // the first has been forgotten. A match on another platform is offered and replaces it.
      if (last_notified_ && last_notified_->first == *platform) return;
      // Noted before the banner is tried, so a banner that fails is not repeated at every check.
      last_notified_ = std::make_pair(*platform, name);
      brisel_core::log::info(kTarget, "Meeting detector: detected {} meeting", display_name(*platform));
      // The banner waits for the user's answer; shown within the cycle, it would hold up later
      // checks and any stop. The task holds the slot, not the loop, so a late answer does not
      // depend on this run.
      link_.spawn_blocking([platform = *platform, name = std::move(name), slot = slot_](shell::AppHandle& app) {
        auto shown = notification::show_meeting_notification(app, platform, name, slot);
        if (!shown) brisel_core::log::warn(kTarget, "Meeting detector: failed to show notification: {}", shown.error());
      });
      return;
    }
    // One check without a meeting changes nothing; the second in a row forgets it. Cycles during a
    // recording do not count, so a meeting still open when its recording ends is not offered
    // again.
    if (++detect_misses_ >= kForgetAfterMisses) last_notified_.reset();
  }

  void warn_once_without_titles(const std::vector<RawWindowInfo>& windows) {
    // An empty list says nothing about titles, so the question stays open for the next check.
    if (titles_warned_ || windows.empty()) return;
    for (const auto& window : windows) {
      if (window.window_title) return;
    }
    brisel_core::log::warn(kTarget,
                           "Meeting detector: window titles are unavailable (likely missing Screen Recording permission) - meeting "
                           "detection is disabled this session for all platforms (Zoom/Teams/Google Meet all require a title match to "
                           "tell \"in a call\" apart from \"app is open\")");
    titles_warned_ = true;
  }

  std::string last_notified_text() const {
    if (!last_notified_) return "None";
    return "Some((" + std::string(debug_name(last_notified_->first)) + ", " + debug_quoted(last_notified_->second) + "))";
  }

  const shell::AppLink link_;
  std::shared_ptr<TrackingSlot> slot_;
  std::shared_ptr<brisel_core::sync::Clock> clock_;
  WindowSource windows_;

  // The loop state; only one cycle runs at a time, so only the cycle touches it.
  std::optional<std::pair<MeetingPlatform, std::string>> last_notified_;
  unsigned detect_misses_ = 0;
  unsigned stop_misses_ = 0;
  bool titles_warned_ = false;

  // Guards stop_requested_ and timer_, which request_stop reaches from outside the cycle.
  std::mutex mutex_;
  bool stop_requested_ = false;
  std::shared_ptr<brisel_core::sync::Timer> timer_;
  std::atomic<bool> ended_once_{false};
  // Must stay declared before ended_, whose initializer takes its future from this promise.
  std::promise<void> ended_promise_;
  std::shared_future<void> ended_;
};

MeetingDetector::MeetingDetector() : tracked_(std::make_shared<TrackingSlot>()) {}

MeetingDetector::~MeetingDetector() = default;

void MeetingDetector::start(shell::AppHandle& app) {
  if (task_) {
    brisel_core::log::debug(kTarget, "Meeting detector already running");
    return;
  }
  task_ = std::make_shared<MonitorLoop>(app, tracked_);
  task_->begin();
  brisel_core::log::info(kTarget, "✅ Meeting detector started");
}

void MeetingDetector::stop() {
  if (!task_) return;
  auto loop = std::exchange(task_, nullptr);
  loop->request_stop();
  // Calling stop from within a cycle would wait here for itself. A recording still running
  // afterwards is no longer tracked, even if the detector starts again.
  loop->ended().wait();
  tracked_->clear();
  brisel_core::log::info(kTarget, "Meeting detector stopped");
}

}  // namespace detector

void start(shell::AppHandle& app) {
  auto detector = app.state().get<detector::MeetingDetector>();
  if (!detector) return;
  std::lock_guard lock(detector->lock);
  detector->start(app);
}

void stop(shell::AppHandle& app) {
  auto detector = app.state().get<detector::MeetingDetector>();
  if (!detector) return;
  // Held through the wait, so a start arriving meanwhile cannot run a second loop on the same
  // slot.
  std::lock_guard lock(detector->lock);
  detector->stop();
}

}  // namespace app_lib::meeting_detector
