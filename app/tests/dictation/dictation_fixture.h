// A dictation on fakes: a microphone the test feeds, a scripted detector, a scripted engine and a
// manual clock, registered as the session's seams on a command harness.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "audio/fakes.h"
#include "dictation/commands.h"
#include "dictation/session.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_audio_host.h"
#include "sync/clock.h"

namespace app_lib::test_support {

using audio::test::DetectorLog;
using audio::test::ScriptedDetector;
using audio::test::speech;

// A fake host whose default-input lookup can be held, so a test can act while a start is under way.
class GatedHost : public FakeAudioHost {
 public:
  std::expected<std::optional<ah::DeviceInfo>, std::string> default_input_device() override {
    {
      std::unique_lock lock(gate_mutex);
      if (gated) {
        waiting = true;
        gate_changed.notify_all();
        gate_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !gated; });
      }
    }
    return FakeAudioHost::default_input_device();
  }
  void hold() {
    std::lock_guard lock(gate_mutex);
    gated = true;
  }
  bool await_waiting() {
    std::unique_lock lock(gate_mutex);
    return gate_changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; });
  }
  void open() {
    std::lock_guard lock(gate_mutex);
    gated = false;
    gate_changed.notify_all();
  }

 private:
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gated = false;
  bool waiting = false;
};

// Answers each transcription from its script ("w<n>" past its end), records the prompt, and can
// fail one call or hold one open until released.
struct ScriptedEngine {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  int failing_call = -1;
  std::string failure = "engine failed";
  int hold_call = -1;
  bool holding = false;
  bool released = false;
  std::vector<std::optional<std::string>> prompts;
  // Runs at each call, outside the lock (a test moves its clock there: recognition takes time).
  std::function<void()> on_call;

  std::expected<std::string, std::string> answer(const std::optional<std::string>& prompt) {
    if (on_call) on_call();
    std::unique_lock lock(mutex);
    const int call = static_cast<int>(prompts.size());
    prompts.push_back(prompt);
    if (call == hold_call) {
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    if (call == failing_call) return std::unexpected(failure);
    return call < int(texts.size()) ? texts[call] : "w" + std::to_string(call);
  }
  bool await_holding() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return prompts.size();
  }
};

class DictationRig {
 public:
  static constexpr std::size_t kChunk = 4800;  // 100 ms at 48 kHz

  DictationRig() {
    host->add(FakeAudioHost::input("Desk Mic", "mic"));
    host->default_input = "mic";
    EXPECT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  }

  // Registers the seams; call once the script is set.
  void install() {
    dictation::session::SessionSeams seams;
    seams.host = host;
    seams.clock = clock;
    seams.max_duration = max_duration;
    auto log = detector_log;
    seams.make_detector = [this, log](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<audio::vad::SpeechDetector>, std::string> {
      if (detector_error) return std::unexpected(*detector_error);
      return std::make_unique<ScriptedDetector>(log, plan, at_flush);
    };
    seams.validate_transcription_model_ready = [this](shell::AppHandle&) { return model_check; };
    seams.transcribe = [e = engine](shell::AppHandle&, std::vector<float>, const std::optional<std::string>& prompt) {
      return e->answer(prompt);
    };
    ASSERT_TRUE(h.app().state().manage(std::make_shared<dictation::session::SessionSeams>(std::move(seams))));
  }

  // 100 ms of audio at `level`, once that much time has passed; returns once the session holds it
  // (each such chunk sends a level event).
  void feed(float level = 0.1f) {
    clock->advance(std::chrono::milliseconds(100));
    const auto before = count("dictation-audio-level");
    std::vector<float> samples(kChunk, level);
    ASSERT_EQ(host->deliver_floats("mic", samples), 1);
    ASSERT_TRUE(wait_count("dictation-audio-level", before + 1));
  }
  // Moves time to the next pass and returns once the processor waits again.
  void run_pass_at(std::chrono::milliseconds since_start) {
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(since_start - elapsed());
    ASSERT_TRUE(clock->await_waiters(1));
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0); }

  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : h.events()) n += e.name == name;
    return n;
  }
  bool wait_count(std::string_view name, std::size_t n) const {
    return app_lib::test_support::eventually([&] { return count(name) >= n; });
  }
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : h.events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  CommandHarness h;
  std::shared_ptr<GatedHost> host = std::make_shared<GatedHost>();
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  brisel_core::sync::SteadyTime t0 = clock->now();
  std::shared_ptr<DetectorLog> detector_log = std::make_shared<DetectorLog>();
  std::deque<ScriptedDetector::Planned> plan;
  std::vector<audio::vad::SpeechSegment> at_flush;
  std::optional<std::string> detector_error;
  std::expected<void, std::string> model_check{};
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::chrono::milliseconds max_duration{15 * 60 * 1000};
};

class DictationFixture : public ::testing::Test, public DictationRig {};

}  // namespace app_lib::test_support
