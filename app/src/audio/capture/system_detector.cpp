#include "audio/capture/system_detector.h"

#include <optional>

#include "log/log.h"
#include "text/quoted.h"

namespace app_lib::audio::system_detector {

namespace ah = platform::audio_host;

namespace {
constexpr auto kTarget = "app_lib::audio::system_detector";

// What the default output is doing now.
struct Playback {
  std::optional<std::string> output;  // the default output's id; none without one
  bool running = false;               // a stream plays into it
};

Playback read_playback(ah::AudioHost& host) {
  Playback now;
  auto output = host.default_output_device();
  if (!output || !*output) return now;
  now.output = (*output)->id;
  auto streams = host.playback_streams();
  if (!streams) return now;
  for (const auto& stream : *streams) {
    if (!stream.corked && stream.device_id == *now.output) now.running = true;
  }
  return now;
}

}  // namespace

std::vector<std::string> list_system_audio_using_apps(ah::AudioHost& host) {
  std::vector<std::string> names;
  auto streams = host.playback_streams();
  if (!streams) return names;
  for (const auto& stream : *streams) {
    if (!stream.corked && stream.application_name) names.push_back(*stream.application_name);
  }
  return names;
}

DetectorSeams DetectorSeams::for_app(shell::AppHandle& app) {
  auto strand = app.runtime().make_strand();
  return DetectorSeams{
      ah::default_host(),
      [strand](shell::Task work) { strand->post(std::move(work)); },
      brisel_core::sync::system_clock(),
  };
}

// One watch, from a start to its stop. Everything but the host's change callback runs through
// `post`, one piece at a time.
struct SystemAudioDetector::Watch : std::enable_shared_from_this<Watch> {
  DetectorSeams seams;

  // The callback holder: reports are made under it, and a stop clears it under it.
  std::mutex callback_mutex;
  EventCallback callback;
  bool stopped = false;

  // The last accepted state; touched only from posted work.
  std::optional<std::string> watched_output;
  bool running = false;
  std::chrono::steady_clock::time_point last_change;
  bool deferred = false;

  std::unique_ptr<ah::Subscription> subscription;

  bool is_stopped() {
    std::lock_guard lock(callback_mutex);
    return stopped;
  }

  void report(const SystemAudioEvent& event) {
    std::lock_guard lock(callback_mutex);
    if (!stopped && callback) callback(event);
  }

  void begin() {
    last_change = seams.clock->now();
    // The host's changes come only while its server can be reached: a failed read of the default
    // output says that the listener could not be added (it is kept all the same, and starts
    // reporting once the server answers).
    if (auto reached = seams.host->default_output_device(); !reached) {
      brisel_core::log::error(kTarget, "adding_system_listener_failed: {}", reached.error());
    } else {
      brisel_core::log::info(kTarget, "adding_system_listener_success");
    }
    const auto now = read_playback(*seams.host);
    if (!now.output) {
      brisel_core::log::warn(kTarget, "no_default_output_device_found");
    } else {
      brisel_core::log::info(kTarget, "adding_device_listener_success");
      watched_output = now.output;
      running = now.running;  // noted, not reported
    }
    std::weak_ptr<Watch> weak = weak_from_this();
    subscription = seams.host->subscribe([weak](ah::Change change) {
      if (change == ah::Change::DeviceAdded) return;
      // On the host's thread: hand the look over and return at once.
      if (auto self = weak.lock()) self->seams.post([weak] {
        if (auto watch = weak.lock()) watch->look();
      });
    });
  }

  // Compares what plays now with the last accepted state, within the debounce.
  void look() {
    if (is_stopped()) return;
    const auto now = read_playback(*seams.host);
    const bool output_changed = now.output != watched_output;
    if (output_changed) watched_output = now.output;
    if (now.running == running) return;

    const auto at = seams.clock->now();
    if (at - last_change < kDebounce) {
      defer(last_change + kDebounce - at);
      return;
    }
    running = now.running;
    last_change = at;
    if (running) {
      auto apps = list_system_audio_using_apps(*seams.host);
      brisel_core::log::info(kTarget, "{}: {}", output_changed ? "detect_system_listener" : "detect_system_audio_listener", brisel_core::text::debug_list(apps));
      report({SystemAudioEvent::Kind::SystemAudioStarted, std::move(apps)});
    } else if (!output_changed) {
      // A switch to a silent output is only noted: nothing stopped playing.
      report({SystemAudioEvent::Kind::SystemAudioStopped, {}});
    }
  }

  // A change inside the debounce is looked at again when the debounce has passed.
  void defer(std::chrono::steady_clock::duration delay) {
    if (deferred) return;
    deferred = true;
    std::weak_ptr<Watch> weak = weak_from_this();
    // The timer's task must not wait: the look itself goes back onto `post`.
    seams.clock->after(delay, [weak, post = seams.post] {
      post([weak] {
        if (auto watch = weak.lock()) {
          watch->deferred = false;
          watch->look();
        }
      });
    });
  }
};

SystemAudioDetector::SystemAudioDetector(DetectorSeams seams) : seams_(std::move(seams)) {}

SystemAudioDetector::~SystemAudioDetector() { stop(); }

void SystemAudioDetector::start(EventCallback callback) {
  std::lock_guard lock(mutex_);
  if (watch_) return;
  auto watch = std::make_shared<Watch>();
  watch->seams = seams_;
  watch->callback = std::move(callback);
  watch->begin();
  watch_ = std::move(watch);
}

void SystemAudioDetector::stop() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    watch = std::move(watch_);
  }
  if (!watch) return;
  {
    std::lock_guard lock(watch->callback_mutex);
    watch->stopped = true;
    watch->callback = nullptr;
  }
  // Ends the change events; the host waits for a callback in flight.
  watch->subscription.reset();
}

bool SystemAudioDetector::is_running() const {
  std::lock_guard lock(mutex_);
  return watch_ != nullptr;
}

}  // namespace app_lib::audio::system_detector
