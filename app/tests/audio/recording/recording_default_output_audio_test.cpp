// The system audio of a recording follows the computer's default output (scripts/with-pulse-server
// for the tools; the server is the test's own): a tone played on the output that became the
// default mid-recording, by a switch or because the heard one went away, is in the saved file;
// the page hears of a lost output once and the recording goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "audio/codec/decoder.h"
#include "support/scratch_dir.h"
#include "audio/pulse_recording.h"
#include "support/eventually.h"

namespace app_lib::audio {
namespace {
namespace recording_default_output_audio_test {

using namespace std::chrono_literals;
using namespace test_support::pulse;

// The loudest 100 ms of the saved audio between `from` and `to` seconds.
double loudest_between(const decoder::DecodedAudio& audio, double from, double to) {
  const auto rms = window_rms(audio);
  double loudest = 0.0;
  for (std::size_t i = static_cast<std::size_t>(std::max(0.0, from * 10)); i < rms.size() && double(i) < to * 10; ++i) loudest = std::max(loudest, rms[i]);
  return loudest;
}

TEST(RecordingOnPulseAudio, TheSystemAudioFollowsTheDefaultOutput) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  struct Case {
    const char* what;
    bool heard_output_goes;  // else the default is switched to the second output
    int notices;             // "recording-error" events the page gets
  };
  const Case cases[] = {
      {"the default is switched to another output", false, 0},
      {"the heard output goes away", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brisel_core::test_support::ScratchDir scratch;
    const auto wav = scratch.path() / "tone.wav";
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1", "-ac",
                   "2", wav.string()}),
              0);

    // Two outputs besides the server's own, the first of them the default, and a silent
    // microphone, so that whatever the file holds came through the system audio.
    int first_output = -1;
    OwnServerSetup setup;
    setup.microphone = "QuietMic (input)";
    setup.system_audio = "TalkA (output)";
    setup.prepare = [&](OwnPulseServer& server) {
      first_output = server.load("module-null-sink", "sink_name=talk_a rate=48000 channels=2 sink_properties=device.description=TalkA", "talk_a");
      EXPECT_GE(server.load("module-null-sink", "sink_name=talk_b rate=48000 channels=2 sink_properties=device.description=TalkB", "talk_b"), 0);
      EXPECT_GE(server.load("module-null-source", "source_name=quiet_mic rate=48000 channels=1 description=QuietMic"), 0);
      server.pactl({"set-default-sink", "talk_a"});
      // The new sinks settle into a steady flow, as the first one did.
      std::this_thread::sleep_for(2500ms);
    };
    OwnServerRecording recording(scratch.path(), true, "Default output", setup);
    auto& [server, host, h, manager] = recording;
    ASSERT_TRUE(manager);
    ASSERT_GE(first_output, 0);
    ASSERT_TRUE(test_support::eventually([&] { return recording.chunks() > 20; }, 30s, 50ms)) << "no audio at the start";
    ASSERT_TRUE(test_support::eventually([&] { return server.captures_of("talk_a.monitor") == 1; }, 10s, 50ms)) << "the system audio is not on the default";
    const auto first_system = manager->recording_state()->get_system_device();
    ASSERT_TRUE(first_system);
    const std::string first_name = first_system->name;

    if (c.heard_output_goes) {
      server.pactl({"unload-module", std::to_string(first_output)});
    } else {
      server.pactl({"set-default-sink", "talk_b"});
    }
    std::string now_default;
    ASSERT_TRUE(test_support::eventually([&] {
      now_default = server.pactl({"get-default-sink"});
      now_default.erase(std::remove(now_default.begin(), now_default.end(), '\n'), now_default.end());
      return !now_default.empty() && now_default != "talk_a";
    }, 10s, 50ms));
    ASSERT_TRUE(test_support::eventually([&] { return server.captures_of(now_default + ".monitor") == 1; }, 10s, 50ms))
        << "the system audio did not move to " << now_default;
    // The recording names the output it now hears (the meeting's details say so), not the first.
    const auto heard = host->default_output_device();
    ASSERT_TRUE(heard && *heard) << "the server has no default output";
    ASSERT_NE((*heard)->name, first_name);
    EXPECT_TRUE(test_support::eventually([&] {
      const auto system = manager->recording_state()->get_system_device();
      return system && system->name == (*heard)->name;
    }, 10s, 50ms)) << "the recording still names the system audio '" << first_name << "'";

    const double played_at = manager->recording_state()->get_active_recording_duration().value_or(0.0);
    ASSERT_EQ(run({"paplay", "--server=" + server.address(), "--device=" + now_default, wav.string()}), 0);
    std::this_thread::sleep_for(700ms);
    const double active = manager->recording_state()->get_active_recording_duration().value_or(0.0);
    auto saved = stop_and_save(*manager, h, active);
    ASSERT_TRUE(saved && *saved) << (saved ? "nothing saved" : saved.error());
    auto audio = decoder::decode_audio_file_with_progress(**saved);
    ASSERT_TRUE(audio) << audio.error();

    const double tone = loudest_between(*audio, played_at, played_at + 1.3);
    std::cout << c.what << ": tone on " << now_default << " played at " << played_at << " s, loudest " << tone << " there" << std::endl;
    EXPECT_GT(tone, 0.03) << "the tone on the new default output is not in the file";
    const auto events = h.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "recording-error"; }), c.notices);
    manager.reset();
  }
}

}  // namespace recording_default_output_audio_test
}  // namespace
}  // namespace app_lib::audio
