// The mixing pipeline: windows and their pairing, the outlets, speech segments, flush signals, the
// end of the input, the manager, and the metrics batches.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "audio/capture/audio_levels.h"
#include "audio/capture/batch_processor.h"
#include "audio/capture/pipeline.h"
#include "audio/fakes.h"
#include "log/log.h"
#include "log/scope.h"
#include "support/eventually.h"

namespace app_lib::audio {
namespace {

using namespace std::chrono_literals;
using pipeline::AudioMixerRingBuffer;
using recording_state::AudioChunk;
using Source = recording_state::DeviceType;
using test::DetectorLog;
using test::ScriptedDetector;
using test::speech;

constexpr std::size_t kWindow = 4800;      // 100 ms
constexpr std::size_t kLagBound = 57600;  // 1.2 s

std::vector<float> sample_ramp(std::size_t count, float start) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = start + static_cast<float>(i) * 1e-6f;
  return out;
}

// Lines logged while it lives; the log is as before at its end.
class LogCapture {
 public:
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Last, so that it ends first: no line reaches the sink once the lines are gone.
  brisel_core::log::Scope scope_{"debug", [this](brisel_core::log::Level, std::string_view, std::string_view message) {
                                   std::lock_guard lock(mutex_);
                                   lines_.emplace_back(message);
                                 }};
};

// Without system audio the microphone is waited for only once, for the lag bound (1.2 s of the
// microphone's own samples); after that a window goes every 100 ms.
TEST(AudioMixerRingBuffer, MicrophoneOnlyWindowsHaveSilentSystemHalves) {
  AudioMixerRingBuffer ring(48000);
  EXPECT_EQ(ring.window_size(), kWindow);
  EXPECT_EQ(ring.max_buffer_size(), 230400u);
  ring.add_samples(Source::Microphone, sample_ramp(kLagBound - 1, 0.1f));
  EXPECT_FALSE(ring.extract_window()) << "the system side may only be late";
  ring.add_samples(Source::Microphone, sample_ramp(2, 0.2f));
  for (std::size_t i = 0; i < kLagBound / kWindow; ++i) {
    auto windows = ring.extract_window();
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->first.size(), kWindow);
    EXPECT_EQ(windows->second, std::vector<float>(kWindow, 0.0f));
  }
  EXPECT_EQ(ring.buffered(Source::Microphone), 1u);
  ring.add_samples(Source::Microphone, sample_ramp(kWindow - 1, 0.3f));
  EXPECT_TRUE(ring.extract_window()) << "no more waiting for a source that is not there";
}

// A lagging source is waited for, so that its audio is not cut into pieces by zeros; one that has
// stopped gives what it has, padded with zeros.
TEST(AudioMixerRingBuffer, ALaggingSideIsWaitedForAndAStoppedOneGivesWhatItHas) {
  AudioMixerRingBuffer ring(48000);
  const auto system = sample_ramp(1000, 0.3f);
  ring.add_samples(Source::System, system);
  ring.add_samples(Source::Microphone, sample_ramp(kWindow, 0.1f));
  EXPECT_FALSE(ring.extract_window());
  ring.add_samples(Source::System, sample_ramp(kWindow - 1000, 0.4f));
  auto both = ring.extract_window();
  ASSERT_TRUE(both);
  EXPECT_TRUE(std::equal(system.begin(), system.end(), both->second.begin()));
  EXPECT_EQ(both->second[1000], 0.4f) << "the late samples follow without a gap";

  // The system side now stops: after the lag bound of microphone audio it is no longer waited for.
  ring.add_samples(Source::System, sample_ramp(1000, 0.5f));
  ring.add_samples(Source::Microphone, sample_ramp(kLagBound - 1, 0.1f));
  EXPECT_FALSE(ring.extract_window());
  ring.add_samples(Source::Microphone, sample_ramp(1, 0.2f));
  auto cut = ring.extract_window();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->second[999], sample_ramp(1000, 0.5f)[999]);
  EXPECT_TRUE(std::all_of(cut->second.begin() + 1000, cut->second.end(), [](float s) { return s == 0.0f; }));
  EXPECT_EQ(ring.buffered(Source::System), 0u);
}

// Both sides come back from one outage, each with its silence, one a little after the other: the
// first one's silence waits for the other side instead of running ahead of it, so the two stay
// in step and the outage is in the windows once, between the audio before it and after it, however
// much longer than the queues' room it is.
TEST(AudioMixerRingBuffer, AnOutagesSilenceOnBothSidesComesOutOnceAndInStep) {
  AudioMixerRingBuffer ring(48000);
  const std::size_t gap = 10 * ring.max_buffer_size();
  std::vector<float> mic_out, system_out;
  const auto collect = [&] {
    while (auto windows = ring.extract_window()) {
      mic_out.insert(mic_out.end(), windows->first.begin(), windows->first.end());
      system_out.insert(system_out.end(), windows->second.begin(), windows->second.end());
    }
  };
  ring.add_samples(Source::Microphone, std::vector<float>(1000, 0.5f));
  ring.add_samples(Source::System, std::vector<float>(1000, 0.25f));
  collect();
  ring.add_samples(Source::Microphone, std::vector<float>(480, 0.5f), gap);
  collect();
  EXPECT_TRUE(mic_out.empty()) << "the microphone's silence ran ahead of the system side";
  ring.add_samples(Source::System, std::vector<float>(480, 0.25f), gap);
  collect();
  for (int i = 0; i < 20; ++i) {
    ring.add_samples(Source::Microphone, std::vector<float>(4800, 0.5f));
    ring.add_samples(Source::System, std::vector<float>(4800, 0.25f));
    collect();
  }
  while (auto tail = ring.extract_remaining()) {
    mic_out.insert(mic_out.end(), tail->first.begin(), tail->first.end());
    system_out.insert(system_out.end(), tail->second.begin(), tail->second.end());
  }
  const std::size_t total = 1000 + gap + 480 + 20 * 4800;
  ASSERT_EQ(mic_out.size(), total);
  ASSERT_EQ(system_out.size(), total);
  for (const auto& [side, level] : {std::pair{&mic_out, 0.5f}, std::pair{&system_out, 0.25f}}) {
    EXPECT_EQ(std::count((*side).begin(), (*side).begin() + 1000, level), 1000);
    EXPECT_EQ(std::count((*side).begin() + 1000, (*side).begin() + 1000 + static_cast<std::ptrdiff_t>(gap), 0.0f), static_cast<std::ptrdiff_t>(gap));
    EXPECT_EQ(std::count((*side).begin() + 1000 + static_cast<std::ptrdiff_t>(gap), (*side).end(), level), static_cast<std::ptrdiff_t>(480 + 20 * 4800));
  }
}

// One source goes away while the other goes on (a microphone unplugged): the windows give it
// zeros meanwhile, and those zeros are part of the silence its outage owes. It comes back where
// the clock says, not the outage's length later; and one that never comes back adds no second
// copy of its outage at the end.
TEST(AudioMixerRingBuffer, ASourceAwayWhileTheOtherGoesOnIsOwedItsSilenceOnce) {
  constexpr std::size_t kBefore = 10, kAway = 50, kAfter = 10;  // chunks of 100 ms
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "back after 5 s" : "not back before the stop");
    AudioMixerRingBuffer ring(48000);
    std::vector<float> mic_out, system_out;
    const auto take = [&](auto&& windows) {
      mic_out.insert(mic_out.end(), windows.first.begin(), windows.first.end());
      system_out.insert(system_out.end(), windows.second.begin(), windows.second.end());
    };
    const auto chunk = [&](bool mic, std::size_t gap = 0) {
      if (mic) ring.add_samples(Source::Microphone, std::vector<float>(kWindow, 0.5f), gap);
      ring.add_samples(Source::System, std::vector<float>(kWindow, 0.25f));
      while (auto windows = ring.extract_window()) take(*windows);
    };
    for (std::size_t i = 0; i < kBefore; ++i) chunk(true);
    for (std::size_t i = 0; i < kAway; ++i) chunk(false);
    const std::size_t outage = kAway * kWindow;
    if (comes_back) {
      chunk(true, outage);
      for (std::size_t i = 1; i < kAfter; ++i) chunk(true);
    } else {
      ring.add_samples(Source::Microphone, {}, outage);  // what the stop owes a source still away
    }
    while (auto tail = ring.extract_remaining()) take(*tail);

    const std::size_t chunks = kBefore + kAway + (comes_back ? kAfter : 0);
    EXPECT_EQ(system_out.size(), chunks * kWindow);
    EXPECT_EQ(mic_out.size(), system_out.size());
    const auto returned = std::find(mic_out.begin() + kBefore * kWindow, mic_out.end(), 0.5f);
    if (comes_back) {
      EXPECT_EQ(returned - mic_out.begin(), static_cast<std::ptrdiff_t>((kBefore + kAway) * kWindow)) << "where the microphone is heard again";
      EXPECT_EQ(std::count(mic_out.begin(), mic_out.end(), 0.5f), static_cast<std::ptrdiff_t>((kBefore + kAfter) * kWindow));
    } else {
      EXPECT_EQ(returned, mic_out.end());
    }
    EXPECT_EQ(std::count(system_out.begin(), system_out.end(), 0.25f), static_cast<std::ptrdiff_t>(system_out.size()));
  }
}

// Two continuous sources delivering with their own jitter (one up to a second behind the other,
// in uneven blocks): every window holds both sources' audio without a zero in it, and the
// windows are exactly as long as the audio.
TEST(AudioMixerRingBuffer, JitteryContinuousSourcesComeOutWithoutDropouts) {
  AudioMixerRingBuffer ring(48000);
  const std::size_t total = 60 * 48000;
  std::vector<float> mic_out, system_out;
  const auto collect = [&] {
    while (auto windows = ring.extract_window()) {
      mic_out.insert(mic_out.end(), windows->first.begin(), windows->first.end());
      system_out.insert(system_out.end(), windows->second.begin(), windows->second.end());
    }
  };
  std::size_t mic_at = 0, system_at = 0;
  std::uint32_t seed = 7;
  const auto next = [&](std::size_t limit) {
    seed = seed * 1664525u + 1013904223u;
    return 1 + static_cast<std::size_t>(seed >> 8) % limit;
  };
  while (mic_at < total || system_at < total) {
    // The microphone delivers 10 ms blocks; the system side lags by up to 48,000 samples and
    // catches up in bursts.
    const std::size_t m = std::min<std::size_t>(480, total - mic_at);
    ring.add_samples(Source::Microphone, std::vector<float>(m, 0.25f));
    mic_at += m;
    if (system_at + 48000 < mic_at || next(100) <= 3 || mic_at == total) {
      const std::size_t s = std::min(std::max(mic_at > system_at ? mic_at - system_at : 0, next(4800)), total - system_at);
      ring.add_samples(Source::System, std::vector<float>(s, 0.5f));
      system_at += s;
    }
    collect();
  }
  while (auto tail = ring.extract_remaining()) {
    mic_out.insert(mic_out.end(), tail->first.begin(), tail->first.end());
    system_out.insert(system_out.end(), tail->second.begin(), tail->second.end());
  }
  EXPECT_EQ(mic_out.size(), total);
  EXPECT_EQ(std::count(mic_out.begin(), mic_out.end(), 0.0f), 0);
  EXPECT_EQ(std::count(system_out.begin(), system_out.end(), 0.0f), 0) << "the system audio was cut by zeros";
}

TEST(AudioMixerRingBuffer, OverflowDropsTheOldestSamples) {
  LogCapture log;
  for (const auto type : {Source::Microphone, Source::System}) {
    AudioMixerRingBuffer ring(48000);
    const auto input = sample_ramp(230400 + 100, 0.0f);
    ring.add_samples(type, input);
    EXPECT_EQ(ring.buffered(type), 230400u);
    auto windows = ring.extract_window();
    ASSERT_TRUE(windows);
    const auto& side = type == Source::Microphone ? windows->first : windows->second;
    EXPECT_EQ(side.front(), input[100]);
  }
  EXPECT_TRUE(log.contains("⚠️ Microphone buffer overflow: 230500 > 230400 samples, dropping oldest 100 samples"));
  EXPECT_TRUE(log.contains("🔴 SYSTEM AUDIO BUFFER OVERFLOW: 230500 > 230400 samples, dropping 100 samples - THIS CAUSES DISTORTION!"));
}

TEST(AudioMixerRingBuffer, WhatRemainsAtTheEndIsPaddedToTheLongerSide) {
  AudioMixerRingBuffer ring(48000);
  EXPECT_FALSE(ring.extract_remaining());
  ring.add_samples(Source::Microphone, sample_ramp(100, 0.1f));
  ring.add_samples(Source::System, sample_ramp(40, 0.5f));
  auto tail = ring.extract_remaining();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->first, sample_ramp(100, 0.1f));
  EXPECT_EQ(tail->second.size(), 100u);
  EXPECT_EQ(tail->second[39], sample_ramp(40, 0.5f)[39]);
  EXPECT_EQ(tail->second[40], 0.0f);
  EXPECT_FALSE(ring.extract_remaining());
}

TEST(FlushSignals, TheElevenHighestIdsAreSignals) {
  EXPECT_EQ(pipeline::flush_signal_number(UINT64_MAX), 0u);
  EXPECT_EQ(pipeline::flush_signal_number(UINT64_MAX - 2), 2u);
  EXPECT_EQ(pipeline::flush_signal_number(UINT64_MAX - 10), 10u);
  EXPECT_EQ(pipeline::flush_signal_number(UINT64_MAX - 11), std::nullopt);
  EXPECT_EQ(pipeline::flush_signal_number(0), std::nullopt);
  for (unsigned n = 0; n <= 10; ++n) EXPECT_EQ(pipeline::flush_signal_number(pipeline::flush_signal(n).chunk_id), n);
  EXPECT_TRUE(pipeline::flush_signal(0).data.empty());
}

template <typename T>
std::vector<T> drain(shell::Receiver<T>& receiver) {
  std::vector<T> items;
  for (;;) {
    auto next = receiver.recv_for(10s);
    if (auto* item = std::get_if<T>(&next)) {
      items.push_back(std::move(*item));
    } else {
      EXPECT_TRUE(std::holds_alternative<shell::Closed>(next)) << "the pipeline did not close its outlet";
      return items;
    }
  }
}

// One recording's pipeline with a scripted detector and every outlet collected.
struct PipelineRig {
  shell::Runtime runtime{2};
  std::shared_ptr<DetectorLog> detector = std::make_shared<DetectorLog>();
  std::shared_ptr<test::FakeRecordingState> state = std::make_shared<test::FakeRecordingState>();
  std::deque<ScriptedDetector::Planned> script;
  std::vector<vad::SpeechSegment> at_flush;
  std::vector<int> failing_calls;
  std::optional<pipeline::AudioPipelineManager> manager;
  std::optional<recording_state::AudioReceiver> transcription;
  std::optional<recording_state::AudioReceiver> saver;
  std::optional<shell::Receiver<std::vector<float>>> mic;
  std::optional<shell::Receiver<std::vector<float>>> system;

  // Starts a pipeline on the rig's manager (made on first use), with fresh outlets.
  void start(bool keep_transcription = true) {
    if (!manager) {
      manager.emplace(runtime, [this](std::uint32_t rate, std::uint32_t redemption) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
        EXPECT_EQ(rate, 48000u);
        EXPECT_EQ(redemption, 500u);
        return std::make_unique<ScriptedDetector>(detector, std::move(script), std::move(at_flush), failing_calls);
      });
    }
    auto [ttx, trx] = shell::unbounded_channel<AudioChunk>();
    auto [stx, srx] = shell::unbounded_channel<AudioChunk>();
    auto [mtx, mrx] = shell::unbounded_channel<std::vector<float>>();
    auto [ytx, yrx] = shell::unbounded_channel<std::vector<float>>();
    if (keep_transcription) transcription.emplace(std::move(trx));
    saver.emplace(std::move(srx));
    mic.emplace(std::move(mrx));
    system.emplace(std::move(yrx));
    auto started = manager->start(state, ttx, 48000, stx, {"Mic", device_detection::InputDeviceKind::Wired},
                                  {"Output", device_detection::InputDeviceKind::Unknown}, mtx, ytx);
    ASSERT_TRUE(started) << started.error();
  }
  void feed(Source type, std::vector<float> samples, double timestamp, std::uint64_t id = 0) {
    ASSERT_TRUE(state->send_audio_chunk({std::move(samples), 48000, timestamp, id, type}));
  }
  void stop() { manager->force_flush_and_stop(); }
};

TEST(AudioPipeline, RoutesWindowsSegmentsAndTheMix) {
  PipelineRig rig;
  rig.script.push_back({kWindow, speech(800, 250.0)});  // exactly long enough
  rig.script.push_back({kWindow, speech(799, 900.0)});  // too short
  rig.script.push_back({2 * kWindow, speech(1600, 1200.0)});
  rig.at_flush.push_back(speech(2000, 2000.0));
  rig.at_flush.push_back(speech(100, 2500.0));
  rig.start();
  const auto mic = sample_ramp(3 * kWindow, 0.1f);
  const auto sys = sample_ramp(kWindow, -0.05f);
  rig.feed(Source::System, sys, 0.5);
  rig.feed(Source::Microphone, {mic.begin(), mic.begin() + kWindow}, 0.6);
  rig.feed(Source::Microphone, {mic.begin() + kWindow, mic.begin() + 2 * kWindow}, 1.2);
  rig.feed(Source::Microphone, {mic.begin() + 2 * kWindow, mic.end()}, 1.8);
  rig.stop();
  EXPECT_FALSE(rig.state->has_sender());

  const auto segments = drain(*rig.transcription);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].chunk_id, 0u);
  EXPECT_EQ(segments[0].timestamp, 0.25);
  EXPECT_EQ(segments[0].sample_rate, 16000u);
  EXPECT_EQ(segments[0].device_type, Source::Microphone);
  EXPECT_EQ(segments[1].chunk_id, 1u);
  EXPECT_EQ(segments[1].data.size(), 1600u);
  EXPECT_EQ(segments[2].chunk_id, 2u);  // the flush's segment, sent like a live one
  EXPECT_EQ(segments[2].timestamp, 2.0);

  // The system window arrived first and waits for the microphone's; the later microphone windows
  // wait for a system side that may only be late (less than the lag bound), until the stop hands
  // them on with silence on the system side.
  const auto mics = drain(*rig.mic);
  const auto systems = drain(*rig.system);
  ASSERT_EQ(mics.size(), 3u);
  ASSERT_EQ(systems.size(), 3u);
  EXPECT_EQ(mics[0], std::vector<float>(mic.begin(), mic.begin() + kWindow));
  EXPECT_EQ(systems[0], sys);
  EXPECT_EQ(mics[1], std::vector<float>(mic.begin() + kWindow, mic.begin() + 2 * kWindow));
  EXPECT_EQ(systems[1], std::vector<float>(kWindow, 0.0f));
  EXPECT_EQ(mics[2], std::vector<float>(mic.begin() + 2 * kWindow, mic.end()));

  const auto mixed = drain(*rig.saver);
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].timestamp, 0.6);
  EXPECT_EQ(mixed[1].timestamp, 1.8);
  EXPECT_EQ(mixed[2].timestamp, 1.8);
  EXPECT_EQ(mixed[0].chunk_id, 1u);  // the count of segments sent when each window was done
  EXPECT_EQ(mixed[1].chunk_id, 3u);  // after the stop's flush released two more
  EXPECT_EQ(mixed[2].chunk_id, 3u);
  for (std::size_t w = 0; w < 3; ++w) {
    EXPECT_EQ(mixed[w].data, pipeline::ProfessionalAudioMixer::mix_window(mics[w], systems[w]));
    EXPECT_EQ(mixed[w].sample_rate, 48000u);
  }
  std::lock_guard lock(rig.detector->mutex);
  EXPECT_EQ(rig.detector->calls, (std::vector<std::size_t>{kWindow, kWindow, kWindow}));
}

// A flush signal mid-recording flushes the detector only: samples short of a window stay queued
// and are mixed with later audio.
TEST(AudioPipeline, FlushSignalLeavesTheQueuesAlone) {
  PipelineRig rig;
  rig.start();
  const auto mic = sample_ramp(kWindow, 0.1f);
  rig.feed(Source::Microphone, {mic.begin(), mic.begin() + 3000}, 0.1);
  ASSERT_TRUE(rig.state->send_audio_chunk(pipeline::flush_signal(3)));
  rig.feed(Source::Microphone, {mic.begin() + 3000, mic.end()}, 0.7);
  rig.stop();
  const auto mics = drain(*rig.mic);
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0], mic);
  std::lock_guard lock(rig.detector->mutex);
  EXPECT_EQ(rig.detector->flushes, 1 + 4 + 1);  // the signal, the stop's four, the end of the input
}

// A pause hands on what the mixer holds at once: nothing waits in memory alone while the
// recording takes no audio (a killed program would lose it).
TEST(AudioPipeline, APauseHandsOnWhatTheMixerHolds) {
  PipelineRig rig;
  rig.start();
  const auto mic = sample_ramp(3000, 0.1f);
  rig.feed(Source::Microphone, mic, 0.1);
  AudioChunk pause;
  pause.chunk_id = recording_state::kHandOnChunkId;
  ASSERT_TRUE(rig.state->send_audio_chunk(pause));
  auto held = rig.saver->recv_for(10s);
  ASSERT_TRUE(std::holds_alternative<AudioChunk>(held)) << "nothing reached the saver before the stop";
  EXPECT_EQ(std::get<AudioChunk>(held).data, mic);
  rig.stop();
  EXPECT_TRUE(drain(*rig.saver).empty());
}

// Quick pauses and resumes keep the saved mix on the meeting's clock: between two pauses each side
// delivers the interval's length give or take a capture fragment, and a pause hands on what both
// sides hold, with no zeros for a fragment one side has not delivered yet (which, pause after
// pause, made the file longer than the meeting).
TEST(AudioPipeline, FiftyQuickPausesKeepTheMixOnTheClock) {
  PipelineRig rig;
  rig.start();
  constexpr std::size_t kInterval = 14400;  // 300 ms between a resume and the next pause
  // Each side's fragment jitter at the pause, in samples; each early fragment is made up by the
  // next interval, so both sides deliver exactly the clock's length in all.
  const int jitter[] = {960, -480, 0, 720, -960, 240, -720, 480, -240, 0};
  std::size_t handed = 0;
  for (int i = 0; i < 50; ++i) {
    const int mic_off = (i % 2 == 0 ? 1 : -1) * jitter[(i / 2) % 10];
    const int sys_off = (i % 2 == 0 ? -1 : 1) * jitter[(i / 2 + 3) % 10];
    // Fragments of 10 ms, the two sides one after the other as their threads deliver them.
    for (const auto& [source, length] : {std::pair{Source::Microphone, kInterval + mic_off}, std::pair{Source::System, kInterval + sys_off}}) {
      for (std::size_t done = 0; done < length;) {
        const std::size_t n = std::min<std::size_t>(480, length - done);
        rig.feed(source, std::vector<float>(n, source == Source::Microphone ? 0.1f : 0.05f), double(i));
        done += n;
      }
    }
    AudioChunk pause;
    pause.chunk_id = recording_state::kHandOnChunkId;
    ASSERT_TRUE(rig.state->send_audio_chunk(pause));
  }
  rig.stop();
  for (const auto& chunk : drain(*rig.saver)) handed += chunk.data.size();
  EXPECT_NEAR(double(handed) / 48000, 50 * 0.3, 0.03) << "the mix against the 15 s the meeting lasted";
}

// The end of the recording reaches every outlet and the detector, not only whole windows.
TEST(AudioPipeline, TheTailOfTheInputIsNotLost) {
  PipelineRig rig;
  rig.start();
  const auto mic = sample_ramp(kWindow + 2000, 0.1f);
  rig.feed(Source::System, sample_ramp(3000, 0.4f), 0.2);
  rig.feed(Source::Microphone, mic, 0.9);
  rig.stop();
  const auto mics = drain(*rig.mic);
  const auto systems = drain(*rig.system);
  const auto mixed = drain(*rig.saver);
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[1], std::vector<float>(mic.begin() + kWindow, mic.end()));
  EXPECT_EQ(systems[1], std::vector<float>(2000, 0.0f));
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[1].data.size(), 2000u);
  EXPECT_EQ(mixed[1].timestamp, 0.9);
  std::lock_guard lock(rig.detector->mutex);
  EXPECT_EQ(rig.detector->samples.size(), kWindow + 2000);
}

TEST(AudioPipeline, TroubleDownstreamDoesNotStopSavingOrTheFiles) {
  PipelineRig rig;
  rig.script.push_back({kWindow, speech(1000, 0.0)});
  rig.failing_calls = {1};  // the second window's detection fails
  rig.start(/*keep_transcription=*/false);  // the transcription worker is gone
  rig.feed(Source::Microphone, sample_ramp(3 * kWindow, 0.1f), 0.3);
  rig.stop();
  EXPECT_EQ(drain(*rig.saver).size(), 3u);
  EXPECT_EQ(drain(*rig.mic).size(), 3u);
  EXPECT_EQ(drain(*rig.system).size(), 3u);
}

// Takes an outlet's items as a slow encoder would (a millisecond each), noting the most that
// ever waited and the samples that came.
struct SlowOutlet {
  std::size_t peak = 0;
  std::size_t samples = 0;
  template <typename T>
  void drain(shell::Receiver<T>& receiver) {
    for (;;) {
      peak = std::max(peak, receiver.queued());
      auto next = receiver.recv_for(10s);
      auto* item = std::get_if<T>(&next);
      if (!item) return;
      if constexpr (std::is_same_v<T, AudioChunk>) {
        samples += item->data.size();
      } else {
        samples += item->size();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

// The whole sound server comes back after a minute: each side's first chunk owes a minute of
// silence. It goes out at the pace the outlets take it instead of being made at once and held in
// memory (hours of it, after a long outage); an outlet that takes nothing holds neither the
// silence nor the stop up for longer than the stall it is given.
TEST(AudioPipeline, AnOutagesSilenceGoesOutAtThePaceOfTheOutlets) {
  constexpr std::size_t kOutage = 600 * kWindow;
  for (const bool saver_stuck : {false, true}) {
    SCOPED_TRACE(saver_stuck ? "a saver that takes nothing until the stop" : "a slow saver");
    PipelineRig rig;
    rig.start();
    SlowOutlet saver, mic, system;
    std::thread mic_thread([&] { mic.drain(*rig.mic); });
    std::thread system_thread([&] { system.drain(*rig.system); });
    std::optional<std::thread> saver_thread;
    if (!saver_stuck) saver_thread.emplace([&] { saver.drain(*rig.saver); });
    for (const Source side : {Source::Microphone, Source::System}) rig.feed(side, sample_ramp(kWindow, 0.1f), 0.1);
    for (const Source side : {Source::Microphone, Source::System}) {
      AudioChunk back{sample_ramp(kWindow, 0.2f), 48000, 60.2, 1, side};
      back.gap_before = kOutage;
      ASSERT_TRUE(rig.state->send_audio_chunk(std::move(back)));
    }
    rig.stop();
    if (saver_stuck) saver.drain(*rig.saver);
    if (saver_thread) saver_thread->join();
    mic_thread.join();
    system_thread.join();
    for (const SlowOutlet* outlet : {&saver, &mic, &system}) EXPECT_EQ(outlet->samples, 2 * kWindow + kOutage);
    // The bound, the window just sent, and the live window after the silence (it is not paced).
    if (!saver_stuck) {
      for (const SlowOutlet* outlet : {&saver, &mic, &system}) EXPECT_LE(outlet->peak, pipeline::kOutletBacklogWindows + 2);
    }
  }
}

TEST(AudioPipelineManager, AFailedStartLeavesNothingRunning) {
  shell::Runtime runtime{2};
  auto state = std::make_shared<test::FakeRecordingState>();
  pipeline::AudioPipelineManager manager(runtime, [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
    return std::unexpected(std::string("Failed to create VAD session: no model"));
  });
  auto [ttx, trx] = shell::unbounded_channel<AudioChunk>();
  auto [stx, srx] = shell::unbounded_channel<AudioChunk>();
  auto started = manager.start(state, ttx, 48000, stx, {"No Microphone", {}}, {"No System Audio", {}}, std::nullopt, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to create VAD session: no model");
  EXPECT_FALSE(state->has_sender());
  EXPECT_FALSE(manager.has_sender());
  EXPECT_FALSE(manager.take_task());
  { auto gone = std::move(stx); }  // the failed pipeline kept no copy of the saver's sender
  EXPECT_TRUE(std::holds_alternative<shell::Closed>(srx.recv_for(1s)));
}

// A second start replaces the first pipeline; the first one, not aborted, ends once its input
// has lost its senders.
TEST(AudioPipelineManager, StartingAgainReplacesThePipeline) {
  PipelineRig rig;
  rig.start();
  auto first = rig.manager->take_task();
  auto first_saver = std::move(*rig.saver);
  rig.start();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(drain(first_saver).empty());
  rig.feed(Source::Microphone, sample_ramp(kWindow, 0.1f), 0.1);
  rig.stop();
  EXPECT_EQ(drain(*rig.saver).size(), 1u);
}

TEST(AudioLevelUpdate, PayloadCarriesTheDerivedFields) {
  const auto update = pipeline::AudioLevelUpdate::now({{"Built-in Microphone", 0.25f}, {"Headset", 0.05f}});
  EXPECT_GT(update.timestamp, 1'700'000'000'000u);
  const auto json = update.to_json();
  EXPECT_EQ(json["timestamp"], update.timestamp);
  ASSERT_EQ(json["levels"].size(), 2u);
  EXPECT_EQ(json["levels"][0]["device_name"], "Built-in Microphone");
  EXPECT_EQ(json["levels"][0]["device_type"], "input");
  EXPECT_FLOAT_EQ(json["levels"][0]["rms_level"].get<float>(), 0.25f);
  EXPECT_FLOAT_EQ(json["levels"][0]["peak_level"].get<float>(), 0.3f);
  EXPECT_EQ(json["levels"][0]["is_active"], true);
  EXPECT_EQ(json["levels"][1]["is_active"], false);
}

TEST(AudioMetrics, FoldSummarisesABatch) {
  using batch_processor::AudioMetric;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<AudioMetric> batch = {{t0, 1, 480, 10.0, 0.2f}, {t0 + 500ms, 2, 960, 20.0, 0.4f}};
  const auto summary = batch_processor::fold_metrics(batch);
  EXPECT_EQ(summary.span, std::chrono::steady_clock::duration(500ms));
  EXPECT_EQ(summary.count, 2u);
  EXPECT_EQ(summary.total_samples, 1440u);
  EXPECT_EQ(summary.total_duration_ms, 30.0);
  EXPECT_DOUBLE_EQ(summary.chunk_rate, 4.0);
  EXPECT_FLOAT_EQ(summary.average_level, 0.3f);
  // One instant: span 0 and rate 0; a later metric stamped earlier never makes a negative span.
  batch = {{t0, 1, 1, 1, 0}, {t0, 2, 1, 1, 0}, {t0 - 1s, 3, 1, 1, 0}};
  EXPECT_EQ(batch_processor::fold_metrics(batch).span, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(batch_processor::fold_metrics(batch).chunk_rate, 0.0);
}

TEST(AudioMetrics, BatchesByCountThenByQuietPeriodThenAtTheEnd) {
  using batch_processor::AudioMetric;
  using batch_processor::AudioMetricsSummary;
  shell::Runtime runtime{2};
  auto summaries = std::make_shared<batch_processor::SharedList<AudioMetricsSummary>>();
  auto [tx, rx] = shell::unbounded_channel<AudioMetric>();
  auto done = batch_processor::BatchProcessor<AudioMetric, AudioMetricsSummary>::start(runtime, std::move(rx), batch_processor::fold_metrics,
                                                                                         summaries, 50, 200ms);
  const auto counts = [&] {
    std::vector<std::size_t> out;
    for (const auto& s : summaries->snapshot()) out.push_back(s.count);
    return out;
  };
  const auto wait_for = [&](std::size_t n) {
    EXPECT_TRUE(test_support::eventually([&] { return counts().size() >= n; })) << n << " summaries";
  };
  for (int i = 0; i < 120; ++i) tx.send({std::chrono::steady_clock::now(), std::uint64_t(i), 480, 10.0, 0.1f});
  wait_for(2);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{50, 50}));  // the 20 wait for a quiet period
  wait_for(3);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{50, 50, 20}));
  for (int i = 0; i < 7; ++i) tx.send({std::chrono::steady_clock::now(), std::uint64_t(i), 480, 10.0, 0.1f});
  { auto gone = std::move(tx); }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{50, 50, 20, 7}));
}

}  // namespace
}  // namespace app_lib::audio
