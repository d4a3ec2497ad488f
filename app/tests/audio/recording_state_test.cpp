// The recording state: its refusals, the audio-error rules and the durations on a test clock.
#include <gtest/gtest.h>

#include "audio/recording_state.h"
#include "support/log_capture.h"

namespace app_lib::audio::recording_state {
namespace {

using namespace std::chrono_literals;

// Holds the time behind a shared pointer, so a state built with fn() sees each later advance() and
// no test has to sleep.
struct TestClock {
  std::shared_ptr<RecordingState::Clock::time_point> now = std::make_shared<RecordingState::Clock::time_point>();
  void advance(std::chrono::milliseconds d) { *now += d; }
  // The closure copies the pointer, not the time: it reads the current value at each call and
  // keeps that value alive even if the TestClock goes first.
  std::function<RecordingState::Clock::time_point()> fn() const {
    return [now = now] { return *now; };
  }
};

// The device type defaults to the microphone; a test that wants system audio overwrites
// device_type on the returned chunk.
AudioChunk chunk(std::size_t n = 480) { return {std::vector<float>(n, 0.1f), 48000, 0.0, 0, DeviceType::Microphone}; }

TEST(RecordingState, ChunksNeedASenderAndAreDroppedWhilePaused) {
  auto state = RecordingState::create();
  EXPECT_EQ(state->send_audio_chunk(chunk()).error(), "Audio pipeline not ready - no sender available");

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
  // Of the four chunks accepted so far one fell into the pause, which leaves two of 480 microphone
  // samples and one of 960 system samples.
  EXPECT_EQ(state->get_stats().chunks_processed, 3u);
  EXPECT_EQ(state->get_stats().microphone_samples, 2 * 480u) << "the paused chunk is not counted";
  EXPECT_EQ(state->get_stats().system_samples, 960u);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  // The fourth receive finds nothing: the paused chunk was dropped before the channel, not merely
  // left out of the statistics.
  EXPECT_FALSE(rx.try_recv());

  { auto gone = std::move(rx); }
  // With the receiver destroyed the send itself fails. The counters below stay at their old
  // values, so counting must follow a successful send.
  EXPECT_EQ(state->send_audio_chunk(chunk()).error(), "Failed to send audio chunk");
  EXPECT_EQ(state->get_stats().chunks_processed, 3u);
  EXPECT_EQ(state->get_stats().microphone_samples, 2 * 480u) << "a chunk that was not sent is not counted";

  state->stop_recording();
  // The message is the one for a missing sender, not for a failed send, which shows that stopping
  // lets go of the sender.
  EXPECT_EQ(state->send_audio_chunk(chunk()).error(), "Audio pipeline not ready - no sender available");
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
  // Stopping while paused clears the pause too; otherwise this would answer "Recording is already
  // paused".
  EXPECT_EQ(state->pause_recording().error(), "Cannot pause when not recording");
}

TEST(RecordingState, ErrorRules) {
  test_support::LogCapture log;
  auto state = RecordingState::create();
  std::vector<AudioError> seen;
  state->set_error_callback([&](AudioError kind) { seen.push_back(kind); });
  state->start_recording();
  // Nine errors stay below the limit of ten. The next one is of another kind and still trips it,
  // so recoverable kinds share one count.
  for (int i = 0; i < 9; ++i) state->report_error(AudioError::StreamFailed);
  EXPECT_TRUE(state->is_recording());
  state->report_error(AudioError::BufferOverflow);  // the 10th recoverable one
  EXPECT_FALSE(state->is_recording());
  EXPECT_EQ(log.count("Too many recoverable errors (10), stopping recording"), 1u);
  // Errors are still counted after the stop: 9 + 1 + 5 = 15, and the message for the total appears
  // at the fifteenth, not before.
  for (int i = 0; i < 5; ++i) state->report_error(AudioError::DeviceDisconnected);
  EXPECT_EQ(seen.size(), 15u);  // every error reaches the callback, after any stop
  EXPECT_EQ(log.count_starting("Too many total audio errors"), 1u);
  EXPECT_EQ(log.count("Too many total audio errors (15), stopping recording"), 1u);
  // The recording was stopped by the limits, but the last error, DeviceDisconnected, is not a
  // fatal kind.
  EXPECT_FALSE(state->has_fatal_error());

  state->start_recording();  // counters and the last error start again
  EXPECT_EQ(state->error_count(), 0u);
  EXPECT_FALSE(state->last_error());
  // A kind that cannot be recovered from stops the recording at its first report, without any
  // count being reached.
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
  state->start_recording();
  clock.advance(10s);
  ASSERT_TRUE(state->pause_recording());
  clock.advance(4s);
  // The whole duration runs on through the pause, 10 + 4 = 14, while the active one stands still
  // at 10.
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 14.0);
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 10.0);
  EXPECT_DOUBLE_EQ(*state->get_current_pause_duration(), 4.0);
  // A pause enters the total only when resume closes it; until then it shows only as the current
  // pause.
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 0.0);
  ASSERT_TRUE(state->resume_recording());
  clock.advance(1500ms);
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 4.0);
  // 10 + 4 + 1.5 seconds have passed, less the closed pause of 4.
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 11.5);
  EXPECT_FALSE(state->get_current_pause_duration());

  ASSERT_TRUE(state->pause_recording());
  clock.advance(2s);
  state->stop_recording();  // the open pause is not counted
  EXPECT_FALSE(state->get_current_pause_duration());
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 4.0);
  // 10 + 4 + 1.5 + 2: the whole duration includes the last pause although the pause total does
  // not, and it stays readable after the stop until cleanup() clears it.
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 17.5);

  state->cleanup();
  EXPECT_FALSE(state->get_recording_duration());
  EXPECT_FALSE(state->get_active_recording_duration());
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 0.0);
  EXPECT_EQ(state->get_stats().chunks_processed, 0u);
}

// A source's stream away and back: the active time in between (a pause inside it left out) rides
// on that source's next chunk as silence, once, and an outage of hours is kept only up to its cap.
TEST(RecordingState, AnOutageOfASourceIsOwedToItsNextChunkAsSilence) {
  TestClock clock;
  auto state = RecordingState::create(clock.fn());
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  state->set_audio_sender(tx);
  state->start_recording();
  clock.advance(2s);
  state->note_source_interrupted(DeviceType::Microphone);
  clock.advance(1s);
  state->note_source_interrupted(DeviceType::Microphone);  // the outage's first moment counts
  ASSERT_TRUE(state->pause_recording());
  clock.advance(1s);
  ASSERT_TRUE(state->resume_recording());
  clock.advance(2s);
  // The outage runs from second 2 to second 6. Without the paused second that is 1 + 2 = 3 active
  // seconds, or 144000 samples at 48 kHz.
  state->note_source_resumed(DeviceType::Microphone);
  state->note_source_resumed(DeviceType::System);  // never away: nothing owed

  auto system = chunk(960);
  system.device_type = DeviceType::System;
  // System audio goes first, to show that the microphone's debt is not handed to whichever source
  // sends next.
  ASSERT_TRUE(state->send_audio_chunk(system));
  ASSERT_TRUE(state->send_audio_chunk(chunk()));
  ASSERT_TRUE(state->send_audio_chunk(chunk()));
  EXPECT_EQ(rx.try_recv()->gap_before, 0u);
  EXPECT_EQ(rx.try_recv()->gap_before, 3u * 48000) << "four seconds away, one of them paused";
  EXPECT_EQ(rx.try_recv()->gap_before, 0u) << "owed once";
  // The owed silence counts as samples of its source: 144000 + 960 = 144960.
  EXPECT_EQ(state->get_stats().microphone_samples, 3u * 48000 + 2 * 480);

  state->note_source_interrupted(DeviceType::System);
  clock.advance(3h);
  state->note_source_resumed(DeviceType::System);
  ASSERT_TRUE(state->send_audio_chunk(system));
  EXPECT_EQ(rx.try_recv()->gap_before, static_cast<std::uint64_t>(kLongestKeptOutage * 48000));
}

}  // namespace
}  // namespace app_lib::audio::recording_state
