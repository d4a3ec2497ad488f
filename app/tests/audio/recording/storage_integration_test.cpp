// Recording storage end to end with the real FFmpeg: the mix through the accumulation, the consent
// gate and the checkpoints into "audio.mp4"; failures of FFmpeg and of the files on the way; and
// the recovery of what a recording left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>

#include "audio/codec/audio_check.h"
#include "audio/recording/checkpoint_join.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/recording_saver.h"
#include "audio/ffmpeg_tools.h"
#include "recording/live_mark.h"
#include "recording/metadata_file.h"
#include "saver_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/small_disk.h"

namespace app_lib::audio {
namespace {

namespace fs = std::filesystem;
using incremental_saver::IncrementalAudioSaver;
using recording_saver::RecordingSaver;
using test::SaverFixture;

constexpr double kFrame = 1024.0 / 48000;  // one AAC frame

const encode_ffmpeg::FfmpegRun kReal = encode_ffmpeg::FfmpegRun::with_program("/usr/bin/ffmpeg");

// The audio stream as it decodes, not the length its container states: `seconds` of it, give or
// take the last AAC frame's padding.
void expect_audio(const fs::path& file, double seconds) {
  const auto probe = test::ffprobe(file);
  ASSERT_TRUE(probe) << file;
  EXPECT_EQ(probe->codec, "aac");
  EXPECT_EQ(probe->sample_rate, 48000);
  EXPECT_EQ(probe->channels, 1);
  const double decoded = double(test::decode(file).size()) / 48000;
  EXPECT_LE(std::abs(decoded - seconds), kFrame) << "decoded " << decoded << " s";
}

// The file plays exactly what was fed: as many samples (and the last frame's padding) and, in
// every 5 ms, the fed audio give or take the coding's noise. A join that leaves a hole, a dip or
// an encoder's priming or padding in the middle fails it.
void expect_as_fed(const fs::path& file, const std::vector<float>& fed) {
  const auto decoded = test::decode(file);
  ASSERT_GE(decoded.size(), fed.size()) << "decoded " << decoded.size() << ", fed " << fed.size();
  EXPECT_LT(decoded.size(), fed.size() + 1024) << "decoded " << decoded.size() << ", fed " << fed.size();
  constexpr std::size_t kWindow = 240;
  std::size_t bad = 0;
  for (std::size_t at = 0; at + kWindow <= fed.size(); at += kWindow) {
    double error = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) error += double(decoded[i] - fed[i]) * (decoded[i] - fed[i]);
    error = std::sqrt(error / kWindow);
    if (error > 0.01 && bad++ < 5) ADD_FAILURE() << "at " << double(at) / 48000 << " s the file differs from what was fed by " << error;
  }
  EXPECT_EQ(bad, 0u);
}

// The mix test::feed and test::mix_chunk hand over, from its start.
std::vector<float> mix_fed(std::uint64_t samples) { return test::mix_chunk(samples, 0).data; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecordingStorage, SeventyFiveSecondsThroughAccumulationGateAndCheckpoints) {
  test_support::LogCapture log;
  SaverFixture f;
  RecordingSaver saver(f.runtime, f.options());
  saver.set_meeting_name("Quarterly review");
  persistence_gate::HoldHandle hold(600.0);
  saver.set_hold(hold, [] {});
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  saver.set_device_info("Built-in Microphone", "Speakers");

  std::uint64_t next = test::feed(tx, 10.2);  // held: the consent question is still open
  ASSERT_TRUE(test_support::eventually([&] { return hold.status().buffered_seconds >= 10.2; })) << "the held audio";
  EXPECT_TRUE(f.files_on_disk().empty());
  ASSERT_TRUE(saver.release_hold());
  next = test::feed(tx, 75.0 - 10.2, next);
  EXPECT_EQ(next, 75u * 48000);
  saver.add_transcript_segment({"seg_1", "Welcome", 0.5, 2.0, 1.5, "00:00", 0.93f, 1});
  saver.set_stopped_at_if_absent("2025-03-04T09:31:27+00:00");
  { auto end = std::move(tx); }  // the pipeline has sent the recording's end

  auto saved = saver.stop_and_save(f.app, 75.0);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  const fs::path folder = *saver.meeting_folder();
  EXPECT_EQ(fs::path(**saved), folder / "audio.mp4");
  expect_audio(folder / "audio.mp4", 75.0);
  // The recording's mark stays until the stop hands it on; then the folder holds the meeting alone.
  EXPECT_TRUE(fs::exists(folder / brisel_core::recording::live_mark::kMarkFile));
  saver.take_live_marks().reset();
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"audio.mp4", "metadata.json", "transcripts.json"}));
  // Whole AAC frames per checkpoint; the first one's file also holds the encoder's priming.
  EXPECT_EQ(log.count("Saved checkpoint 1: 29.97s of audio (1438720 samples)"), 1u);
  EXPECT_EQ(log.count("Saved checkpoint 2: 29.99s of audio (1439744 samples)"), 1u);
  EXPECT_EQ(log.count("Saved checkpoint 3: 15.03s of audio (721536 samples)"), 1u);

  auto metadata = brisel_core::recording::metadata_file::read(folder);
  ASSERT_TRUE(metadata);
  EXPECT_EQ((*metadata)["status"], "completed");
  EXPECT_EQ((*metadata)["duration_seconds"], 75.0);
  EXPECT_EQ((*metadata)["completed_at"], "2025-03-04T09:31:27+00:00");
  EXPECT_EQ((*metadata)["devices"]["system_audio"], "Speakers");

  ASSERT_EQ(f.saved_events.size(), 1u);
  EXPECT_EQ(f.saved_events[0].dump(), nlohmann::json({{"audio_file", (folder / "audio.mp4").string()},
                                                       {"meeting_folder", folder.string()},
                                                       {"meeting_name", "Quarterly review"},
                                                       {"transcript_file", (folder / "transcripts.json").string()}})
                                          .dump());
  EXPECT_TRUE(saver.get_transcript_segments().empty());
}

// Feeds `seconds` of audio through an FFmpeg that waits `delay_seconds` before each checkpoint and
// saves: the whole recording must come out, with no give-up on the drain.
void expect_whole_save_behind_a_slow_encoder(const char* delay_seconds, std::size_t samples_per_checkpoint,
                                             std::chrono::seconds drain_timeout, double seconds) {
  test_support::LogCapture log;
  SaverFixture f;
  const fs::path slow = f.root.path() / "slow-ffmpeg";
  std::ofstream(slow) << "#!/bin/sh\nsleep " << delay_seconds << "\nexec /usr/bin/ffmpeg \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  auto options = f.options(encode_ffmpeg::FfmpegRun::with_program(slow));
  options.checkpoints.samples_per_checkpoint = samples_per_checkpoint;
  options.drain_timeout = drain_timeout;
  RecordingSaver saver(f.runtime, options);
  saver.set_meeting_name("Slow encoder");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  test::feed(tx, seconds);
  { auto end = std::move(tx); }

  auto saved = saver.stop_and_save(f.app, seconds);
  ASSERT_TRUE(saved && *saved) << (saved ? "nothing saved" : saved.error());
  expect_audio(**saved, seconds);
  EXPECT_EQ(log.count_starting("The recording's audio did not end within"), 0u);
}

// An FFmpeg that takes a second for every checkpoint leaves the save a tail that takes longer to
// encode than the save's limit: the limit is on a stall, so every chunk still reaches the file.
TEST(RecordingStorage, ASlowButSteadyTailIsWaitedForWhole) {
  // One checkpoint for every 600 ms chunk: ten seconds of encoding behind the stop.
  expect_whole_save_behind_a_slow_encoder("1", 28800, std::chrono::seconds(4), 6.0);
}

// One checkpoint's encoding can outlast the limit on a loaded machine: the task is writing, not
// stalled, so the chunks still queued behind it are saved too.
TEST(RecordingStorage, AnEncodingLongerThanTheLimitIsWaitedFor) {
  expect_whole_save_behind_a_slow_encoder("3", 3 * 48000, std::chrono::seconds(1), 7.2);
}

TEST(RecordingStorage, ShortRecordingIsOneCheckpointWrittenAtTheStop) {
  test_support::LogCapture log;
  SaverFixture f;
  RecordingSaver saver(f.runtime, f.options());
  saver.set_meeting_name("Quick call");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  test::feed(tx, 12.3);
  { auto end = std::move(tx); }
  auto saved = saver.stop_and_save(f.app, std::nullopt);
  ASSERT_TRUE(saved && *saved) << (saved ? "nothing saved" : saved.error());
  expect_audio(**saved, 12.3);
  EXPECT_EQ(log.count("Successfully merged 1 checkpoints into the meeting's audio"), 1u);
}

// A checkpoint gone before the stop (deleted by hand, or with its folder) is not the end of the
// meeting's audio: the rest is joined with silence in its place, so that every later second keeps
// its time, and the second lost is counted.
TEST(RecordingStorage, ADeletedCheckpointIsSilenceInTheSavedAudioAndCountedAsLost) {
  SaverFixture f;
  auto options = f.options();
  options.checkpoints.samples_per_checkpoint = 48000;  // cheap one-second checkpoints
  RecordingSaver saver(f.runtime, options);
  saver.set_meeting_name("Lost part");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  test::feed(tx, 3.7);  // checkpoints of 46,080, then 47,104 samples; the last 0.8 s at the stop
  { auto end = std::move(tx); }
  const fs::path folder = *saver.meeting_folder();
  const fs::path checkpoints = folder / ".checkpoints";
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(checkpoints / "audio_chunk_002.mp4"); })) << "the second checkpoint";
  ASSERT_TRUE(fs::remove(checkpoints / "audio_chunk_001.mp4"));

  auto saved = saver.stop_and_save(f.app, 3.7);
  ASSERT_TRUE(saved) << saved.error();
  const auto decoded = test::decode(folder / "audio.mp4");
  EXPECT_NEAR(double(decoded.size()) / 48000, 3.7, kFrame);
  const auto levels = test::window_levels(decoded, 4800);
  EXPECT_LT(levels[15], 0.001) << "the lost second is silence";
  EXPECT_GT(levels[5], 0.05);
  EXPECT_GT(levels[25], 0.05) << "the audio after it keeps its time";
  EXPECT_NEAR(saver.audio_loss()->seconds_lost, 47104.0 / 48000, 0.001);
  EXPECT_EQ((*brisel_core::recording::metadata_file::read(folder))["audio_problem"]["seconds_lost"], saver.audio_loss()->seconds_lost);
  EXPECT_FALSE(fs::exists(checkpoints));
}

// A steady tone of fed samples: 440 Hz at 0.3.
recording_state::AudioChunk tone_chunk(std::size_t n, std::uint64_t first_sample) {
  recording_state::AudioChunk chunk;
  chunk.data.resize(n);
  for (std::size_t i = 0; i < n; ++i) chunk.data[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(first_sample + i) / 48000.0));
  chunk.sample_rate = 48000;
  return chunk;
}

// One encoder for the meeting: the checkpoints join into one continuous stream, with no silent
// seam at the joins and no more samples than were recorded (give or take the last frame's padding).
TEST(RecordingStorage, ASteadyToneComesOutWholeAcrossCheckpointJoins) {
  test_support::LogCapture log;
  SaverFixture f;
  const fs::path folder = f.root.path() / "meeting";
  fs::create_directories(folder / ".checkpoints");
  incremental_saver::CheckpointOptions options;
  options.samples_per_checkpoint = 48000;  // one-second checkpoints: five joins
  options.ffmpeg = kReal;
  auto writer = IncrementalAudioSaver::create(folder, 48000, options);
  ASSERT_TRUE(writer) << writer.error();
  std::uint64_t fed = 0;
  for (int i = 0; i < 56; ++i, fed += 4800) ASSERT_TRUE(writer->add_chunk(tone_chunk(4800, fed)));
  fed += 1234;
  ASSERT_TRUE(writer->add_chunk(tone_chunk(1234, fed - 1234)));
  auto audio = writer->finalize();
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(log.count_starting("Saved checkpoint 6: "), 1u);
  EXPECT_EQ(log.count_starting("Saved checkpoint 7: "), 0u);
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));

  const auto samples = test::decode(*audio);
  EXPECT_GE(samples.size(), fed);
  EXPECT_LT(samples.size(), fed + 1024) << "fed " << fed;
  const auto levels = test::window_levels(std::vector<float>(samples.begin(), samples.begin() + std::min<std::size_t>(fed, samples.size())), 480);
  const double steady = 0.3 / std::sqrt(2.0);
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_GE(levels[i], 0.3 * steady) << "dropout at " << double(i * 480) / 48000 << " s";
}

// An FFmpeg that takes no audio for a while (starved of CPU): the writer hands every chunk over
// without waiting for it, each closed segment is on disk as its WAV file meanwhile, and once FFmpeg
// runs the one encoder catches up: no fall-back, one continuous stream.
TEST(RecordingStorage, AStalledFfmpegNeverHoldsTheWriterBack) {
  test_support::LogCapture log;
  SaverFixture f;
  const fs::path folder = f.root.path() / "meeting";
  const fs::path checkpoints = folder / ".checkpoints";
  fs::create_directories(checkpoints);
  const fs::path gate = f.root.path() / "gate";
  const fs::path stalled = f.root.path() / "stalled-ffmpeg";
  std::ofstream(stalled) << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.05; done\nexec /usr/bin/ffmpeg \"$@\"\n";
  fs::permissions(stalled, fs::perms::owner_all);
  incremental_saver::CheckpointOptions options;
  options.samples_per_checkpoint = 48000;
  options.ffmpeg = encode_ffmpeg::FfmpegRun::with_program(stalled);
  options.ffmpeg.encode_timeout = std::chrono::seconds(60);  // a writer that waits would wait that long, then fall back
  auto writer = IncrementalAudioSaver::create(folder, 48000, options);
  ASSERT_TRUE(writer) << writer.error();
  std::uint64_t fed = 0;
  // Ten times what FFmpeg's pipe holds.
  for (int i = 0; i < 40; ++i, fed += 4800) ASSERT_TRUE(writer->add_chunk(tone_chunk(4800, fed)));
  EXPECT_EQ(writer->checkpoint_count(), 4u);
  for (std::uint32_t n = 0; n < 4; ++n) EXPECT_TRUE(fs::exists(incremental_saver::checkpoint_path(checkpoints, n, ".wav"))) << n;
  std::ofstream(gate) << "";

  auto audio = writer->finalize();
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(log.count_starting("The recording's encoder failed"), 0u);
  const auto samples = test::decode(*audio);
  EXPECT_GE(samples.size(), fed);
  EXPECT_LT(samples.size(), fed + 1024) << "fed " << fed;
}

// The recorder ends without a stop, either dropped with its encoder killed as a crash would, or
// told that the program quits: every segment FFmpeg finished is kept, the open ones come from
// their WAV files, and the recovery joins them into what was recorded.
TEST(RecordingStorage, ARecordingLeftRunningIsRecoveredFromItsSegmentsAndWavFiles) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "dropped");
    SaverFixture f;
    const fs::path folder = f.root.path() / "meeting";
    const fs::path checkpoints = folder / ".checkpoints";
    fs::create_directories(checkpoints);
    incremental_saver::CheckpointOptions options;
    options.samples_per_checkpoint = 48000;
    options.ffmpeg = kReal;
    std::uint64_t fed = 0;
    {
      auto writer = IncrementalAudioSaver::create(folder, 48000, options);
      ASSERT_TRUE(writer) << writer.error();
      for (int i = 0; i < 34; ++i, fed += 4800) ASSERT_TRUE(writer->add_chunk(tone_chunk(4800, fed)));
      // Let FFmpeg finish two segments (each is put in place as soon as FFmpeg reports it); the
      // next chunk settles them.
      ASSERT_TRUE(test_support::eventually([&] { return fs::exists(checkpoints / "audio_chunk_001.mp4"); })) << "the first two segments";
      ASSERT_TRUE(writer->add_chunk(tone_chunk(4800, fed)));
      fed += 4800;
      std::size_t finished = 0;
      for (const auto& name : names_in(checkpoints)) finished += name.ends_with(".mp4") && !name.starts_with(".");
      ASSERT_GE(finished, 2u);
      if (quit) {
        ASSERT_TRUE(writer->keep_pending_for_recovery());
      }
    }
    for (const auto& name : names_in(checkpoints)) EXPECT_FALSE(name.ends_with(".partial")) << name;
    EXPECT_FALSE(fs::exists(folder / "audio.mp4")) << "nothing is merged";

    auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->chunk_count, 4u) << "three whole segments and the open one";
    // The open segment's WAV file continues the stream: no seam where it joins.
    expect_as_fed(folder / "audio.mp4", tone_chunk(fed, 0).data);
  }
}

// FFmpeg goes away in the middle of a recording and comes back: the writer keeps at most about
// two checkpoints in memory, puts the rest on disk, and the final file has every sample.
TEST(RecordingStorage, FfmpegFailingMidRecordingLosesNothingAndKeepsMemoryBounded) {
  test_support::LogCapture log;
  SaverFixture f;
  const fs::path folder = f.root.path() / "meeting";
  fs::create_directories(folder / ".checkpoints");
  const fs::path program = f.root.path() / "ffmpeg";
  fs::create_symlink("/usr/bin/ffmpeg", program);
  auto switch_to = [&](const char* target) {
    fs::remove(program);
    fs::create_symlink(target, program);
  };
  incremental_saver::CheckpointOptions options;
  options.samples_per_checkpoint = 24000;  // half-second checkpoints
  options.ffmpeg = encode_ffmpeg::FfmpegRun::with_program(program);
  options.one_encoder = false;  // FFmpeg is started for each checkpoint, so the switch takes
  auto writer = IncrementalAudioSaver::create(folder, 48000, options);
  ASSERT_TRUE(writer) << writer.error();

  constexpr std::size_t kChunk = 4800;
  std::uint64_t fed = 0;
  std::uint64_t most_pending = 0;
  auto feed_seconds = [&](double seconds) {
    for (double t = 0; t < seconds - 1e-9; t += 0.1) {
      (void)writer->add_chunk(test::mix_chunk(kChunk, fed));
      fed += kChunk;
      most_pending = std::max(most_pending, writer->pending_samples());
    }
  };
  feed_seconds(1.0);
  EXPECT_EQ(writer->checkpoint_count(), 2u);
  switch_to("/bin/false");  // FFmpeg now fails every time
  feed_seconds(3.0);
  EXPECT_LE(most_pending, 2 * 24000u + kChunk);
  EXPECT_GE(log.count_starting("Encoding keeps failing: kept"), 2u);
  switch_to("/usr/bin/ffmpeg");
  feed_seconds(1.05);

  auto audio = writer->finalize();
  ASSERT_TRUE(audio) << audio.error();
  expect_audio(*audio, double(fed) / 48000);
  expect_as_fed(*audio, mix_fed(fed));
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
}

// An FFmpeg that hangs until its time-out: the writer must not wait that long on every chunk, or
// the audio arriving meanwhile piles up in the pipeline's channel. With chunks arriving in real
// time, the backlog (a queue fed every 100 ms and served as fast as add_chunk returns) stays
// under two checkpoints, and nothing is lost.
TEST(RecordingStorage, AHangingFfmpegIsBackedOffAndTheBacklogStaysUnderTwoCheckpoints) {
  SaverFixture f;
  const fs::path folder = f.root.path() / "meeting";
  fs::create_directories(folder / ".checkpoints");
  const fs::path program = f.root.path() / "hanging-ffmpeg";
  std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(program, fs::perms::owner_all);
  incremental_saver::CheckpointOptions options;
  options.samples_per_checkpoint = 48000;  // one-second checkpoints
  options.ffmpeg = encode_ffmpeg::FfmpegRun::with_program(program);
  options.ffmpeg.encode_timeout = std::chrono::milliseconds(250);
  auto writer = IncrementalAudioSaver::create(folder, 48000, options);
  ASSERT_TRUE(writer) << writer.error();

  constexpr std::size_t kChunk = 4800;
  constexpr double kArrival = 0.1;  // seconds between chunks
  std::uint64_t fed = 0;
  double backlog = 0;
  double worst = 0;
  for (int i = 0; i < 100; ++i) {
    const auto began = std::chrono::steady_clock::now();
    (void)writer->add_chunk(test::mix_chunk(kChunk, fed));
    fed += kChunk;
    const double served = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    backlog = std::max(0.0, backlog + served - kArrival);
    worst = std::max(worst, backlog);
  }
  EXPECT_LT(worst, 2 * 1.0) << "seconds of audio waiting behind the writer";
  EXPECT_LE(writer->pending_samples(), 48000u + kChunk);

  // Nothing was lost: what went to disk, and what still waited, make the whole recording.
  ASSERT_TRUE(writer->keep_pending_for_recovery());
  auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  // The WAV files the given-up encoder left join without a seam.
  expect_audio(folder / "audio.mp4", double(fed) / 48000);
  expect_as_fed(folder / "audio.mp4", mix_fed(fed));
}

// The program quits while recording: what waits for the next checkpoint goes to disk, the
// recording itself is not finished, and the recovery then finds all of it.
TEST(RecordingStorage, AQuitWhileRecordingKeepsTheUnfinishedCheckpointForTheRecovery) {
  SaverFixture f;
  const fs::path folder = f.root.path() / "meeting";
  fs::create_directories(folder / ".checkpoints");
  incremental_saver::CheckpointOptions options;
  options.samples_per_checkpoint = 24000;
  options.ffmpeg = kReal;
  options.one_encoder = false;  // the encoding per checkpoint, after the one encoder failed
  auto writer = IncrementalAudioSaver::create(folder, 48000, options);
  ASSERT_TRUE(writer);
  std::uint64_t fed = 0;
  for (int i = 0; i < 7; ++i, fed += 4800) ASSERT_TRUE(writer->add_chunk(test::mix_chunk(4800, fed)));
  ASSERT_EQ(writer->checkpoint_count(), 1u);
  ASSERT_EQ(writer->pending_samples(), 2 * 4800u);
  // The open checkpoint is on disk already, not only in memory: a kill now would keep it.
  EXPECT_GE(fs::file_size(folder / ".checkpoints" / "audio_chunk_001.wav"), 2 * 4800u * sizeof(float));

  ASSERT_TRUE(writer->keep_pending_for_recovery());
  EXPECT_EQ(writer->pending_samples(), 0u);
  EXPECT_EQ(names_in(folder / ".checkpoints"), (std::vector<std::string>{"audio_chunk_000.mp4", "audio_chunk_001.wav"}));
  EXPECT_FALSE(fs::exists(folder / "audio.mp4")) << "nothing is merged";

  auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  expect_audio(folder / "audio.mp4", double(fed) / 48000);
  expect_as_fed(folder / "audio.mp4", mix_fed(fed));
}

// FFmpeg fails to the very end: the stop fails, nothing of the audio is lost on disk, and the
// recovery makes the whole file once FFmpeg works again.
TEST(RecordingStorage, FfmpegFailingUntilTheStopLeavesEverythingForTheRecovery) {
  SaverFixture f;
  const fs::path folder = f.root.path() / "meeting";
  fs::create_directories(folder / ".checkpoints");
  incremental_saver::CheckpointOptions options;
  options.samples_per_checkpoint = 24000;
  options.ffmpeg = encode_ffmpeg::FfmpegRun::with_program("/bin/false");
  auto writer = IncrementalAudioSaver::create(folder, 48000, options);
  ASSERT_TRUE(writer);
  std::uint64_t fed = 0;
  for (int i = 0; i < 27; ++i, fed += 4800) (void)writer->add_chunk(test::mix_chunk(4800, fed));
  auto failed = writer->finalize();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "FFmpeg process failed with status: exit status: 1");
  const auto kept = names_in(folder / ".checkpoints");
  EXPECT_FALSE(kept.empty());
  for (const auto& name : kept) EXPECT_TRUE(name.ends_with(".wav")) << name;
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  EXPECT_EQ(incremental_saver::has_recoverable_audio(folder), true);

  auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->status, "success");
  expect_audio(folder / "audio.mp4", double(fed) / 48000);
  expect_as_fed(folder / "audio.mp4", mix_fed(fed));
}

// An FFmpeg that hangs at the stop, the one encoder's and the join's alike: the save gives up on
// each at its first stall instead of waiting for FFmpeg's own time-outs (the page hears of it
// within the stall twice), and the audio stays on disk, whole, for the recovery. One that spins on
// the spot (it runs, and nothing comes of it) is given up on too, after its ten stalls.
TEST(RecordingStorage, AHangingFfmpegAtTheStopFailsTheSaveAtItsStallAndKeepsTheAudio) {
  for (const auto& [name, script] : {std::pair{"sleeping", "exec sleep 600"}, std::pair{"spinning", "while :; do :; done"}}) {
    SCOPED_TRACE(name);
    SaverFixture f;
    const fs::path program = f.root.path() / "hanging-ffmpeg";
    std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(program, fs::perms::owner_all);
    auto options = f.options(encode_ffmpeg::FfmpegRun::with_program(program));
    options.checkpoints.stop_stall = std::chrono::seconds(1);
    RecordingSaver saver(f.runtime, options);
    saver.set_meeting_name("Hanging");
    auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
    saver.start_accumulation(true, std::move(rx));
    const std::uint64_t fed = test::feed(tx, 4.2);
    { auto end = std::move(tx); }
    const auto began = std::chrono::steady_clock::now();
    auto saved = saver.stop_and_save(f.app, 4.2);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to finalize audio: FFmpeg made no progress for 1 s and was stopped");
    EXPECT_LT(took, options.checkpoints.ffmpeg.encode_timeout) << "the save waited for FFmpeg's own time-out";
    EXPECT_TRUE(f.saved_events.empty());

    const fs::path folder = *saver.meeting_folder();
    EXPECT_EQ(incremental_saver::has_recoverable_audio(folder), true);
    auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
    ASSERT_TRUE(recovered) << recovered.error();
    expect_as_fed(folder / "audio.mp4", mix_fed(fed));
  }
}

// An FFmpeg that shows no progress for longer than the stop's stall while it is busy (what a start
// on a loaded machine looks like: loading its libraries, waiting for a processor), the one
// encoder's and the join's alike: it is waited for, and the save ends whole with one encoder.
TEST(RecordingStorage, AnFfmpegBusyLongerThanTheStallIsWaitedFor) {
  test_support::LogCapture log;
  SaverFixture f;
  const fs::path program = f.root.path() / "busy-ffmpeg";
  // Three seconds of the shell's own work (no child, no sleep) before each FFmpeg starts.
  std::ofstream(program) << "#!/bin/bash\nwhile [ $SECONDS -lt 3 ]; do :; done\nexec /usr/bin/ffmpeg \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  auto options = f.options(encode_ffmpeg::FfmpegRun::with_program(program));
  options.checkpoints.stop_stall = std::chrono::seconds(1);
  RecordingSaver saver(f.runtime, options);
  saver.set_meeting_name("Busy");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  const std::uint64_t fed = test::feed(tx, 4.2);
  { auto end = std::move(tx); }
  auto saved = saver.stop_and_save(f.app, 4.2);
  ASSERT_TRUE(saved && *saved) << (saved ? "nothing saved" : saved.error());
  EXPECT_EQ(log.count_starting("The recording's encoder did not end well"), 0u);
  expect_as_fed(**saved, mix_fed(fed));
}

// The stop's time limit ran out: the FFmpeg of the save is killed, and what the writer held is
// kept on disk beside the checkpoints for the recovery.
TEST(RecordingStorage, AbandonedSaveKillsFfmpegAndKeepsTheAudioForTheRecovery) {
  SaverFixture f;
  RecordingSaver saver(f.runtime, f.options());
  saver.set_meeting_name("Abandoned");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  test::feed(tx, 2.4);
  { auto end = std::move(tx); }
  saver.cancel_ffmpeg();
  auto saved = saver.stop_and_save(f.app, 2.4);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to finalize audio: FFmpeg was stopped: the encoding was cancelled");
  const fs::path folder = *saver.meeting_folder();
  const auto kept = names_in(folder / ".checkpoints");
  ASSERT_FALSE(kept.empty());
  for (const auto& name : kept) EXPECT_TRUE(name.starts_with("audio_chunk_") && name.ends_with(".wav")) << name;
  auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  expect_audio(folder / "audio.mp4", 2.4);
  expect_as_fed(folder / "audio.mp4", mix_fed(std::llround(2.4 * 48000)));
}

// A meeting of more than 1,000 checkpoints: the recovery joins them in number order, not name
// order (in which audio_chunk_1000.mp4 would follow audio_chunk_100.mp4).
TEST(RecordingStorage, RecoveryOfMoreThanAThousandCheckpointsKeepsNumberOrder) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path checkpoints = dir.path() / ".checkpoints";
  fs::create_directories(checkpoints);
  // Three short distinct clips, copied under 1,001 names: silence everywhere but a loud clip at
  // number 100 and a softer one at 1000, the last.
  auto clip = [&](float amplitude, const char* name) {
    std::vector<float> s(4800);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    if (amplitude == 0.0f) std::fill(s.begin(), s.end(), 1e-4f);
    const fs::path p = dir.path() / name;
    EXPECT_TRUE(encode_ffmpeg::encode_single_audio(std::as_bytes(std::span(s)), 48000, 1, p, kReal));
    return p;
  };
  const fs::path quiet = clip(0.0f, "quiet.mp4");
  const fs::path loud = clip(0.8f, "loud.mp4");
  const fs::path soft = clip(0.3f, "soft.mp4");
  for (std::uint32_t n = 0; n <= 1000; ++n) {
    const fs::path& source = n == 100 ? loud : n == 1000 ? soft : quiet;
    fs::copy_file(source, incremental_saver::checkpoint_path(checkpoints, n));
  }
  std::ofstream(checkpoints / "notes.txt") << "not audio";
  fs::copy_file(loud, checkpoints / "AUDIO.MP4");  // not ".mp4": left out

  auto recovered = incremental_saver::recover_audio_from_checkpoints(dir.path(), kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->chunk_count, 1001u);
  EXPECT_EQ(recovered->to_json(), R"({"status":"success","chunk_count":1001,"estimated_duration_seconds":30030.0,"audio_file_path":")" +
                                      (dir.path() / "audio.mp4").string() + R"(","message":"Successfully recovered 1001 audio chunks"})");

  // In the joined audio the loud clip comes about a tenth of the way in and the soft one last.
  const auto levels = test::window_levels(test::decode(dir.path() / "audio.mp4"), 2400);
  ASSERT_GT(levels.size(), 1000u);
  std::optional<std::size_t> loud_at;
  for (std::size_t i = 0; i < levels.size() && !loud_at; ++i) {
    if (levels[i] > 0.4) loud_at = i;
  }
  ASSERT_TRUE(loud_at);
  // Past the loud clip (its edges included) only the soft one is heard.
  std::optional<std::size_t> soft_at;
  for (std::size_t i = *loud_at + 6; i < levels.size(); ++i) {
    EXPECT_LT(levels[i], 0.4) << "loud audio again at window " << i;
    if (levels[i] > 0.15 && !soft_at) soft_at = i;
  }
  ASSERT_TRUE(soft_at);
  EXPECT_NEAR(double(*loud_at) / levels.size(), 100.0 / 1001, 0.02);
  EXPECT_GT(double(*soft_at) / levels.size(), 0.98);
}

// A folder written before the one encoder, each checkpoint encoded on its own with its priming
// marked: the recovery joins it exactly as it always did, skipping nothing more.
TEST(RecordingStorage, RecoveryOfCheckpointsEncodedOneByOneJoinsThemAsBefore) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path checkpoints = dir.path() / ".checkpoints";
  fs::create_directories(checkpoints);
  std::vector<fs::path> files;
  for (std::uint32_t n = 0; n < 3; ++n) {
    const auto chunk = tone_chunk(48000, n * 48000u);
    files.push_back(incremental_saver::checkpoint_path(checkpoints, n));
    ASSERT_TRUE(encode_ffmpeg::encode_single_audio(std::as_bytes(std::span(chunk.data)), 48000, 1, files.back(), kReal));
  }
  ASSERT_TRUE(encode_ffmpeg::merge_audio_files(files, dir.path() / "plain.mp4", kReal));

  auto recovered = incremental_saver::recover_audio_from_checkpoints(dir.path(), kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->chunk_count, 3u);
  EXPECT_EQ(test::decode(dir.path() / "audio.mp4"), test::decode(dir.path() / "plain.mp4"));
}

TEST(RecordingStorage, RecoveryAnswersWhenThereIsNothingToRecover) {
  brisel_core::test_support::ScratchDir dir;
  EXPECT_EQ(incremental_saver::has_recoverable_audio(dir.path()), false);
  auto none = incremental_saver::recover_audio_from_checkpoints(dir.path(), kReal);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json(), R"({"status":"none","chunk_count":0,"estimated_duration_seconds":0.0,"audio_file_path":null,"message":"No audio checkpoints found"})");
  fs::create_directories(dir.path() / ".checkpoints");
  std::ofstream(dir.path() / ".checkpoints" / ".audio_chunk_004.mp4.partial") << "killed half-way";
  EXPECT_EQ(incremental_saver::has_recoverable_audio(dir.path()), false);
  auto empty = incremental_saver::recover_audio_from_checkpoints(dir.path(), kReal);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message, "No audio checkpoint files found");
}

TEST(RecordingStorage, RecoveryOrder) {
  const std::vector<fs::path> files = {"/m/.checkpoints/audio_chunk_1000.mp4", "/m/.checkpoints/zz.mp4", "/m/.checkpoints/audio_chunk_101.mp4",
                                       "/m/.checkpoints/audio_chunk_100.mp4",  "/m/.checkpoints/a.mp4",  "/m/.checkpoints/audio_chunk_002.mp4",
                                       "/m/.checkpoints/audio_chunk_x.mp4"};
  std::vector<std::string> ordered;
  for (const auto& p : incremental_saver::order_checkpoint_files(files)) ordered.push_back(p.filename().string());
  EXPECT_EQ(ordered, (std::vector<std::string>{"audio_chunk_002.mp4", "audio_chunk_100.mp4", "audio_chunk_101.mp4", "audio_chunk_1000.mp4",
                                               "a.mp4", "audio_chunk_x.mp4", "zz.mp4"}));
}

}  // namespace
}  // namespace app_lib::audio

// --- A recorder killed mid-recording ---

namespace app_lib::audio {
namespace {

constexpr auto kCrashFolderVariable = "BRISEL_CRASH_TEST_RECORDINGS";

std::size_t count_mp4(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n += it->path().extension() == ".mp4";
  return n;
}

// The recorder the crash test starts and kills. It records faster than real time but, as a live
// capture on a loaded machine would, never runs more than 8.5 s ahead of the checkpoint being
// encoded (what arrives while FFmpeg works); it keeps the number of samples it has handed over in
// "progress" beside the recordings.
TEST(RecordingStorageCrashChild, RecordsUntilKilled) {
  const char* recordings = std::getenv(kCrashFolderVariable);
  if (!recordings) GTEST_SKIP() << "started only by RecordingStorage.KilledRecorderLeavesEveryCheckpointForTheRecovery";
  shell::Runtime runtime{2};
  recording_saver::SaverOptions options;
  options.recordings_folder = [dir = fs::path(recordings)] { return dir; };
  options.checkpoints.ffmpeg = kReal;
  RecordingSaver saver(runtime, options);
  saver.set_meeting_name("Crash test");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  const fs::path checkpoints = *saver.meeting_folder() / ".checkpoints";
  const int progress = ::open((fs::path(recordings).parent_path() / "progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(progress, 0);
  constexpr std::uint64_t kCheckpoint = 30 * 48000;
  constexpr std::uint64_t kAhead = 48000 * 17 / 2;
  for (std::uint64_t sent = 0;;) {
    while (sent >= (count_mp4(checkpoints) + 1) * kCheckpoint + kAhead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = test::feed(tx, 0.6, sent);
    ASSERT_EQ(::pwrite(progress, &sent, sizeof sent, 0), static_cast<ssize_t>(sizeof sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}


// Starts the child case `name` of this program recording into `recordings`; its process id.
pid_t start_recorder(const std::string& name, const fs::path& recordings) {
  const std::string variable = std::string(kCrashFolderVariable) + "=" + recordings.string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + name;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(RecordingStorage, KilledRecorderLeavesEveryCheckpointForTheRecovery) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path recordings = dir.path() / "recordings";
  const pid_t pid = start_recorder("RecordingStorageCrashChild.RecordsUntilKilled", recordings);
  ASSERT_GT(pid, 0);

  // Wait for three finished checkpoints, then kill it while it goes on, at whatever point its
  // accumulation or FFmpeg has reached: most likely while the fourth is being encoded, with the
  // next 8.5 s waiting behind it.
  fs::path folder;
  // Generous: on a machine loaded many times over, FFmpeg may take minutes for what it does in
  // seconds when idle.
  const bool three = test_support::eventually(
      [&] {
        std::error_code ec;
        if (folder.empty() && fs::exists(recordings, ec)) {
          for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) folder = it->path();
        }
        return !folder.empty() && count_mp4(folder / ".checkpoints") >= 3;
      },
      std::chrono::seconds(400));
  EXPECT_TRUE(three) << "three checkpoints before the kill";
  // Then it records on for a while, so that the kill lands at no point chosen by the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(folder.empty()) << "the recorder made no meeting folder";
  const std::size_t written = count_mp4(folder / ".checkpoints");
  ASSERT_GE(written, 3u);

  std::uint64_t sent = 0;
  {
    std::ifstream progress(dir.path() / "progress", std::ios::binary);
    progress.read(reinterpret_cast<char*>(&sent), sizeof sent);
  }
  EXPECT_EQ((*brisel_core::recording::metadata_file::read(folder))["status"], "recording");

  auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  // Every finished checkpoint, and the open one from its WAV file.
  EXPECT_GE(recovered->chunk_count, written);
  // The open segment, and the one before it when FFmpeg had not finished it yet.
  EXPECT_LE(recovered->chunk_count, written + 2);
  const auto probe = test::ffprobe(folder / "audio.mp4");
  ASSERT_TRUE(probe);
  EXPECT_GE(probe->duration, 1439744.0 / 48000 * double(written) - kFrame);
  const double lost = double(sent) / 48000 - probe->duration;
  std::cout << "Killed after handing over " << double(sent) / 48000 << " s of audio; " << written << " checkpoints ("
            << probe->duration << " s) recovered; " << lost << " s lost" << std::endl;
  RecordProperty("lost_seconds", std::to_string(lost));
  // The open checkpoint was on disk as it grew: only what had not reached the writer is lost (at
  // most what arrived while FFmpeg encoded), not the checkpoint's 30 s on top of it.
  EXPECT_LT(lost, 30.0);

  // The recovered meeting no longer says "recording" for ever: it has an end and a length.
  const auto metadata = brisel_core::recording::metadata_file::read(folder);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ((*metadata)["status"], "completed");
  EXPECT_TRUE((*metadata)["completed_at"].is_string());
  ASSERT_TRUE((*metadata)["duration_seconds"].is_number());
  EXPECT_NEAR((*metadata)["duration_seconds"].get<double>(), probe->duration, 0.05);
}

// --- A disk that fills mid-recording ---

constexpr std::uint64_t kShortCheckpoint = 2 * 48000;

// What the full-disk test's recorder has handed over, in samples.
std::uint64_t handed_over(const fs::path& progress) {
  std::uint64_t sent = 0;
  std::ifstream in(progress, std::ios::binary);
  in.read(reinterpret_cast<char*>(&sent), sizeof sent);
  return sent;
}

// The checkpoints on disk (an MP4 and its WAV copy count once).
std::size_t count_checkpoints(const fs::path& dir) {
  std::set<std::string> numbers;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with("audio_chunk_")) numbers.insert(it->path().stem().string());
  }
  return numbers.size();
}

// The full-disk test's recorder: 2 s checkpoints, about four times faster than real time, its
// progress in a file outside the small disk (which it keeps writing to when the disk is full).
TEST(RecordingStorageCrashChild, RecordsOnASmallDiskUntilKilled) {
  const char* recordings = std::getenv(kCrashFolderVariable);
  if (!recordings) GTEST_SKIP() << "started only by RecordingStorage.ADiskFullForAWhileLosesNoGoodPieceAcrossAKill";
  shell::Runtime runtime{2};
  recording_saver::SaverOptions options;
  options.recordings_folder = [dir = fs::path(recordings)] { return dir; };
  options.checkpoints.ffmpeg = kReal;
  options.checkpoints.samples_per_checkpoint = kShortCheckpoint;
  RecordingSaver saver(runtime, options);
  saver.set_meeting_name("Full disk");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  const int progress = ::open((fs::path(recordings).parent_path().parent_path() / "progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(progress, 0);
  for (std::uint64_t sent = 0;;) {
    sent = test::feed(tx, 0.1, sent);
    ASSERT_EQ(::pwrite(progress, &sent, sizeof sent, 0), static_cast<ssize_t>(sizeof sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// The disk fills for a while in the middle of a recording, is freed, and the recorder is killed:
// no piece that FFmpeg could not finish is taken for a saved checkpoint (nor its WAV copy
// removed), the audio of the full stretch waited in memory and reached the disk once there was
// room, and the recovery gives every piece's audio, in place, with nothing removed that it did not
// join.
TEST(RecordingStorage, ADiskFullForAWhileLosesNoGoodPieceAcrossAKill) {
  brisel_core::test_support::ScratchDir dir;
  auto disk = brisel_core::test_support::SmallDisk::make(dir.path() / "disk", 48u << 20);
  if (!disk) GTEST_SKIP() << "a full disk is a tmpfs mount of the test's own, which needs root";
  const fs::path recordings = disk->path() / "recordings";
  const fs::path progress = dir.path() / "progress";
  const pid_t pid = start_recorder("RecordingStorageCrashChild.RecordsOnASmallDiskUntilKilled", recordings);
  ASSERT_GT(pid, 0);
  // Ends the recorder when the test stops early; never a process group or every process.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  fs::path checkpoints;
  auto wait_for = [](auto condition) { return test_support::eventually(condition, std::chrono::seconds(300)); };
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) checkpoints = it->path() / ".checkpoints";
    return !checkpoints.empty() && count_mp4(checkpoints) >= 2;
  }));
  // Full for about 8 s of audio (four checkpoints), then freed.
  disk->fill();
  const std::uint64_t full_at = handed_over(progress);
  ASSERT_TRUE(wait_for([&] { return handed_over(progress) >= full_at + 4 * kShortCheckpoint; }));
  disk->free();
  const std::uint64_t freed_at = handed_over(progress);
  // Once there is room the recording goes on to disk: the held audio, and more. Killed once the
  // closed checkpoints (each at least a segment long) reach past what was handed over by then.
  ASSERT_TRUE(wait_for([&] {
    const std::size_t closed = std::max<std::size_t>(count_checkpoints(checkpoints), 1) - 1;
    return closed * 94'208 >= freed_at + kShortCheckpoint;
  }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  reaper.pid = -1;
  const std::uint64_t sent = handed_over(progress);

  // Every MP4 in place decodes: a piece FFmpeg failed to end is never renamed into place.
  for (const auto& e : fs::directory_iterator(checkpoints)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("audio_chunk_") && e.path().extension() == ".mp4") {
      EXPECT_TRUE(audio_check::decoded_samples(e.path())) << name << " is in place but does not decode";
    }
  }

  // What the recorder left, each piece with what it decodes to: the failure's evidence.
  std::string left;
  for (const auto& file : [&] {
         std::vector<fs::path> files;
         for (const auto& e : fs::directory_iterator(checkpoints)) files.push_back(e.path());
         std::sort(files.begin(), files.end());
         return files;
       }()) {
    const auto samples = audio_check::decoded_samples(file);
    left += file.filename().string() + " " + (samples ? std::to_string(*samples) : std::string("unreadable")) + "\n";
  }
  SCOPED_TRACE("left on disk:\n" + left);
  const fs::path folder = checkpoints.parent_path();
  auto recovered = incremental_saver::recover_audio_from_checkpoints(folder, kReal);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->status, "success") << recovered->message;
  EXPECT_TRUE(recovered->message.starts_with("Successfully recovered")) << recovered->message;
  // The audio as it was handed over, without a gap: at least all of it up to the disk's freeing,
  // the full stretch included. (What was handed over later may still have waited for the writer
  // at the kill, on a loaded machine.)
  const auto decoded = test::decode(folder / "audio.mp4");
  const auto fed = mix_fed(sent);
  EXPECT_GE(decoded.size(), freed_at) << "decoded " << decoded.size() << " of " << fed.size() << "; " << freed_at << " before the disk was freed";
  // Its loudness, which the fed mix changes every second, in place: a piece left out, or silence
  // where audio was, moves or drops whole seconds of it. (Checkpoints encoded one by one after the
  // encoder failed may each gain or lose a few samples, so the samples themselves are not compared.)
  const std::size_t compared = std::min(decoded.size(), fed.size());
  const auto heard = test::window_levels(decoded, 4800);
  const auto expected = test::window_levels(fed, 4800);
  std::size_t bad = 0;
  for (std::size_t w = 0; (w + 1) * 4800 <= compared; ++w) {
    if ((w + 1) % 10 == 0 || w % 10 == 0) continue;  // a second's change of loudness falls here
    if (std::abs(heard[w] - expected[w]) > 0.02 && bad++ < 5) {
      ADD_FAILURE() << "at " << double(w) / 10 << " s the recovered audio is at " << heard[w] << ", fed at " << expected[w];
    }
  }
  EXPECT_EQ(bad, 0u);

  // Cleaning up removes what the checked join holds, which is everything here.
  auto kept = incremental_saver::remove_merged_checkpoints(folder);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, 0u);
  EXPECT_FALSE(fs::exists(checkpoints));
}

}  // namespace
}  // namespace app_lib::audio
