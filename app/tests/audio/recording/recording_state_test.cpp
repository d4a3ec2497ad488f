// The recording state: its refusals, the audio-error rules and the durations on a test clock.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/recording/recording_state.h"
#include "support/log_capture.h"

namespace app_lib::audio::recording_state {
namespace {

using namespace std::chrono_literals;

struct TestClock {
  std::shared_ptr<RecordingState::Clock::time_point> now = std::make_shared<RecordingState::Clock::time_point>();
  void advance(std::chrono::milliseconds d) { *now += d; }
  std::function<RecordingState::Clock::time_point()> fn() const {
    return [now = now] { return *now; };
  }
};

AudioChunk chunk(std::size_t n = 480) { return {std::vector<float>(n, 0.1f), 48000, 0.0, 0, DeviceType::Microphone}; }

// A recording state on a test clock, started, feeding a channel the test reads.
struct StartedState {
  TestClock clock;
  std::shared_ptr<RecordingState> state = RecordingState::create(clock.fn());
  AudioReceiver rx = make();

 private:
  AudioReceiver make() {
    auto [tx, receiver] = shell::unbounded_channel<AudioChunk>();
    state->set_audio_sender(tx);
    state->start_recording();
    return std::move(receiver);
  }
};

TEST(RecordingState, ChunksNeedASenderAndAreDroppedWhilePaused) {
  auto state = RecordingState::create();
  EXPECT_EQ(state->send_audio_chunk(chunk()).error(), ChunkSendError(ChunkSendFailure::NotReady, "Audio pipeline not ready - no sender available"));

  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  state->set_audio_sender(tx);
  state->start_recording();
  ASSERT_TRUE(state->send_audio_chunk(chunk()));
  ASSERT_TRUE(state->pause_recording());
  EXPECT_TRUE(state->send_audio_chunk(chunk()));  // dropped, yet a success
  ASSERT_TRUE(state->resume_recording());
  ASSERT_TRUE(state->send_audio_chunk(chunk()));
  auto system = chunk(960);
  system.device_type = DeviceType::System;
  ASSERT_TRUE(state->send_audio_chunk(system));
  EXPECT_EQ(state->get_stats().chunks_processed, 3u);
  EXPECT_EQ(state->get_stats().microphone_samples, 2 * 480u) << "the paused chunk is not counted";
  EXPECT_EQ(state->get_stats().system_samples, 960u);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(rx.try_recv()->chunk_id, kHandOnChunkId) << "the pause tells the pipeline to hand on what it holds";
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());

  { auto gone = std::move(rx); }
  EXPECT_EQ(state->send_audio_chunk(chunk()).error(), ChunkSendError(ChunkSendFailure::Failed, "Failed to send audio chunk"));
  EXPECT_EQ(state->get_stats().chunks_processed, 3u);
  EXPECT_EQ(state->get_stats().microphone_samples, 2 * 480u) << "a chunk that was not sent is not counted";

  state->stop_recording();
  EXPECT_EQ(state->send_audio_chunk(chunk()).error(), ChunkSendError(ChunkSendFailure::NotReady, "Audio pipeline not ready - no sender available"));
}

TEST(RecordingState, PauseAndResumeRefusals) {
  auto state = RecordingState::create();
  EXPECT_EQ(state->pause_recording().error(), "Cannot pause when not recording");
  EXPECT_EQ(state->resume_recording().error(), "Cannot resume when not recording");
  state->start_recording();
  EXPECT_EQ(state->resume_recording().error(), "Recording is not paused");
  ASSERT_TRUE(state->pause_recording());
  EXPECT_EQ(state->pause_recording().error(), "Recording is already paused");
  state->stop_recording();
  EXPECT_FALSE(state->is_paused());
  EXPECT_EQ(state->pause_recording().error(), "Cannot pause when not recording");
}

TEST(RecordingState, ErrorRules) {
  test_support::LogCapture log;
  auto state = RecordingState::create();
  std::vector<AudioError> seen;
  state->set_error_callback([&](AudioError kind) { seen.push_back(kind); });
  state->start_recording();
  for (int i = 0; i < 9; ++i) state->report_error(AudioError::StreamFailed);
  EXPECT_TRUE(state->is_recording());
  state->report_error(AudioError::BufferOverflow);  // the 10th recoverable one
  EXPECT_FALSE(state->is_recording());
  EXPECT_EQ(log.count("Too many recoverable errors (10), stopping recording"), 1u);
  for (int i = 0; i < 5; ++i) state->report_error(AudioError::DeviceDisconnected);
  EXPECT_EQ(seen.size(), 15u);  // every error reaches the callback, after any stop
  EXPECT_EQ(log.count_starting("Too many total audio errors"), 1u);
  EXPECT_EQ(log.count("Too many total audio errors (15), stopping recording"), 1u);
  EXPECT_FALSE(state->has_fatal_error());

  state->start_recording();  // counters and the last error start again
  EXPECT_EQ(state->error_count(), 0u);
  EXPECT_FALSE(state->last_error());
  state->report_error(AudioError::PermissionDenied);
  EXPECT_FALSE(state->is_recording());
  EXPECT_TRUE(state->has_fatal_error());
  EXPECT_EQ(log.count("Non-recoverable audio error: PermissionDenied"), 1u);
  state->report_error(AudioError::ProcessingFailed);
  EXPECT_FALSE(state->has_fatal_error());  // only the last error counts
}

TEST(RecordingState, DurationsAcrossPausesOnATestClock) {
  TestClock clock;
  auto state = RecordingState::create(clock.fn());
  EXPECT_FALSE(state->get_recording_duration());
  EXPECT_FALSE(state->get_active_recording_duration());
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  state->set_audio_sender(tx);
  state->start_recording();
  ASSERT_TRUE(state->send_audio_chunk(chunk()));  // the first samples, at once
  clock.advance(10s);
  ASSERT_TRUE(state->pause_recording());
  clock.advance(4s);
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 14.0);
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 10.0);
  EXPECT_DOUBLE_EQ(*state->get_current_pause_duration(), 4.0);
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 0.0);
  ASSERT_TRUE(state->resume_recording());
  clock.advance(1500ms);
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 4.0);
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 11.5);
  EXPECT_FALSE(state->get_current_pause_duration());

  ASSERT_TRUE(state->pause_recording());
  clock.advance(2s);
  state->stop_recording();  // the open pause is not counted
  EXPECT_FALSE(state->get_current_pause_duration());
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 4.0);
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 17.5);

  state->cleanup();
  EXPECT_FALSE(state->get_recording_duration());
  EXPECT_FALSE(state->get_active_recording_duration());
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 0.0);
  EXPECT_EQ(state->get_stats().chunks_processed, 0u);
}

// The clock runs from the recording's first samples, not from the start request: whatever the
// start does before the streams deliver (the pipeline, the saver, the devices) is not on it, so
// the audio and the clock agree. Devices that never deliver still get a clock, after the wait.
TEST(RecordingState, TheClockStartsAtTheFirstSamples) {
  struct Case {
    const char* what;
    std::chrono::milliseconds first_after;  // when the first chunk arrives; negative: none
    bool paused_before;                     // a pause of 200 ms before it
    double active_1s_later;                 // the active time 1 s after that
  };
  const Case cases[] = {
      {"samples after 0.8 s of start-up", 800ms, false, 1.01},
      {"a pause before the first samples is off the clock", 800ms, true, 1.01},
      {"samples after the wait", 2500ms, false, 2.5 - 2.0 + 1.0},
      {"no samples at all", -1ms, false, 2.5 - 2.0 + 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartedState started;
    auto& [clock, state, rx] = started;
    EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 0.0) << "started, its clock waits";
    if (c.paused_before) {
      clock.advance(100ms);
      ASSERT_TRUE(state->pause_recording());
      clock.advance(200ms);
      ASSERT_TRUE(state->resume_recording());
      clock.advance(c.first_after - 300ms);
    } else {
      clock.advance(c.first_after < 0ms ? 2500ms : c.first_after);
    }
    if (c.first_after >= 0ms) { ASSERT_TRUE(state->send_audio_chunk(chunk(480))); }  // 10 ms of samples, just arrived
    clock.advance(1s);
    EXPECT_NEAR(*state->get_active_recording_duration(), c.active_1s_later, 1e-9);
    EXPECT_NEAR(*state->get_recording_duration(), c.active_1s_later, 1e-9);
  }
}

// A source's stream away and back: the active time from the moment it went away to its first
// samples after the reopening (a pause inside it left out) rides on those samples as silence,
// once and whole, however long; a stop while the stream is still away keeps the outage up to the
// stop.
TEST(RecordingState, AnOutageOfASourceIsOwedUpToItsFirstSamplesAfterIt) {
  struct Case {
    const char* what;
    std::chrono::milliseconds away;         // from the interruption to the reopening
    std::chrono::milliseconds first_after;  // from the reopening to the first samples; negative: the stop comes first
    bool pause_inside;                      // one second of it paused
    double owed;                            // seconds of silence
  };
  const Case cases[] = {
      {"a server back at once", 3s, 0ms, false, 3.0 - 0.01},
      {"a server that delivers 1.3 s after the reopening", 3s, 1300ms, false, 4.3 - 0.01},
      {"a pause inside the outage", 4s, 0ms, true, 3.0 - 0.01},
      {"an outage of hours, kept whole", 3h, 0ms, false, 3 * 3600.0 - 0.01},
      {"still away at the stop", 132s, -1ms, false, 132.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartedState started;
    auto& [clock, state, rx] = started;
    ASSERT_TRUE(state->send_audio_chunk(chunk()));
    clock.advance(2s);
    state->note_source_interrupted(DeviceType::Microphone);
    // The stream's last samples, handed on after it went away, do not end the outage.
    ASSERT_TRUE(state->send_audio_chunk(chunk()));
    clock.advance(c.pause_inside ? c.away - 2s : c.away);
    if (c.pause_inside) {
      ASSERT_TRUE(state->pause_recording());
      clock.advance(1s);
      ASSERT_TRUE(state->resume_recording());
      clock.advance(1s);
    }
    state->note_source_interrupted(DeviceType::Microphone);  // the outage's first moment counts
    if (c.first_after < 0ms) {
      state->stop_recording();
    } else {
      state->note_source_resumed(DeviceType::Microphone);
      state->note_source_resumed(DeviceType::System);  // never away: nothing owed
      clock.advance(c.first_after);
      ASSERT_TRUE(state->send_audio_chunk(chunk()));  // 10 ms of samples, just arrived
      ASSERT_TRUE(state->send_audio_chunk(chunk()));
    }
    // The chunks, without the pause's word to the pipeline.
    const auto next = [&rx] {
      auto item = rx.try_recv();
      while (item && item->chunk_id == kHandOnChunkId) item = rx.try_recv();
      return item;
    };
    EXPECT_EQ(next()->gap_before, 0u);
    EXPECT_EQ(next()->gap_before, 0u);
    auto owing = next();
    ASSERT_TRUE(owing);
    EXPECT_EQ(owing->device_type, DeviceType::Microphone);
    EXPECT_EQ(owing->gap_before, static_cast<std::uint64_t>(std::llround(c.owed * 48000)));
    if (c.first_after >= 0ms) {
      EXPECT_EQ(owing->data.size(), 480u);
      EXPECT_EQ(next()->gap_before, 0u) << "owed once";
    } else {
      EXPECT_TRUE(owing->data.empty());
    }
    EXPECT_FALSE(next());
  }
}

}  // namespace
}  // namespace app_lib::audio::recording_state

namespace app_lib::audio::recording_state {
namespace {

// The process stood still (stopped, or the machine too busy to run it): the sound server hands over
// what it kept at once and dropped the rest. What was dropped is owed as silence, once every source
// that delivers is seen to lag the clock steadily, so that the file follows the meeting's clock; a
// late burst is not taken for a loss, and a source that alone goes quiet (an idle output) owes
// nothing.
TEST(RecordingState, AudioTheServerDroppedWhileTheRecordingStoodStillIsOwedAsSilence) {
  struct Case {
    const char* what;
    bool system;                      // a system source delivers beside the microphone
    std::chrono::seconds still;       // how long nothing came
    std::chrono::seconds kept;        // how much of it the server kept and hands over at once
    bool system_alone;                // only the system source went quiet, the microphone went on
    double owed_microphone, owed_system;
  };
  const Case cases[] = {
      {"both sources stood still a minute, 25 s kept", true, 60s, 25s, false, 35.0, 35.0},
      {"the microphone alone stood still, 5 s kept", false, 20s, 5s, false, 15.0, 0.0},
      {"a busy moment: everything came late but came", true, 3s, 3s, false, 0.0, 0.0},
      {"the system audio alone went quiet", true, 30s, 0s, true, 0.0, 0.0},
  };
  constexpr std::size_t kChunk = 480;  // 10 ms
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartedState started;
    auto& [clock, state, rx] = started;
    const auto both = [&](std::size_t chunks, std::chrono::milliseconds each, bool microphone = true, bool system = true) {
      for (std::size_t i = 0; i < chunks; ++i) {
        if (microphone) ASSERT_TRUE(state->send_audio_chunk(chunk(kChunk)));
        if (system && c.system) ASSERT_TRUE(state->send_audio_chunk({std::vector<float>(kChunk, 0.1f), 48000, 0.0, 0, DeviceType::System}));
        clock.advance(each);
      }
    };
    both(500, 10ms);  // 5 s as it should be
    if (c.system_alone) {
      both(static_cast<std::size_t>(c.still / 10ms), 10ms, true, false);
    } else {
      clock.advance(c.still);
      both(static_cast<std::size_t>(c.kept / 10ms), 0ms);  // the burst
    }
    both(300, 10ms);  // 3 s as it should be again

    double owed[2] = {0, 0};
    double held[2] = {0, 0};
    while (auto item = rx.try_recv()) {
      const int side = item->device_type == DeviceType::Microphone ? 0 : 1;
      owed[side] += double(item->gap_before) / 48000;
      held[side] += double(item->data.size() + item->gap_before) / 48000;
    }
    EXPECT_NEAR(owed[0], c.owed_microphone, 0.05);
    EXPECT_NEAR(owed[1], c.owed_system, 0.05);
    const double clock_seconds = *state->get_active_recording_duration();
    if (!c.system_alone) {
      EXPECT_NEAR(held[0], clock_seconds, 0.05) << "the microphone's time line against the clock";
      if (c.system) EXPECT_NEAR(held[1], clock_seconds, 0.05) << "the system's time line against the clock";
    }
  }
}

}  // namespace
}  // namespace app_lib::audio::recording_state
