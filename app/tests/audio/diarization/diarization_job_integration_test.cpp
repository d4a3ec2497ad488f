// The speaker-separation job through its command, on a temporary database and data folder, with
// the separation scripted: its stages and events, one job at a time, what it writes, the two paths
// and what becomes of the per-source files.

#include "audio/diarization/diarization_job_fixture.h"

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "process/child_process.h"
#include "settings/kv.h"
#include "shell/store.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/spoken_audio.h"
#include "support/synthetic_speaker_models.h"

namespace app_lib::audio::diarization_test {
namespace {

using namespace std::chrono_literals;

// A .tar.bz2 of `folder` under the name `as`.
std::string tar_bz2(const fs::path& folder, const std::string& as, const fs::path& out) {
  // The first argument is the program's own name. After -c, Python's sys.argv[1] is the archive,
  // [2] the folder and [3] its name inside, so staged/model.onnx is packed as <as>/model.onnx.
  auto ran = brisel_core::process::run(
      "/usr/bin/python3",
      {"/usr/bin/python3", "-c", "import sys, tarfile\nwith tarfile.open(sys.argv[1], 'w:bz2') as t: t.add(sys.argv[2], arcname=sys.argv[3])",
       out.string(), folder.string(), as},
      brisel_core::process::RunOptions{.input = {}, .timeout = 60s});
  // EXPECT and not ASSERT, as this function returns a value.
  EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_text : ran.error());
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DiarizationJob, StagesEventsAndOneJobAtATime) {
  // The models come from the release host during the job.
  const auto staged = h.root() / "staged";
  fs::create_directories(staged);
  std::ofstream(staged / "model.onnx") << "segmentation";
  // The top folder in the archive has the name under which the job keeps the model, the same one
  // place_models() uses.
  const std::string archive = tar_bz2(staged, std::string(diarization::kSegmentationFolder), h.root() / "seg.tar.bz2");
  // The handler refers to `archive` without copying it. It is declared before the host and so
  // outlives it.
  brisel_core::test_support::FakeHttpServer host([&](httplib::Server& s) {
    s.Get(std::string(diarization::kSegmentationArchivePath),
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(archive, "application/octet-stream"); });
    s.Get(std::string(diarization::kEmbeddingModelPath),
          [](const httplib::Request&, httplib::Response& res) { res.set_content("embedding", "application/octet-stream"); });
  });
  // Must be set before the start, since the job fetches the models from the host named here.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), diarization::kReleaseHostSetting, host.base_url()));

  add_meeting("m1");
  add_line("m1", "l1", 0.5, 4);
  add_line("m1", "l2", 5, 9);
  add_line("m1", "l3", 6, std::nullopt);
  // Line l1 (0.5-4 s) lies in cluster 0 and l2 (5-9 s) in cluster 1. Line l3 has no end, so it
  // cannot be placed and stays without a speaker.
  script->segments = std::vector<Segment>{{0, 4.5f, 0}, {4.5f, 9.5f, 1}};
  // Keeps the first job running while the refusals below are tried.
  script->hold = true;

  auto reply = start("m1");
  ASSERT_TRUE(reply) << reply.error().dump();
  // An empty reply means accepted; the job is still at work.
  EXPECT_TRUE(reply->is_null());
  wait_separating();
  // The running meeting and another one are refused alike. No meeting m2 exists, yet the answer is
  // that a job is running, not that the meeting is unknown.
  for (const char* other : {"m1", "m2"}) {
    auto refused = start(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error(), json(std::string(diarization::kAlreadyRunning))) << other;
  }
  script->release();
  wait_idle();

  // The two lists run in step: decoding is announced at 10, diarizing at 30, labeling at 70 and
  // assigning at 85. Comparing them whole also catches a stage that is repeated, left out or out
  // of order.
  std::vector<std::uint32_t> percentages;
  std::vector<std::string> stages;
  for (const auto& p : events("diarization-progress")) {
    EXPECT_EQ(p["meeting_id"], "m1");
    percentages.push_back(p["progress_percentage"].get<std::uint32_t>());
    stages.push_back(p["stage"].get<std::string>());
  }
  EXPECT_EQ(percentages, (std::vector<std::uint32_t>{0, 0, 10, 10, 30, 70, 85, 100}));
  EXPECT_EQ(stages, (std::vector<std::string>{"locating_audio", "downloading_models", "downloading_models", "decoding", "diarizing", "labeling",
                                              "assigning", "complete"}));
  EXPECT_EQ(events("diarization-complete"), std::vector<json>{json({{"meeting_id", "m1"}, {"speaker_count", 2}})});
  EXPECT_TRUE(events("diarization-error").empty());

  // Both must be there before they are dereferenced below.
  ASSERT_TRUE(line_speaker("l1") && line_speaker("l2"));
  EXPECT_NE(*line_speaker("l1"), *line_speaker("l2"));
  EXPECT_FALSE(line_speaker("l3"));
  // One new speaker for each of the two clusters, named by number.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE display_name IN ('Speaker 1', 'Speaker 2')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0) << "no samples from a mixed recording";
  EXPECT_EQ(status("m1"), "completed");
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"m1", "completed"}}));
}

TEST_F(DiarizationJob, AnUnknownMeetingFailsAndTheNextStartIsAccepted) {
  place_models();
  // The command accepts an id it does not know; the failure comes from the job, at its first
  // stage, before the models matter.
  run_job("missing");
  const auto progress = events("diarization-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["stage"], "locating_audio");
  EXPECT_EQ(events("diarization-error"), std::vector<json>{json({{"meeting_id", "missing"}, {"error", "Meeting not found: missing"}})});
  // The webhook is told of a failure even when there is no meeting row to hold a status.
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"missing", "failed"}}));

  // Had the failed job left itself marked as running, this start would be refused.
  add_meeting("m1");
  add_line("m1", "l1", 0, 4);
  script->segments = std::vector<Segment>{{0, 4, 0}};
  run_job("m1");
  EXPECT_EQ(status("m1"), "completed");
  EXPECT_TRUE(line_speaker("l1"));
}

// A failure thrown inside a separation (here by the models' trial, as reading a damaged record
// once did) fails that separation with its words like any other failure, and the meeting queued
// behind it runs. Before, the throw left the status "running", said nothing, and the queue stopped.
TEST_F(DiarizationJob, AFailureThrownInsideFailsItsSeparationAndTheQueueGoesOn) {
  place_models();
  add_meeting("m1");
  add_meeting("m2");
  add_line("m2", "l2", 0, 4);
  script->segments = std::vector<Segment>{{0, 4, 0}};
  // Holds the first trial until the second meeting is queued. Without it the throw could come
  // before anything waits behind m1, and the test would prove nothing about the queue. A
  // shared_future can be copied into the trial below.
  std::promise<void> queued;
  std::shared_future<void> second_queued = queued.get_future().share();
  auto trials = std::make_shared<std::atomic<int>>(0);
  diarization::job_seams().engines.trial = [trials, second_queued](const fs::path&, const diarization::ModelFile&,
                                                                   const diarization::ModelFile&) -> std::expected<std::size_t, diarization::TrialRefusal> {
    // fetch_add gives the count before the call: the first trial sees 0, waits and throws, and
    // each later one sees 1 or more and passes.
    if (trials->fetch_add(1) == 0) {
      second_queued.wait();
      throw std::runtime_error("basic_filebuf::underflow error reading the file: Is a directory");
    }
    return 0;
  };
  ASSERT_TRUE(diarization::queue_diarization(h.app(), "m1"));
  // Only once the first trial has begun is m1 surely running, so that m2 has to wait behind it.
  ASSERT_TRUE(test_support::eventually([&] { return trials->load() == 1; }, 60s));
  ASSERT_TRUE(diarization::queue_diarization(h.app(), "m2"));
  // Lets the first trial throw. If an assertion above ends the test early, the promise's
  // destructor makes the future ready too, so the trial does not wait for ever.
  queued.set_value();

  // The status shows that m2 was really separated; wait_idle() alone shows only that no job runs.
  EXPECT_TRUE(test_support::eventually([&] { return status("m2") == "completed"; }, 60s)) << "the queued meeting's separation";
  wait_idle();
  EXPECT_EQ(status("m1"), "failed");
  const auto errors = events("diarization-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["meeting_id"], "m1");
  // The exception's words follow the meeting's id unchanged.
  EXPECT_EQ(errors[0]["error"], "The speaker separation of meeting m1 failed: basic_filebuf::underflow error reading the file: Is a directory");
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"m1", "failed"}, {"m2", "completed"}}));
}

// Meetings saved while another meeting is being separated wait their turn instead of failing:
// each is separated after the one before it, in the order saved.
TEST_F(DiarizationJob, MeetingsSavedDuringASeparationAreQueuedAndAllComplete) {
  place_models();
  diarization::models_ready(h.app()).store(true);
  add_meeting("m1");
  add_line("m1", "l1", 0, 4);
  script->segments = std::vector<Segment>{{0, 4, 0}};
  // Both saves below must find a separation under way.
  script->hold = true;
  ASSERT_TRUE(start("m1"));
  wait_separating();

  // Saved meetings live in a recordings folder: a save refuses the data folder.
  const fs::path recordings = h.root() / "recordings";
  // The save command finds the recording preferences through the app's state, so the stores have
  // to be managed there before the first save.
  auto stores = std::make_shared<shell::Stores>(h.data_dir());
  ASSERT_TRUE(h.app().state().manage(stores));
  // Makes `recordings` the save folder, so the folder paths passed to the saves lie inside it.
  ASSERT_TRUE((*stores->open("recording_preferences.json"))
                  ->set("preferences", json{{"save_folder", recordings.string()}, {"auto_save", true}, {"file_format", "mp4"}}));
  std::vector<std::string> saved;
  for (const std::string name : {"second", "third"}) {
    fs::create_directories(recordings / name);
    write_wav(recordings / name / "audio.wav", 10);
    // The line at 0.5-3.5 s lies within the scripted segment of 0-4 s, which answers for all three
    // meetings, so each of them has something to assign.
    const json line = {{"id", "p"}, {"text", "words"}, {"timestamp", "00:00"}, {"audio_start_time", 0.5}, {"audio_end_time", 3.5}};
    auto reply = h.call("api_save_transcript", {{"meetingTitle", name}, {"transcripts", json::array({line})}, {"folderPath", (recordings / name).string()}});
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_EQ((*reply)["diarization_status"], "pending") << name;
    // The save chooses the meeting's id, so it is kept for the checks below.
    saved.push_back((*reply)["meeting_id"].get<std::string>());
  }
  // The two waiting meetings only; m1, which is being separated, is not among them.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM diarization_queue"), 2);
  // Nothing sets `hold` again, so the two queued separations run straight through.
  script->release();

  EXPECT_TRUE(test_support::eventually([&] { return status(saved[0]) == "completed" && status(saved[1]) == "completed"; }, 60s))
      << "the two saved meetings' jobs did not complete";
  wait_idle();
  EXPECT_EQ(status("m1"), "completed");
  for (const auto& id : saved) EXPECT_EQ(status(id), "completed") << id;
  // One webhook comes at the end of each job, so their order is the order in which the meetings
  // were separated.
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"m1", "completed"}, {saved[0], "completed"}, {saved[1], "completed"}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM diarization_queue"), 0);
  // TearDown resets the seams but not this flag, so the test puts it back itself.
  diarization::models_ready(h.app()).store(false);
}

// The two-channel path: the microphone is the user, the system track is clustered.
TEST_F(DiarizationJob, TwoChannelPath) {
  place_models();
  // One job each: what the microphone and the system track are scripted to give, then who must own
  // the two timed lines and how many speakers the job must report.
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> mic;
    std::vector<Segment> system;
    bool system_fails;
    const char* first;   // speaker of the line 0-4 s: "me", "other"
    const char* second;  // of the line 5-9 s
    std::uint64_t speakers;
  };
  // A silent microphone leaves two clusters, so two speakers. A failed system clustering still
  // completes, with the user alone. In the third case line a is covered for the same 4 s by the
  // user and by cluster 0, and the user wins; the count is 3, the user and both clusters, though
  // cluster 0 got no line.
  const std::vector<Case> cases = {
      {"silent microphone", {}, {{0, 4, 0}, {5, 9, 1}}, false, "other", "other", 2},
      {"system clustering fails", {{0, 4}, {5, 9}}, {}, true, "me", "me", 1},
      {"exact overlap goes to the user", {{0, 4}}, {{0, 4, 0}, {5, 9, 1}}, false, "me", "other", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own meeting, online-1 and so on, so no lines or files carry over.
    const std::string id = "online-" + std::to_string(++n);
    add_meeting(id, "meet");
    add_line(id, id + "-a", 0, 4);
    add_line(id, id + "-b", 5, 9);
    add_line(id, id + "-untimed", std::nullopt, 9);
    const auto folder = add_source_files(id);
    // The script is changed between jobs only; run_job() has waited for the one before.
    script->mic_speech = c.mic;
    script->segments = c.system;
    script->separation_fails = c.system_fails;
    run_job(id);

    // The user's own speaker has the fixed id speaker-me. "other" asks only that it is somebody
    // else, as the ids of new speakers are not known here.
    auto expect_speaker = [&](const std::string& line, std::string_view kind) {
      const auto speaker = line_speaker(line);
      ASSERT_TRUE(speaker) << c.what << " " << line;
      if (kind == "me") EXPECT_EQ(*speaker, "speaker-me") << c.what << " " << line;
      else EXPECT_NE(*speaker, "speaker-me") << c.what << " " << line;
    };
    expect_speaker(id + "-a", c.first);
    expect_speaker(id + "-b", c.second);
    // A line without a start cannot be placed in time, even though its end is known.
    EXPECT_FALSE(line_speaker(id + "-untimed")) << c.what;
    EXPECT_EQ(status(id), "completed") << c.what;
    // Events of the earlier cases are still in the list, so the last one is this job's.
    EXPECT_EQ(events("diarization-complete").back(), json({{"meeting_id", id}, {"speaker_count", c.speakers}})) << c.what;
    EXPECT_FALSE(fs::exists(folder)) << c.what << ": the per-source files go once the job is done";
  }
}

TEST_F(DiarizationJob, PerSourceFilesStayOnlyWhenTheJobFailsBeforeUsingThem) {
  // No models and a host that refuses: the job fails before it takes the files.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), diarization::kReleaseHostSetting, "http://127.0.0.1:9"));
  add_meeting("early", "meet");
  const auto early = add_source_files("early");
  run_job("early");
  EXPECT_EQ(status("early"), "failed");
  // The source files survive a failure at the model stage, so the meeting can be separated again
  // with both tracks.
  EXPECT_TRUE(fs::exists(early / "mic_only.wav"));

  // A system track that cannot be decoded fails the job after the files were taken.
  place_models();
  add_meeting("late", "meet");
  const auto late = add_source_files("late");
  // Replaces the good file. Both names still exist, so the two-channel path is chosen and fails on
  // decoding. This differs from a separation engine that fails, which the job gets over with the
  // microphone alone.
  std::ofstream(late / "sys_only.wav", std::ios::trunc) << "not audio";
  run_job("late");
  EXPECT_EQ(status("late"), "failed");
  // Once taken, the files go even when the job fails.
  EXPECT_FALSE(fs::exists(late));
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"early", "failed"}, {"late", "failed"}}));
}

TEST_F(DiarizationJob, AnOnlineMeetingWithoutBothFilesTakesTheSingleFilePath) {
  place_models();
  add_meeting("m1", "meet");
  add_line("m1", "l1", 0, 4);
  const auto folder = transient_sink::transient_dir(h.data_dir(), "m1");
  // Only the microphone's file, so the pair is incomplete.
  write_wav(folder / "mic_only.wav", 2);
  // Covers the whole line: if the microphone's file were used after all, the line would go to the
  // user and the check below would fail.
  script->mic_speech = {{0, 4}};
  script->segments = std::vector<Segment>{{0, 4, 0}};
  run_job("m1");
  EXPECT_EQ(status("m1"), "completed");
  EXPECT_NE(line_speaker("l1"), "speaker-me");
  EXPECT_TRUE(fs::exists(folder / "mic_only.wav")) << "the single-file path leaves the folder alone";
  // Entry 0 is locating_audio. The models are in place, so no download stage comes between and
  // entry 1 is the decoding.
  const auto decoding = events("diarization-progress").at(1);
  EXPECT_EQ(decoding["message"], "Decoding audio file...");
}

TEST_F(DiarizationJob, RememberVoicesDecidesMatchingAndSamples) {
  place_models();
  // A known voice exactly like every embedding the extractor gives.
  sql("INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES ('anna', 'Anna', ?, "
      "'nemo_en_titanet_small', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')",
      {voiceprint::embedding_to_blob({1, 0, 0})});
  // With a single embedding every cluster sounds exactly like Anna.
  script->embeddings = {{1, 0, 0}};
  script->segments = std::vector<Segment>{{0, 4, 0}};
  for (const bool remember : {true, false}) {
    const std::string id = remember ? "on" : "off";
    // Written before each job, so the setting in force is the one the job finds when it runs.
    std::ofstream(h.data_dir() / "app_preferences.json", std::ios::trunc) << json({{"remember_voices", remember}}).dump();
    add_meeting(id, "meet");
    add_line(id, id + "-l", 0, 4);
    // Samples are kept only from separate tracks, not from a mixed recording, so without these
    // files the count below would be 0 in both rounds.
    add_source_files(id);
    run_job(id);
    EXPECT_EQ(status(id), "completed");
    if (remember) {
      EXPECT_EQ(line_speaker(id + "-l"), "anna");
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE meeting_id = 'on' AND speaker_id = 'anna'"), 1);
    } else {
      // Anna's voice print is still stored in this round, so it is the setting that keeps her from
      // being matched.
      EXPECT_NE(line_speaker(id + "-l"), "anna");
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE meeting_id = 'off'"), 0);
    }
  }
}

// A model that sherpa-onnx cannot load, or would end the process on (cut short, as a host that
// sends no length can leave it; a valid model of the other graph; metadata its loader reads
// missing or out of range), is refused by its trial: it fails the job with its name and is
// removed, so the next job fetches it again. The process lives through every one.
TEST_F(DiarizationJob, AModelThatCannotBeLoadedIsNamedRemovedAndFetchedAgain) {
  // Replaces the scripted engines from SetUp, for this test only, with those that load the model
  // files and try them out first.
  diarization::job_seams().engines = diarization::sherpa_engines();
  fs::create_directories(h.root() / "synthetic");
  auto models = brisel_core::test_support::write_synthetic_speaker_models(h.root() / "synthetic");
  ASSERT_TRUE(models) << models.error();
  const auto staged = h.root() / "staged";
  fs::create_directories(staged);
  fs::copy_file(models->segmentation, staged / "model.onnx");
  const std::string archive = tar_bz2(staged, std::string(diarization::kSegmentationFolder), h.root() / "seg.tar.bz2");
  std::ifstream embedding_in(models->embedding, std::ios::binary);
  const std::string embedding_bytes(std::istreambuf_iterator<char>(embedding_in), {});
  // Counted by the server's handlers while the test reads it, hence atomic. Like the bytes served,
  // it is declared before the host, which refers to it.
  std::atomic<int> fetched{0};
  brisel_core::test_support::FakeHttpServer host([&](httplib::Server& s) {
    s.Get(std::string(diarization::kSegmentationArchivePath), [&](const httplib::Request&, httplib::Response& res) {
      ++fetched;
      res.set_content(archive, "application/octet-stream");
    });
    s.Get(std::string(diarization::kEmbeddingModelPath), [&](const httplib::Request&, httplib::Response& res) {
      ++fetched;
      res.set_content(embedding_bytes, "application/octet-stream");
    });
  });
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), diarization::kReleaseHostSetting, host.base_url()));

  const auto folder = h.data_dir() / "models" / "diarization";
  const fs::path segmentation = folder / diarization::kSegmentationFolder / "model.onnx";
  const fs::path embedding = folder / diarization::kEmbeddingModelFile;
  // Writes a fresh pair of models with the edits applied, in a folder of its own. Both files are
  // written, though a case uses only the one its edit concerns. The 192 is there just to reach the
  // argument after it.
  auto edited = [&](const char* name, std::vector<std::string> edits) {
    fs::create_directories(h.root() / name);
    auto written = brisel_core::test_support::write_synthetic_speaker_models(h.root() / name, 192, edits);
    EXPECT_TRUE(written) << written.error();
    // After a failed write this gives empty paths, since a lambda that returns a value cannot
    // ASSERT.
    return written.value_or(brisel_core::test_support::SpeakerModels{});
  };
  const auto no_window = edited("no-window", {"window_size="});
  const auto no_shift = edited("no-shift", {"receptive_field_shift=0"});
  const auto too_many_classes = edited("classes", {"num_classes=9"});
  const auto wespeaker = edited("wespeaker", {"framework=wespeaker"});
  const auto no_feat_dim = edited("no-feat-dim", {"feat_dim="});
  // `cut` is both the file that is spoiled and the one that must be gone afterwards; `which` is
  // the word for it in the error message.
  struct Case {
    const char* meeting;
    fs::path cut;
    const char* which;
    std::optional<fs::path> instead{};  // the file put in its place; none: the model cut in half
  };
  const Case cases[] = {{"cut-segmentation", segmentation, "segmentation"},
                        {"cut-embedding", embedding, "embedding"},
                        {"embedding-as-segmentation", segmentation, "segmentation", models->embedding},
                        {"segmentation-as-embedding", embedding, "embedding", models->segmentation},
                        {"no-window-size", segmentation, "segmentation", no_window.segmentation},
                        {"zero-shift", segmentation, "segmentation", no_shift.segmentation},
                        {"classes-of-no-powerset", segmentation, "segmentation", too_many_classes.segmentation},
                        {"other-framework", embedding, "embedding", wespeaker.embedding},
                        {"no-feature-size", embedding, "embedding", no_feat_dim.embedding}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meeting);
    // Starts each case from two good models, whatever the one before left, so exactly one file is
    // bad.
    fs::remove_all(folder);
    fs::create_directories(segmentation.parent_path());
    fs::copy_file(models->segmentation, segmentation);
    fs::copy_file(models->embedding, embedding);
    if (c.instead) {
      fs::copy_file(*c.instead, c.cut, fs::copy_options::overwrite_existing);
    } else {
      // Keeps the first half of the good model, as a broken download would.
      fs::resize_file(c.cut, fs::file_size(c.cut) / 2);
    }
    add_meeting(c.meeting);
    add_line(c.meeting, std::string(c.meeting) + "-l", 0.5, 4);
    fetched = 0;
    // Errors of earlier cases stay in the list; this case's first one will be at index `earlier`.
    const std::size_t earlier = events("diarization-error").size();

    run_job(c.meeting);
    const auto errors = events("diarization-error");
    ASSERT_EQ(errors.size(), earlier + 1);
    const std::string error = errors.back()["error"];
    // The message opens with the kind of model and its full path and closes with what happens
    // next. The reason between them differs from case to case and is not compared.
    EXPECT_TRUE(error.starts_with(fmt::format("The speaker {} model {} was refused: ", c.which, c.cut.string()))) << error;
    EXPECT_TRUE(error.ends_with(". It was removed; the next separation fetches it again.")) << error;
    EXPECT_EQ(status(c.meeting), "failed");
    EXPECT_FALSE(fs::exists(c.cut));
    // The conditional picks the other file of the pair: a spoiled segmentation model must leave
    // the embedding model in place, and the reverse.
    EXPECT_TRUE(fs::exists(c.cut == segmentation ? embedding : segmentation)) << "the model that loads stays";
    // The job that refuses the model does not fetch a new one; that is left to the next job.
    EXPECT_EQ(fetched, 0);

    run_job(c.meeting);
    // One request, not two: only the removed model is fetched, and the one that stayed is used as
    // it is.
    EXPECT_EQ(fetched, 1);
    // Compared with the good synthetic model, so a refused file put back in its place would show.
    EXPECT_EQ(fs::file_size(c.cut), fs::file_size(c.cut == segmentation ? models->segmentation : models->embedding));
    const auto later = events("diarization-error");
    // The second job is not required to succeed, only not to refuse a model again. The loop starts
    // one past the refusal: with `earlier` at 0 that was error 0, and the check begins at 1.
    for (std::size_t i = earlier + 1; i < later.size(); ++i) {
      EXPECT_EQ(later[i]["error"].get<std::string>().find("was refused"), std::string::npos) << later[i].dump();
    }
  }
}

// The whole job on sherpa-onnx's own separation and extractor, over synthetic models, on an
// audio.mp4 of two espeak-ng voices.
TEST_F(DiarizationJob, RealEnginesOnTwoSpokenVoices) {
  // Real engines need real models, so the synthetic pair is copied to where the job looks, in
  // place of what place_models() writes.
  diarization::job_seams().engines = diarization::sherpa_engines();
  fs::create_directories(h.root() / "synthetic");
  auto models = brisel_core::test_support::write_synthetic_speaker_models(h.root() / "synthetic");
  ASSERT_TRUE(models) << models.error();
  const auto folder = h.data_dir() / "models" / "diarization";
  fs::create_directories(folder / diarization::kSegmentationFolder);
  fs::copy_file(models->segmentation, folder / diarization::kSegmentationFolder / "model.onnx");
  fs::copy_file(models->embedding, folder / diarization::kEmbeddingModelFile);

  // Makes the folder and the row only; the recording is the audio.mp4 that ffmpeg writes there
  // below.
  add_meeting("m1", std::nullopt, 0, false);
  const auto scratch = h.root() / "voices";
  fs::create_directories(scratch);
  // The two voices differ in both voice and pitch. An ASSERT in here leaves only the lambda.
  auto speak = [&](const char* voice, const char* pitch, const char* text, const fs::path& wav) {
    auto ran = brisel_core::process::run("/usr/bin/espeak-ng", {"espeak-ng", "-v", voice, "-p", pitch, "-w", wav.string(), text},
                                         brisel_core::process::RunOptions{.input = {}, .timeout = 60s});
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stderr_text : ran.error());
  };
  speak("en", "10", "Good morning everyone, the figures from last week look better than we feared.", scratch / "a.wav");
  speak("en+f3", "90", "Thank you, I agree, and the plan for next week is ready for review.", scratch / "b.wav");
  // Pads the first voice with 1.5 s of silence and puts the second after it, so the second begins
  // at the first one's length plus 1.5 s. The result is 48 kHz AAC, so the job has to decode and
  // resample it.
  auto mixed = brisel_core::process::run(
      "/usr/bin/ffmpeg",
      {"ffmpeg", "-v", "error", "-y", "-i", (scratch / "a.wav").string(), "-i", (scratch / "b.wav").string(), "-filter_complex",
       "[0:a]apad=pad_dur=1.5[a];[a][1:a]concat=n=2:v=0:a=1", "-c:a", "aac", "-ar", "48000", (meeting_folder("m1") / "audio.mp4").string()},
      brisel_core::process::RunOptions{.input = {}, .timeout = 120s});
  ASSERT_TRUE(mixed && mixed->success()) << (mixed ? mixed->stderr_text : mixed.error());
  const auto first = brisel_core::test_support::read_wav(scratch / "a.wav");
  ASSERT_TRUE(first) << first.error();
  // The length in seconds of the first voice before padding, from which the lines are placed.
  const double first_end = static_cast<double>(first->samples.size()) / first->rate;
  // Each line starts 0.2 s inside its voice. If the first lasts 5 s, l1 is 0.2-4.8 s, the second
  // voice begins at 6.5 s and l2 is 6.7-9 s.
  add_line("m1", "l1", 0.2, first_end - 0.2);
  add_line("m1", "l2", first_end + 1.7, first_end + 4);

  run_job("m1");
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(events("diarization-error").empty()) << events("diarization-error").front().dump();
  EXPECT_EQ(status("m1"), "completed");
  EXPECT_TRUE(line_speaker("l1"));
  EXPECT_TRUE(line_speaker("l2"));
  // At least one: the test asks that both lines get a speaker, not that the synthetic models tell
  // the two voices apart.
  EXPECT_GE(count("SELECT COUNT(*) AS n FROM speakers WHERE display_name GLOB 'Speaker [0-9]*'"), 1);
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"m1", "completed"}}));
}

}  // namespace
}  // namespace app_lib::audio::diarization_test
