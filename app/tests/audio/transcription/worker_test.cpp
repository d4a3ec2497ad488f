// The live worker on scripted engines: the merge rule, backlog merging with its progress and
// falling-behind figures, skipping, sequence ids across recordings, lost segments, a model that
// went away mid-recording, and an engine that cannot be created.
#include "audio/transcription/worker.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/transcription/confidence.h"
#include "database/manager.h"
#include "record_flow/failure.h"
#include "sessions/actions.h"
#include "shell/app_handle.h"
#include "shell/channel.h"
#include "shell/runtime.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "transcription_fixture.h"

namespace app_lib::audio::transcription::worker {
namespace {

using namespace std::chrono_literals;
using engine::TranscriptionEngine;
using test_support::FakeProvider;
using test_support::Script;
using test_support::segment;

// The list hands out const elements, so the chunks are copied into the deque. That lets a table
// row spell its queue in braces.
std::deque<AudioChunk> queue_of(std::initializer_list<AudioChunk> chunks) { return std::deque<AudioChunk>(chunks); }

// Checks the two counting functions against each other on one queue: the size of the batch at its
// front, and the number of batches the whole queue falls into. A segment is given as start in
// seconds, length in seconds, chunk id and, where it matters, sample rate.
TEST(MergeRule, JoinsUpToTheGapAndLengthLimits) {
  struct Case {
    const char* name;
    std::deque<AudioChunk> queue;
    // Chunks that the next call would take from the front; 0 only for the empty queue in these
    // rows.
    std::size_t first_batch;
    // Calls needed to work off the whole queue. With three 10 s segments the first batch takes two
    // and the third is left for a second batch, so 2 and 2.
    std::size_t batches;
  };
  // Both limits include their end value. A segment ending at 1 s and one starting at 5 s are 4.0 s
  // apart and join. The length counts the inserted 0.3 s, not the real gap: 10 + 0.3 + 17.7 = 28.0
  // joins, although those two lie 0.5 s apart. The length limit does not hold back a first
  // segment, so one of 29 s still forms a batch and the queue can move on.
  const Case cases[] = {
      // 10 + 0.3 + 10 = 20.3 joins; + 0.3 + 10 = 30.6 does not.
      {"three 10 s, 1 s apart", queue_of({segment(0, 10, 1), segment(11, 10, 2), segment(22, 10, 3)}), 2, 2},
      {"gap of exactly 4.0 s", queue_of({segment(0, 1, 1), segment(5, 1, 2)}), 2, 1},
      {"gap of 4.0001 s", queue_of({segment(0, 1, 1), segment(5.0001, 1, 2)}), 1, 2},
      {"exactly 28.0 s joined", queue_of({segment(0, 10, 1), segment(10.5, 17.7, 2)}), 2, 1},
      {"28.0 s and a bit", queue_of({segment(0, 10, 1), segment(10.5, 17.71, 2)}), 1, 2},
      {"rates differ", queue_of({segment(0, 1, 1), segment(1.5, 1, 2, 48000)}), 1, 2},
      {"a first segment over 28 s goes alone", queue_of({segment(0, 29, 1), segment(29.1, 1, 2)}), 1, 2},
      {"empty", {}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_batch_size(c.queue), c.first_batch) << c.name;
    EXPECT_EQ(count_merge_batches(c.queue), c.batches) << c.name;
  }
}

// The silence put between segments has a fixed length, whatever the real pause was: here the first
// segment ends at 2 s, exactly where the second starts, and 0.3 s still goes between them.
TEST(MergeRule, MergedAudioHasThreeTenthsOfSilenceBetweenSegments) {
  EXPECT_FALSE(merge_chunks({}));
  auto b = segment(2, 0.5, 8);
  // A level other than zero makes the first sample after the silence recognisable, so a boundary
  // that is off by one sample shows.
  b.data.assign(b.data.size(), 0.5f);
  auto merged = merge_chunks({segment(1, 1, 7), b});
  ASSERT_TRUE(merged);
  // At 16 kHz: 1 s is 16000 samples, 0.3 s is 4800 and 0.5 s is 8000. The silence therefore fills
  // indexes 16000 to 20799, and the second segment starts at 20800.
  EXPECT_EQ(merged->data.size(), 16000u + 4800u + 8000u);
  EXPECT_EQ(merged->data[16000], 0.0f);
  EXPECT_EQ(merged->data[16000 + 4799], 0.0f);
  EXPECT_EQ(merged->data[16000 + 4800], 0.5f);
  // The joined chunk takes its start time and id from the first segment, which is what places the
  // resulting line in the recording.
  EXPECT_EQ(merged->timestamp, 1.0);
  EXPECT_EQ(merged->chunk_id, 7u);
}

// Each test drives the real worker task through a channel, with a scripted engine and clock behind
// the seams, and then reads what happened from the events the application emitted and from the
// script's own record of calls.
class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    script_ = std::make_shared<Script>();
    live().speech_detected_emitted.store(false);  // as each recording start does
  }

  // The script's clock is picked up when this is called, so a test that replaces script_ or
  // changes its settings should do so first. The engine is held by value in the closure, and a
  // worker that asks again gets the same one.
  WorkerSeams seams_for(TranscriptionEngine engine) {
    WorkerSeams seams;
    seams.engine = [engine](shell::AppHandle&) { return std::expected<TranscriptionEngine, std::string>(engine); };
    seams.clock = script_->clock;
    return seams;
  }
  WorkerSeams whisper_seams() { return seams_for(TranscriptionEngine{test_support::scripted_whisper(h_.data_dir() / "models", script_)}); }

  // Runs a whole task over `chunks`, the input closed after them.
  void run_all(WorkerSeams seams, std::vector<AudioChunk> chunks) {
    // The sender is later moved into a block of its own, whose end destroys it and closes the
    // channel. Without that the task would go on waiting for segments and the wait below would run
    // out.
    auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
    for (auto& c : chunks) tx.send(std::move(c));
    { auto closed = std::move(tx); }
    // By now the segments are in the channel and it is closed, so the task meets its complete
    // backlog at once. Tests that need segments to arrive at a certain moment drive the channel
    // themselves.
    auto task = start_transcription_task_with(h_.app(), std::move(rx), std::move(seams));
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  }

  // The payloads of `name`, from event number `since` on.
  std::vector<nlohmann::json> payloads(std::string_view name, std::size_t since = 0) {
    std::vector<nlohmann::json> out;
    // Events pile up over the life of the harness, so a test that runs several tasks passes the
    // count it noted before the run as `since` to see only the newer ones.
    const auto all = h_.events();
    for (std::size_t i = since; i < all.size(); ++i)
      if (all[i].name == name) out.push_back(all[i].payload);
    return out;
  }

  // The command table stays empty: these tests call the worker's functions directly.
  test_support::CommandHarness h_{[](ipc::CommandTable&) {}};
  // The progress belongs to the application, so this is the same object the running worker
  // updates. The tests use its counters to know when to go on.
  LiveProgress& live() { return live_progress(h_.app()); }
  std::shared_ptr<Script> script_;
};

TEST_F(WorkerTest, BacklogBehindASlowCallIsJoinedAndTheFiguresFollowIt) {
  // The first call is held until three joinable segments wait behind it; it takes 3 s.
  script_->hold_call = 0;
  // One entry per engine call, not per segment: the joined call takes 2000 ms for its three
  // segments together.
  script_->latency_ms = {3000, 2000};
  script_->texts = {"first", "joined"};
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(h_.app(), std::move(rx), whisper_seams());
  tx.send(segment(0, 1, 10));
  // The worker must be inside the first call before more is sent. The next segment starts only 1 s
  // after the first one ends, so it could otherwise be joined to it.
  script_->wait_until_held();
  tx.send(segment(2, 2, 11));
  tx.send(segment(5, 1, 12));
  tx.send(segment(8, 1.5, 13));
  // Sending only puts a segment in the channel; the worker still has to take it in. Releasing the
  // call before the count reaches 4 could split the three into smaller batches.
  EXPECT_TRUE(test_support::eventually([this] { return live().queued.load() >= 4; })) << "four chunks queued";
  script_->release();
  { auto closed = std::move(tx); }
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);

  // One call for the first segment, one for the three behind it with 0.3 s between them.
  EXPECT_EQ(script_->seen(), (std::vector<std::size_t>{16000, 32000 + 4800 + 16000 + 4800 + 24000}));
  const auto updates = payloads("transcript-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["text"], "first");
  EXPECT_EQ(updates[0]["duration"], 1.0);
  EXPECT_EQ(updates[1]["text"], "joined");
  EXPECT_EQ(updates[1]["audio_start_time"], 2.0);
  // The times follow the recording, not the audio handed to the engine: 9.5 - 2.0 = 7.5 s, while
  // the joined audio is 2 + 0.3 + 1 + 0.3 + 1.5 = 5.1 s.
  EXPECT_EQ(updates[1]["duration"], 7.5) << "from the first segment's start to the last one's end, gaps included";
  EXPECT_EQ(updates[1]["audio_end_time"], 9.5);
  // Ids count emitted lines, so a line made of three segments moves the id on by one.
  EXPECT_EQ(updates[1]["sequence_id"].get<std::uint64_t>(), updates[0]["sequence_id"].get<std::uint64_t>() + 1);

  const auto progress = payloads("transcription-progress");
  ASSERT_EQ(progress.size(), 2u);
  // After the first: 3 waiting in 1 batch, so the 3000 ms call is spread over the 3.
  EXPECT_EQ(progress[0]["chunks_completed"], 1);
  // The queued figure is the total received so far, including finished chunks, not what is left.
  // One of four gives the 25 percent.
  EXPECT_EQ(progress[0]["chunks_queued"], 4);
  EXPECT_EQ(progress[0]["progress_percentage"], 25);
  EXPECT_EQ(progress[0]["avg_chunk_ms"], 1000);
  EXPECT_EQ(progress[0]["message"], "Worker 0 processing... (1/4)");
  // Finishing a joined batch adds each of its segments, so the count goes from 1 to 4 in one step.
  EXPECT_EQ(progress[1]["chunks_completed"], 4);
  // With nothing left waiting there is no backlog to spread over, and the figure is the plain
  // average per call: (3000 + 2000) / 2.
  EXPECT_EQ(progress[1]["avg_chunk_ms"], 2500);
  EXPECT_EQ(progress[1]["chunks_skipped"], 0);
  EXPECT_EQ(payloads("speech-detected").size(), 1u);
  EXPECT_TRUE(payloads("transcription-falling-behind").empty());
  const auto complete = payloads("transcription-queue-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["total_chunks"], 4);
  EXPECT_TRUE(payloads("transcript-chunk-loss-detected").empty());
}

// Five segments too far apart to join, the first held until all five wait; the input ends only
// once all are done, since nothing is estimated after it has ended.
void feed_five_apart(LiveProgress& live, std::shared_ptr<Script> script, shell::Sender<AudioChunk> tx) {
  // The sender was taken by value, so the input closes when this function returns, after the last
  // wait below.
  tx.send(segment(0, 1, 1));
  script->wait_until_held();
  // Starts at 10, 20, 30 and 40 s leave gaps of 9 s, beyond the 4 s limit, so each segment is a
  // batch and a call of its own.
  for (int i = 1; i < 5; ++i) tx.send(segment(10.0 * i, 1, 1 + i));
  EXPECT_TRUE(test_support::eventually([&] { return live.queued.load() >= 5; })) << "five chunks queued";
  script->release();
  EXPECT_TRUE(test_support::eventually([&] { return live.completed.load() >= 5; })) << "five chunks done";
}

TEST_F(WorkerTest, FallingBehindIsEstimatedFromTheAverageAndWarnedOnce) {
  struct Case {
    std::int64_t latency_ms;
    bool warned;
    std::uint64_t est_seconds;
  };
  // 4 batches wait after the first call: 4000 ms each is 16 s of work, 12000 ms is 48 s.
  for (const Case c : {Case{4000, false, 0}, Case{12000, true, 48}}) {
    // Both passes run in one application and share its event list, so the second looks only at
    // events after this point.
    const std::size_t mark = h_.events().size();
    // A new script for each pass, set before whisper_seams() reads it; the first pass has used up
    // its held call and latencies.
    script_ = std::make_shared<Script>();
    script_->hold_call = 0;
    script_->latency_ms.assign(5, c.latency_ms);
    auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
    auto task = start_transcription_task_with(h_.app(), std::move(rx), whisper_seams());
    feed_five_apart(live(), script_, std::move(tx));
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);

    const auto progress = payloads("transcription-progress", mark);
    ASSERT_EQ(progress.size(), 5u);
    // The second pass also expects 2 of 5 here, so the counters start anew with each task although
    // the application is the same.
    EXPECT_EQ(progress[1]["chunks_completed"], 2);
    EXPECT_EQ(progress[1]["chunks_queued"], 5);
    EXPECT_EQ(progress[1]["progress_percentage"], 40);
    // Four segments waiting in four batches: spreading the time over the backlog changes nothing,
    // and the average equals the latency of one call.
    EXPECT_EQ(progress[1]["avg_chunk_ms"], c.latency_ms);
    const auto behind = payloads("transcription-falling-behind", mark);
    ASSERT_EQ(behind.size(), c.warned ? 1u : 0u) << c.latency_ms;
    if (c.warned) {
      // Taken after the first call: 4 batches at 12000 ms are 48 s. The warning is not repeated
      // after the later calls, and the 16 s of the other pass stays below the limit.
      EXPECT_EQ(behind[0]["est_seconds"], c.est_seconds);
      EXPECT_EQ(behind[0]["backlog"], 4);
      EXPECT_EQ(behind[0]["provider"], "Whisper (direct)");
      EXPECT_EQ(behind[0]["model"], "tiny");
      EXPECT_EQ(behind[0]["mode"], "tiny");
      EXPECT_EQ(behind[0]["suggest_provider"], "parakeet");
    }
  }
}

TEST_F(WorkerTest, SkipIsRefusedWhileRecordingAndDropsTheRestAfterTheInputEnds) {
  script_->hold_call = 0;
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(h_.app(), std::move(rx), whisper_seams());
  tx.send(segment(0, 1, 1));
  script_->wait_until_held();
  tx.send(segment(10, 1, 2));
  tx.send(segment(20, 1, 3));
  EXPECT_TRUE(test_support::eventually([this] { return live().queued.load() >= 3; })) << "three chunks queued";

  // The input is still open, so the waiting segments count as live work. The refusal must also
  // leave the skip flag alone, or the segments would be dropped later.
  EXPECT_EQ(skip_pending_transcription(h_.app()).error(), "The recording is still running; there is no transcription backlog to skip");
  EXPECT_FALSE(live().skip->load());

  { auto closed = std::move(tx); }
  // Closing the channel is not enough: a skip is accepted only once the worker has noticed the end
  // and begun to drain, so the test waits for that.
  EXPECT_TRUE(test_support::eventually([this] { return live().drain_started.load(); })) << "the drain began";
  // The held call keeps the drain from finishing, so the wait gives up at its deadline and returns
  // false.
  EXPECT_FALSE(wait_for_drain(h_.app(), std::chrono::steady_clock::now() + 20ms));
  // Three, not two: the segment inside the held call counts as pending as well.
  EXPECT_EQ(skip_pending_transcription(h_.app()).value(), 3u);
  script_->release();
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(wait_for_drain(h_.app(), std::chrono::steady_clock::now()));

  EXPECT_TRUE(payloads("transcript-update").empty()) << "the held call was aborted";
  const auto progress = payloads("transcription-progress");
  ASSERT_FALSE(progress.empty());
  // Skipped segments are also counted as completed, so both figures are 3 and the drain can reach
  // its total.
  EXPECT_EQ(progress.back()["chunks_skipped"], 3);
  EXPECT_EQ(progress.back()["chunks_completed"], 3);
  EXPECT_EQ(drain_progress(h_.app()).skipped, 3u);
  // Only the held call reached the engine; the two segments behind it were dropped without one.
  EXPECT_EQ(script_->seen().size(), 1u);
}

TEST_F(WorkerTest, SequenceIdsContinueAcrossRecordingsAndSpeechIsAnnouncedOncePerRecording) {
  // The second segment starts 29 s after the first one ends, so this recording gives two lines and
  // the next one the third.
  run_all(whisper_seams(), {segment(0, 1, 1), segment(30, 1, 2)});
  live().speech_detected_emitted.store(false);  // what the next recording start does
  run_all(whisper_seams(), {segment(0, 1, 1)});
  const auto updates = payloads("transcript-update");
  ASSERT_EQ(updates.size(), 3u);
  // Only the steps between ids are checked, not the value they start from.
  const auto first = updates[0]["sequence_id"].get<std::uint64_t>();
  EXPECT_EQ(updates[1]["sequence_id"], first + 1);
  EXPECT_EQ(updates[2]["sequence_id"], first + 2);
  EXPECT_EQ(payloads("speech-detected").size(), 2u);
}

// The application ends while its live task waits for more speech: the end stops the task with it,
// and a segment that comes after is neither transcribed nor taken.
TEST_F(WorkerTest, TheApplicationsEndStopsItsLiveTaskAndNothingRunsAfter) {
  // An application separate from the harness's, so that it can be ended in mid-test. The runtime
  // is declared first and therefore outlives it.
  shell::Runtime runtime(2);
  std::optional<shell::AppHandle> app(std::in_place, runtime, shell::AppPaths{.data = h_.data_dir(), .cache = h_.root() / "cache"});
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(*app, std::move(rx), whisper_seams());
  tx.send(segment(0, 1, 1));
  // Once the first answer is in, the task has nothing to do but wait for input, which is the state
  // the end has to break into. The sender stays open throughout.
  ASSERT_TRUE(script_->await_answers(1));
  app.reset();
  // A wait of zero passes only if the task had already finished when reset() returned.
  EXPECT_EQ(task.wait_for(0s), std::future_status::ready) << "the task ended with its application";
  EXPECT_FALSE(tx.send(segment(10, 1, 2))) << "nothing takes segments after the end";
  EXPECT_EQ(script_->seen().size(), 1u);
}

TEST_F(WorkerTest, NoSpeechCompletesAtOnce) {
  run_all(whisper_seams(), {});
  const auto complete = payloads("transcription-queue-complete");
  // The completion event comes even for a recording without speech, so a listener waiting for it
  // is not left hanging.
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["total_chunks"], 0);
  EXPECT_EQ(complete[0]["message"], "0 chunks queued for processing - waiting for completion");
  EXPECT_TRUE(payloads("speech-detected").empty());
  EXPECT_TRUE(payloads("transcript-chunk-loss-detected").empty());
}

TEST_F(WorkerTest, ALineOfWhitespaceOrAFailureCountsAsCompleted) {
  int calls = 0;
  auto provider = std::make_shared<FakeProvider>([&calls](std::size_t) -> std::expected<provider::ProviderTranscript, TranscriptionError> {
    // Answers go by the order of calls: blank text, an engine failure, audio too short, then a
    // real line with its confidence. The counter is captured by reference and read after the task
    // has ended.
    switch (calls++) {
      case 0: return provider::ProviderTranscript{"   "};
      case 1: return std::unexpected(TranscriptionError::engine_failed("device lost"));
      case 2: return std::unexpected(TranscriptionError::audio_too_short(3, 1600));
      default: return provider::ProviderTranscript{"words", LineConfidence{0.5f, "words", 0, 5}, 0.5f, true};
    }
  });
  run_all(seams_for(TranscriptionEngine{std::shared_ptr<provider::TranscriptionProvider>(provider)}),
          {segment(0, 1, 1), segment(1.5, 1, 2), segment(3, 1, 3), segment(4.5, 1, 4)});
  // The segments are 0.5 s apart and would join under the merge rule, so four calls show that the
  // rule is not applied to a provider.
  EXPECT_EQ(calls, 4) << "a provider gets one segment per call";
  // The too-short answer raises no warning, though it does appear among the errors below.
  EXPECT_EQ(payloads("transcription-warning"), std::vector<nlohmann::json>{"Transcription engine failed: device lost"});
  // A provider's every failure is reported, the too-short one included; the note keeps the first.
  const auto errors = payloads("transcription-error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (nlohmann::json{{"actionable", false},
                                       {"error", "Transcription engine failed: device lost"},
                                       {"phase", "active"},
                                       {"userMessage", "Transcription failed: Transcription engine failed: device lost"}}));
  EXPECT_EQ(record_flow::failure::current(h_.app()), "The transcriber stopped with an error: Transcription engine failed: device lost");
  // Whitespace and the failure report progress; the too-short batch does not.
  EXPECT_EQ(payloads("transcription-progress").size(), 3u);
  const auto updates = payloads("transcript-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["confidence"], 0.5);
  EXPECT_EQ(updates[0]["uncertain_word"], "words");
  EXPECT_EQ(updates[0]["is_partial"], true);
  // A line carrying only the text and start time of the fourth segment, 4.5 s, gets its confidence
  // filled in from the live cache.
  std::vector<api::api::TranscriptSegment> saved(1);
  saved[0].text = "words";
  saved[0].audio_start_time = 4.5;
  live().confidences.apply(saved);
  EXPECT_EQ(saved[0].confidence, 0.5f) << "the line's confidence went into the live cache";
  // The too-short segment sent no progress event but was still counted as completed; otherwise it
  // would be reported here as lost.
  EXPECT_TRUE(payloads("transcript-chunk-loss-detected").empty());
}

TEST_F(WorkerTest, AModelUnloadedMidRecordingIsLoadedAgain) {
  auto whisper = test_support::scripted_whisper(h_.data_dir() / "models", script_);
  auto seams = seams_for(TranscriptionEngine{whisper});
  int selections = 0;
  // The first selection hands out the engine as it is, and later ones load the model first. The
  // locals are captured by reference, so they must outlive the task.
  seams.engine = [&](shell::AppHandle&) -> std::expected<TranscriptionEngine, std::string> {
    if (selections++ > 0 && !whisper->load_model("tiny")) return std::unexpected(std::string("load failed"));
    return TranscriptionEngine{whisper};
  };
  script_->texts = {"before", "after"};
  script_->hold_call = 0;
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(h_.app(), std::move(rx), seams);
  tx.send(segment(0, 1, 1));
  script_->wait_until_held();
  script_->release();
  // The unload has to fall between two calls, so the first segment must be finished before it.
  EXPECT_TRUE(test_support::eventually([this] { return live().completed.load() >= 1; })) << "the first chunk done";
  whisper->unload_model();  // an idle unload while the meeting runs
  tx.send(segment(30, 1, 2));
  { auto closed = std::move(tx); }
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  const auto updates = payloads("transcript-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["text"], "after");
  // One selection at the start and one after the unload: the engine is not selected anew while its
  // model is still loaded.
  EXPECT_EQ(selections, 2);
}

TEST_F(WorkerTest, AModelThatCannotBeLoadedAgainIsReportedNotLostSilently) {
  auto provider = std::make_shared<FakeProvider>([](std::size_t) { return provider::ProviderTranscript{"never"}; });
  // The engine exists but reports no loaded model, which sends the worker back to the selection
  // before it transcribes.
  provider->loaded = false;
  auto seams = seams_for(TranscriptionEngine{std::shared_ptr<provider::TranscriptionProvider>(provider)});
  // Kept aside because the seam is about to be replaced by a closure that calls it.
  auto first = seams.engine;
  int selections = 0;
  seams.engine = [&](shell::AppHandle& app) -> std::expected<TranscriptionEngine, std::string> {
    // The first selection must succeed, or the task would end at its start, which is a different
    // failure with its own message.
    if (selections++ == 0) return first(app);
    return std::unexpected(std::string("Model 'medium' is not downloaded. Please download it first from the settings."));
  };
  run_all(seams, {segment(0, 1, 1), segment(30, 1, 2)});
  EXPECT_TRUE(payloads("transcript-update").empty());
  const auto errors = payloads("transcription-error");
  ASSERT_EQ(errors.size(), 1u) << "one report per recording";
  EXPECT_EQ(errors[0]["error"], "Transcription engine failed: Model 'medium' is not downloaded. Please download it first from the settings.");
  EXPECT_EQ(errors[0]["actionable"], false);
  // Both segments count as completed although neither was transcribed, so the drain ends and no
  // loss is reported.
  EXPECT_EQ(payloads("transcription-progress").size(), 2u);
  EXPECT_EQ(drain_progress(h_.app()).completed, 2u);
  EXPECT_TRUE(record_flow::failure::current(h_.app()).value_or("").starts_with("The transcriber stopped with an error: Model 'medium'"));
}

TEST_F(WorkerTest, AnEngineThatCannotBeCreatedEndsTheTaskAndClosesItsInput) {
  WorkerSeams seams;
  seams.engine = [](shell::AppHandle&) -> std::expected<TranscriptionEngine, std::string> { return std::unexpected(std::string("no model here")); };
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(h_.app(), std::move(rx), seams);
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  // The task dropped its receiver when it ended, so a recorder still sending learns from the false
  // result that nobody is listening.
  EXPECT_FALSE(tx.send(segment(0, 1, 1)));
  const auto errors = payloads("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  // A failure to start is marked actionable and points the user to the settings; the failures
  // during a recording in the tests above are not.
  EXPECT_EQ(errors[0]["actionable"], true);
  EXPECT_EQ(errors[0]["error"], "no model here");
  EXPECT_EQ(errors[0]["userMessage"], "Recording failed: Unable to initialize speech recognition. Please check your model settings.");
  EXPECT_EQ(record_flow::failure::current(h_.app()), "The transcriber could not be started: no model here");
}

TEST_F(WorkerTest, AWorkerThatDiesLeavesItsSegmentsReportedAsLost) {
  int calls = 0;
  auto provider = std::make_shared<FakeProvider>([&calls](std::size_t) -> std::expected<provider::ProviderTranscript, TranscriptionError> {
    // Thrown rather than returned: a returned error counts the segment as completed and the worker
    // goes on, while an exception ends the worker.
    if (calls++ == 1) throw std::runtime_error("recogniser crashed");
    return provider::ProviderTranscript{"ok"};
  });
  run_all(seams_for(TranscriptionEngine{std::shared_ptr<provider::TranscriptionProvider>(provider)}),
          {segment(0, 1, 1), segment(2, 1, 2), segment(4, 1, 3), segment(6, 1, 4)});
  const auto lost = payloads("transcript-chunk-loss-detected");
  ASSERT_EQ(lost.size(), 1u);
  // Of four segments one was answered. The one in the call that threw and the two behind it make
  // up the 3 lost.
  EXPECT_EQ(lost[0]["chunks_queued"], 4);
  EXPECT_EQ(lost[0]["chunks_completed"], 1);
  EXPECT_EQ(lost[0]["chunks_lost"], 3);
  EXPECT_EQ(lost[0]["message"], "Some transcript chunks may have been lost during shutdown");
  EXPECT_EQ(record_flow::failure::current(h_.app()), "3 pieces of audio were still waiting to be transcribed when the recording ended.");
}

TEST_F(WorkerTest, TheVocabularyReachesWhisperAsItsPromptAndIsReadAgainEvery90Seconds) {
  auto db = h_.open_database();
  ASSERT_TRUE(db);
  {
    auto conn = db->pool()->acquire();
    ASSERT_TRUE(conn);
    // The order of the rows differs from the expected one on purpose of the check: Brisel leads
    // with 5 uses, and Quill and Tolmar tie at 2, where Quill's later last_seen puts it first.
    ASSERT_TRUE((*conn)->execute_script(
        "INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES "
        "('1', 'Tolmar', 'user', 2, '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z'),"
        "('2', 'Brisel', 'user', 5, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
        "('3', 'Quill', 'user', 2, '2026-01-01T00:00:00Z', '2026-01-03T00:00:00Z')"));
  }
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(h_.app(), std::move(rx), whisper_seams());
  ASSERT_TRUE(script_->clock->await_waiters(1)) << "the refresher reads the vocabulary at the task's start, then waits";
  tx.send(segment(0, 1, 1));
  ASSERT_TRUE(script_->await_answers(1));

  // A word learned meanwhile reaches the calls after the next refresh, 90 s on.
  {
    auto conn = db->pool()->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_script(
        "INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES "
        "('4', 'Zephyr', 'user', 9, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  }
  // One second short of the refresh, so the next segment still has to get the old prompt.
  script_->clock->advance(kPromptRefresh - 1s);
  tx.send(segment(2, 1, 2));
  // The second call must be answered before the clock moves on, or it might already see the new
  // word.
  ASSERT_TRUE(script_->await_answers(2));
  ASSERT_TRUE(script_->clock->await_waiters(1));
  script_->clock->advance(1s);
  // Waiting again means the new vocabulary has been read. A segment sent earlier could be
  // transcribed with the old prompt.
  ASSERT_TRUE(script_->clock->await_waiters(1)) << "the refresher read again and waits for the next time";
  tx.send(segment(4, 1, 3));
  { auto closed = std::move(tx); }
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->prompts_seen.size(), 3u);
  EXPECT_EQ(script_->prompts_seen[0], "Brisel, Quill, Tolmar") << "most frequent first, then most recently used";
  EXPECT_EQ(script_->prompts_seen[1], "Brisel, Quill, Tolmar") << "not before the refresh";
  EXPECT_EQ(script_->prompts_seen[2], "Zephyr, Brisel, Quill, Tolmar");
}

TEST_F(WorkerTest, ThePromptFitsTheLoadedModelsWindowWithTheMostUsedTermsKept) {
  auto db = h_.open_database();
  ASSERT_TRUE(db);
  {
    auto conn = db->pool()->acquire();
    ASSERT_TRUE(conn);
    // Whisper reads only the end of a longer prompt: the most used terms, at its start, would go.
    std::string rows;
    // Falling use counts, 100 down to 71, fix the order, and the two-digit number keeps the terms
    // equally long.
    for (int i = 0; i < 30; ++i) {
      rows += fmt::format("{}('t{}', 'Northwind Quarterly Review {:02}', 'user', {}, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                          i ? "," : "", i, i, 100 - i);
    }
    ASSERT_TRUE((*conn)->execute_script("INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES " + rows));
  }
  // The window is given in tokens but compared with bytes: three terms take 3 * 29 + 2 * 2 = 91,
  // and a fourth would make 122. Whole terms are dropped from the end of the list.
  script_->prompt_tokens = 100;
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(h_.app(), std::move(rx), whisper_seams());
  ASSERT_TRUE(script_->clock->await_waiters(1));
  tx.send(segment(0, 1, 1));
  { auto closed = std::move(tx); }
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->prompts_seen.size(), 1u);
  ASSERT_TRUE(script_->prompts_seen[0]);
  // 29 bytes a term and 2 between them: three fit in 100.
  EXPECT_EQ(*script_->prompts_seen[0], "Northwind Quarterly Review 00, Northwind Quarterly Review 01, Northwind Quarterly Review 02");
}

TEST_F(WorkerTest, ACorrectedLineReachesWhisperAtTheNextRefresh) {
  auto db = h_.open_database();
  ASSERT_TRUE(db);
  {
    auto conn = db->pool()->acquire();
    ASSERT_TRUE(conn);
    // The stored line has the name in lower case, so the correction differs from it only in the
    // capitals of the name.
    ASSERT_TRUE((*conn)->execute_script(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-1', 'Weekly', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z');"
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'meeting-1', 'we met jon smith today', '00:00')"));
  }
  auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
  auto task = start_transcription_task_with(h_.app(), std::move(rx), whisper_seams());
  ASSERT_TRUE(script_->clock->await_waiters(1));
  tx.send(segment(0, 1, 1));
  ASSERT_TRUE(script_->await_answers(1));

  // The user corrects the line during the meeting; learning by preference keeps the name.
  brisel_core::sessions::actions::learn_from_line_edit(*db->pool(), "meeting-1", "t1", "we met Jon Smith today", false);
  // The correction is stored before the clock moves, so the refresh due now picks it up; the
  // segment follows only after that read.
  script_->clock->advance(kPromptRefresh);
  ASSERT_TRUE(script_->clock->await_waiters(1)) << "the refresher read the vocabulary again";
  tx.send(segment(2, 1, 2));
  { auto closed = std::move(tx); }
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->prompts_seen.size(), 2u);
  // The call gets no prompt at all rather than an empty string.
  EXPECT_EQ(script_->prompts_seen[0], std::nullopt) << "an empty vocabulary gives no prompt";
  EXPECT_EQ(script_->prompts_seen[1], "Jon Smith");
}

}  // namespace
}  // namespace app_lib::audio::transcription::worker
