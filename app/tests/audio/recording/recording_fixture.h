// A recording started and stopped through the real dispatcher, on a fake audio host, with a fake
// live worker whose ending the test controls, and a stop clock that moves only when the test runs
// out one of the stop's waits, so its minute-long bounds pass at once and only where a test means
// them to.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/recording/recording_preferences.h"
#include "audio/recording/recording_stop.h"
#include "audio/transcription/worker.h"
#include "record_flow/failure.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_audio_host.h"

namespace app_lib::audio::test {

namespace rc = recording_commands;
namespace worker = transcription::worker;
using namespace std::chrono_literals;

// A detector that never finds speech.
class Silent : public vad::SpeechDetector {
 public:
  std::expected<std::vector<vad::SpeechSegment>, std::string> process_audio(std::span<const float>) override { return {}; }
  std::expected<std::vector<vad::SpeechSegment>, std::string> flush() override { return {}; }
};

// How the fake worker ends once its input has closed.
enum class WorkerEnd { AtOnce, OnSkip, Never };

class RecordingFixture : public ::testing::Test {
 public:
  test_support::CommandHarness h;
  std::shared_ptr<test_support::FakeAudioHost> host = std::make_shared<test_support::FakeAudioHost>();
  std::atomic<WorkerEnd> worker_end{WorkerEnd::AtOnce};
  std::atomic<bool> worker_release{false};
  std::atomic<bool> feeding{false};
  std::thread feeder;
  std::shared_ptr<brisel_core::sync::ManualClock> stop_clock = std::make_shared<brisel_core::sync::ManualClock>();
  recording_stop::StopSeams stop;
  // Checkpoint writing: FFmpeg as located unless a test names a program.
  std::optional<std::filesystem::path> ffmpeg_program;
  // The recording's durations run on this clock (nanoseconds), moved by the test.
  std::atomic<std::int64_t> state_now{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  void advance(std::chrono::nanoseconds d) { state_now.fetch_add(d.count()); }
  bool manual_state_clock = false;

  void SetUp() override {
    using test_support::FakeAudioHost;
    host->add(FakeAudioHost::input("Desk Mic", "mic"));
    host->add(FakeAudioHost::output("Speakers", "out"));
    auto monitor = FakeAudioHost::input("Monitor of Speakers", "out.monitor");
    monitor.monitor_of = "out";
    host->add(monitor);
    host->default_input = "mic";
    host->default_output = "out";
    ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));

    rc::StartSeams seams;
    seams.validate_transcription_model_ready = [](shell::AppHandle&) -> std::expected<void, std::string> { return {}; };
    seams.start_transcription_task = [this](shell::AppHandle& app, recording_state::AudioReceiver receiver) {
      // As the worker's task start does.
      auto& live = worker::live_progress(app);
      live.queued.store(0);
      live.completed.store(0);
      live.drain_started.store(false);
      live.skip->store(false);
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      app.runtime().spawn_blocking([this, &live, receiver = std::move(receiver), done]() mutable {
        while (receiver.recv()) {
        }
        live.drain_started.store(true);
        // Held as the test says; the limit, far past any stop a test runs out, only ends a test
        // that never lets it go.
        (void)test_support::eventually(
            [this, &live] {
              const auto end = worker_end.load();
              return end == WorkerEnd::AtOnce || worker_release.load() || (end == WorkerEnd::OnSkip && live.skip->load());
            },
            std::chrono::minutes(2), 1ms);
        done->set_value();
      });
      return future;
    };
    seams.cloud_recording_mode = [](shell::AppHandle&) { return false; };
    seams.manager_seams = [this](shell::AppHandle& app) {
      recording_manager::ManagerSeams m;
      m.runtime = &app.runtime();
      m.host = host;
      m.detector_factory = [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
        return std::make_unique<Silent>();
      };
      m.saver_options = [this] {
        recording_saver::SaverOptions o;
        o.recordings_folder = [this] { return recordings(); };
        if (ffmpeg_program) o.checkpoints.ffmpeg = encode_ffmpeg::FfmpegRun::with_program(*ffmpeg_program);
        return o;
      };
      m.settle = 0ms;
      if (manual_state_clock) m.state_clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(state_now.load())); };
      return m;
    };
    // The check ends as soon as audio arrives; the room is for a loaded machine, where the
    // feeding thread can wait long for its turn.
    seams.access_check = {200, 10ms};
    seams.wake_silence = 5ms;
    ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(std::move(seams))));

    // The bounds that only guard against a hang are longer than any wait a test runs out, so
    // real work (a flush, an FFmpeg run, a configuration read) always ends in real time.
    stop = recording_stop::StopSeams::defaults();
    stop.clock = stop_clock;
    stop.limits.pipeline_end = std::chrono::hours(2);
    stop.limits.writer_end = std::chrono::hours(2);
    stop.limits.save = std::chrono::hours(2);
    stop.limits.config_read = std::chrono::hours(2);
    stop.transcript_config = [](shell::AppHandle&) -> std::expected<recording_stop::TranscriptConfig, std::string> {
      return recording_stop::TranscriptConfig{"localWhisper", "base"};
    };
    stop.model_config = [](shell::AppHandle&) -> std::expected<std::optional<recording_stop::ModelConfig>, std::string> { return std::nullopt; };
  }

  // Runs `call` (a stop) on a thread of its own. While it runs, each wait of the stop for which
  // `run_out(left)` holds, `left` being the time to its end, is run out at once: the stop's clock
  // moves to its end. Other waits end in real time, when what they wait for is there.
  template <typename F>
  auto stopping(F call, std::function<bool(std::chrono::steady_clock::duration)> run_out) -> decltype(call()) {
    auto done = std::async(std::launch::async, std::move(call));
    while (done.wait_for(1ms) != std::future_status::ready) {
      const auto now = stop_clock->now();
      if (auto due = stop_clock->next_deadline(); due && run_out(*due - now)) stop_clock->advance(*due - now);
    }
    return done.get();
  }

  // Registers the stop's seams as they stand; call once, before the first stop.
  void use_stop_seams() { ASSERT_TRUE(h.app().state().manage(std::make_shared<recording_stop::StopSeams>(stop))); }

  void set_auto_save(bool on) {
    auto prefs = recording_preferences::RecordingPreferences::defaults();
    prefs.auto_save = on;
    prefs.save_folder = recordings();
    ASSERT_TRUE(recording_preferences::save_recording_preferences(h.app(), prefs));
  }

  void TearDown() override {
    stop_feeding();
    worker_release.store(true);
    (void)rc::stop_recording(h.app(), "");
  }

  std::filesystem::path recordings() const { return h.root() / "recordings"; }

  // Starts with the microphone already delivering (the start checks that it does), and returns
  // once its first samples have reached the recording: its clock runs from them.
  void start() {
    if (!feeding.load()) start_feeding();
    auto started = h.call("start_recording", {{"meetingName", "Weekly Sync"}});
    if (!started) {
      // Ends the test here: the rest of it would wait for a recording that is not there.
      ADD_FAILURE() << "the recording did not start: " << started.error().dump();
      throw std::runtime_error("the recording did not start");
    }
    const bool samples_taken = test_support::eventually([&] {
      std::lock_guard lock(area().manager.mutex);
      const auto& manager = area().manager.manager;
      return manager && manager->recording_state()->get_stats().chunks_processed > 0;
    });
    if (!samples_taken) {
      ADD_FAILURE() << "the recording took no samples";
      throw std::runtime_error("the recording took no samples");
    }
  }

  // The microphone delivers 10 ms of a tone every 10 ms, as a real one would.
  void start_feeding() {
    feeding.store(true);
    feeder = std::thread([this] {
      std::vector<float> block(480);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.2f * std::sin(float(i) * 0.1f);
      while (feeding.load()) {
        host->deliver_floats("mic", block);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop_feeding() {
    feeding.store(false);
    if (feeder.joinable()) feeder.join();
  }

  // The payloads of one event, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : h.events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // The stop's own progress stages (the drain's detailed events left out).
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("recording-shutdown-progress")) {
      if (!p.contains("detailed")) out.push_back(p.at("stage").get<std::string>());
    }
    return out;
  }

  recording_manager::RecordingManager* running() {
    std::lock_guard lock(area().manager.mutex);
    return area().manager.manager.get();
  }
  rc::RecordingArea& area() { return rc::recording_area(h.app()); }
  worker::LiveProgress& live() { return worker::live_progress(h.app()); }
};

}  // namespace app_lib::audio::test
