// A recording whose sound server goes away for a while and comes back the way a desktop restarts
// it (scripts/with-pulse-server for the tools; the server that goes away is the test's own): the
// saved audio stays on the meeting's clock. The outage is kept as silence up to the first samples
// after it, however late the server that came back delivers them, so a tone played after it sits
// in the file where the active time says it was played, and the file is no shorter against the
// active time than a recording without the outage; a stop while the server is still away keeps
// the outage up to the stop. Without an outage the same holds from the start: the clock runs from
// the first samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <thread>

#include "audio/codec/decoder.h"
#include "support/scratch_dir.h"
#include "audio/pulse_recording.h"
#include "support/eventually.h"

namespace app_lib::audio {
namespace {
namespace recording_outage_audio_test {

using namespace std::chrono_literals;
using namespace test_support::pulse;

struct TonedRecording {
  double active = 0.0;     // the active time at the stop
  double saved = 0.0;      // the saved audio's length
  double played_at = 0.0;  // the active time when the player was started
  double played_by = 0.0;  // the latest the tone can have begun: the player's end less the tone
  double heard_at = 0.0;   // where the tone begins in the saved audio
};

// Where a tone begins: the first 10 ms whose RMS passes a third of the loudest.
double tone_onset(const decoder::DecodedAudio& audio) {
  const auto rms = window_rms(audio, 100);
  const double loudest = rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
  EXPECT_GT(loudest, 0.01) << "no tone in the saved audio";
  const auto first = std::find_if(rms.begin(), rms.end(), [&](double r) { return r > loudest / 3; });
  return double(first - rms.begin()) / 100.0;
}

// Records from the test's own server (its null output's monitor as the microphone, the output as
// the system audio); with an outage, the server is killed and started again that long after.
// Then a tone of 2 s on the output, a second of quiet, and the stop. With `stopped_while_away`
// the tone comes first, and the stop comes while the server is still away.
TonedRecording record_a_tone(std::chrono::milliseconds outage, bool stopped_while_away = false) {
  TonedRecording out;
  brisel_core::test_support::ScratchDir scratch;
  const auto wav = scratch.path() / "tone.wav";
  EXPECT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "1",
                 wav.string()}),
            0);

  OwnServerRecording recording(scratch.path(), true, outage > 0ms ? "Outage" : "No outage");
  auto& [server, host, h, manager] = recording;
  if (!manager) return out;
  const auto chunks = [&] { return recording.chunks(); };
  EXPECT_TRUE(test_support::eventually([&] { return chunks() > 20; }, 30s, 50ms)) << "no audio at the start";

  const auto play_the_tone = [&] {
    std::this_thread::sleep_for(500ms);
    out.played_at = manager->recording_state()->get_active_recording_duration().value_or(0.0);
    EXPECT_EQ(start({"paplay", "--server=" + server.address(), "--device=own_sink", wav.string()}).get(), 0);
    out.played_by = manager->recording_state()->get_active_recording_duration().value_or(0.0) - 2.0;
    std::this_thread::sleep_for(1s);
  };
  if (stopped_while_away) {
    play_the_tone();
    server.kill();
    EXPECT_TRUE(h.wait_for_event("recording-error", 30s)) << "the pages were not told";
    std::this_thread::sleep_for(outage);
  } else if (outage > 0ms) {
    EXPECT_TRUE(server.restart(outage));
    EXPECT_TRUE(h.wait_for_event("recording-error", 30s)) << "the pages were not told";
    const auto after_error = chunks();
    EXPECT_TRUE(test_support::eventually([&] { return chunks() > after_error + 20; }, 60s, 50ms)) << "no audio after the outage";
    play_the_tone();
  } else {
    std::this_thread::sleep_for(1s);
    play_the_tone();
  }
  out.active = manager->recording_state()->get_active_recording_duration().value_or(0.0);
  auto saved = stop_and_save(*manager, h, out.active);
  EXPECT_TRUE(saved && *saved) << (saved ? "nothing saved" : saved.error());
  if (!saved || !*saved) return out;
  auto audio = decoder::decode_audio_file_with_progress(**saved);
  EXPECT_TRUE(audio) << audio.error();
  if (!audio) return out;
  out.saved = double(audio->samples.size()) / audio->channels / audio->sample_rate;
  out.heard_at = tone_onset(*audio);
  std::cout << "With an outage of " << outage.count() << " ms: active " << out.active << " s, saved " << out.saved << " s, tone played at "
            << out.played_at << "-" << out.played_by << " s and heard at " << out.heard_at << " s" << std::endl;
  manager.reset();
  return out;
}

// The tone is heard in the file where the meeting's clock stood when it began: not before the
// player was started, and not after the latest it can have begun (a loaded machine starts the
// player late, which moves the tone, not the clock), each within 0.1 s.
void expect_heard_when_played(const TonedRecording& r) {
  EXPECT_GE(r.heard_at, r.played_at - 0.1) << "the tone is in the file before it was played";
  EXPECT_LE(r.heard_at, std::max(r.played_at, r.played_by) + 0.1) << "the tone is in the file after it was played";
}

TEST(RecordingOutageOnPulseAudio, TheOutageIsKeptAsSilenceSoTheAudioStaysOnTheMeetingsClock) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  const TonedRecording plain = record_a_tone(0ms);
  ASSERT_FALSE(HasFailure());
  {
    SCOPED_TRACE("the recording's clock starts with its audio");
    expect_heard_when_played(plain);
  }
  for (const auto outage : {3000ms, 10000ms}) {
    SCOPED_TRACE(std::to_string(outage.count()) + " ms away");
    const TonedRecording after = record_a_tone(outage);
    ASSERT_FALSE(HasFailure());
    EXPECT_LE(after.active - after.saved, plain.active - plain.saved + 0.1)
        << "the outage costs " << (after.active - after.saved) - (plain.active - plain.saved) << " s of the meeting's time";
    expect_heard_when_played(after);
  }
  // A stop while the server is still away: the time since it went is in the file as silence.
  const TonedRecording cut_short = record_a_tone(3000ms, true);
  ASSERT_FALSE(HasFailure());
  EXPECT_LE(cut_short.active - cut_short.saved, plain.active - plain.saved + 0.1)
      << "the outage up to the stop costs " << (cut_short.active - cut_short.saved) - (plain.active - plain.saved) << " s of the meeting's time";
  expect_heard_when_played(cut_short);
}

}  // namespace recording_outage_audio_test
}  // namespace
}  // namespace app_lib::audio
