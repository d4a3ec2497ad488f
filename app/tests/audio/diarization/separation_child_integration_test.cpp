// The speaker separation's library work in the speaker program's child, on the real program with
// sherpa-onnx and ONNX Runtime: models honest on the trial's generated tones and lying on a
// meeting's audio are refused there and never end this process; a child ended from outside or by
// a bound keeps the models; what a child hands back is the library's own answer; the file a child
// loads is the one that was proven.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include "audio/diarization/diarization_job_fixture.h"
#include "audio/diarization/model_refusals.h"
#include "audio/diarization/speaker_child.h"
#include "engines/speaker_program.h"
#include "settings/kv.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/synthetic_speaker_models.h"
#include "sync/meeting_work.h"

namespace app_lib::audio::diarization_test {
namespace {

using brisel_core::test_support::FakeHttpServer;
using brisel_core::test_support::read_file;
using brisel_core::test_support::SpeakerModels;
using namespace std::chrono_literals;
namespace work = brisel_core::engines::speaker_work;

// Two voices as the synthetic models hear them, a low tone and a high one, taking turns of up to
// 8 s (more than 500 frames of features each) at half the full scale: louder than the trial's
// tones, as speech is.
std::vector<float> two_voices(double seconds = 30) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000), 0.0f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t turn = i / (10 * 16000), within = i % (10 * 16000);
    if (within < 2 * 16000) continue;
    const double hz = turn % 2 ? 2000.0 : 200.0;
    out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / 16000));
  }
  return out;
}

class SeparationChild : public DiarizationJob {
 protected:
  fs::path folder = h.data_dir() / "models" / "diarization";
  fs::path segmentation = folder / diarization::kSegmentationFolder / "model.onnx";
  fs::path embedding = folder / diarization::kEmbeddingModelFile;
  std::vector<SpeakerModels> pairs;  // honest, then those of `variants`

  void SetUp() override {
    DiarizationJob::SetUp();
    diarization::job_seams().engines = diarization::sherpa_engines();
    auto written = brisel_core::test_support::write_synthetic_speaker_model_variants(
        h.root() / "variants", {{"honest", 192, {}},
                                {"lies-when-loud", 192, {"+lies_when_louder=0.305"}},
                                {"wider-past-500-frames", 192, {"+lies_past_frames=500:8192"}},
                                {"narrower-past-310-frames", 192, {"+lies_past_frames=310:4"}},
                                {"hangs-when-loud", 192, {"+hangs_when_louder=0.305"}}});
    ASSERT_TRUE(written) << written.error();
    pairs = *written;
  }
  void place(const SpeakerModels& models) {
    fs::create_directories(segmentation.parent_path());
    fs::copy_file(models.segmentation, segmentation, fs::copy_options::overwrite_existing);
    fs::copy_file(models.embedding, embedding, fs::copy_options::overwrite_existing);
  }
  // A meeting of two_voices(); an online one's are the computer's own audio, beside the
  // microphone's.
  void add_loud_meeting(const std::string& id, bool online = false) {
    add_meeting(id, online ? std::optional<std::string>("zoom") : std::nullopt, 0, false);
    const fs::path file = online ? add_source_files(id, 30) / "sys_only.wav" : meeting_folder(id) / "audio.wav";
    auto sink = transient_sink::TransientAudioSink::create(file, 16000);
    ASSERT_TRUE(sink) << sink.error();
    ASSERT_TRUE(sink->write(two_voices()));
    ASSERT_TRUE(sink->finalize());
    add_line(id, id + "-a", 2.5, 9.5);
    add_line(id, id + "-b", 12.5, 19.5);
  }
  std::string last_error() { return events("diarization-error").back()["error"]; }
};

// Each model passes its trial (the generated tones) and breaks its contract on the meeting's
// louder, longer speech: scores of ten times the frames (which corrupt the library's heap), an
// embedding of 8,192 values in the separation (which writes past its rows), an embedding of 4
// values for a cluster (which the library hands back as a bare pointer to 4 floats; here on the
// computer's track of an online meeting, where the separation's own failure counts as silence).
// Each ends or is caught in the child; the separation fails with the reason, the model is refused
// by its digest and removed, and the same file put back by hand is refused again without a child.
// Before, the first two ended the program and the third was read past its buffer and stored
// completed.
TEST_F(SeparationChild, ModelsThatLieOnAMeetingFailItsSeparationAndAreRefused) {
  struct Case {
    const char* name;
    std::size_t pair;
    bool segmentation;
    const char* why;  // what the refusal says
    bool online = false;
  };
  const Case cases[] = {
      // A signal, or where the child is built with AddressSanitizer, its report's exit status.
      {"scores of ten times the frames when loud", 1, true, "it ended the speaker library on this meeting's audio (ended "},
      {"8,192 values past 500 frames", 2, false, "it ended the speaker library on this meeting's audio (ended "},
      {"4 values past 310 frames, online", 3, false, "its graph gives 4 values per embedding for ", true},
  };
  script->mic_speech = {{0.5, 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    place({c.segmentation ? pairs[c.pair].segmentation : pairs[0].segmentation, c.segmentation ? pairs[0].embedding : pairs[c.pair].embedding});
    const fs::path lying = c.segmentation ? segmentation : embedding;
    const std::string digest = (*diarization::ModelFile::open(lying))->sha256();
    const std::string meeting = std::string("m-") + std::to_string(c.pair);
    add_loud_meeting(meeting, c.online);

    run_job(meeting);
    EXPECT_EQ(status(meeting), "failed");
    const std::string error = last_error();
    EXPECT_TRUE(error.starts_with(fmt::format("The speaker {} model {} was refused: {}", c.segmentation ? "segmentation" : "embedding",
                                              lying.string(), c.why)))
        << error;
    EXPECT_FALSE(fs::exists(lying));
    EXPECT_TRUE(fs::exists(c.segmentation ? embedding : segmentation)) << "the other model stays";
    EXPECT_TRUE(diarization::refusal_of(folder, c.segmentation ? work::Model::Segmentation : work::Model::Embedding, digest));
    EXPECT_TRUE(line_speaker(meeting + "-a") == std::nullopt);

    fs::copy_file(c.segmentation ? pairs[c.pair].segmentation : pairs[c.pair].embedding, lying);
    if (c.online) add_source_files(meeting, 30);
    run_job(meeting);
    EXPECT_NE(last_error().find("was refused before"), std::string::npos) << last_error();
    EXPECT_FALSE(fs::exists(lying));
  }

  fs::remove_all(folder);
  place(pairs[0]);
  add_loud_meeting("honest");
  run_job("honest");
  EXPECT_EQ(status("honest"), "completed") << last_error();
  EXPECT_NE(line_speaker("honest-a"), line_speaker("honest-b"));
}

// A release host that keeps serving a model the separation refused: the next automatic fetch
// brings the same digest, which is refused again at once and stops automatic fetches of that
// model from that host, over later calls as over a restart (the record is on disk); a separation
// the user starts fetches from it once more, and a file of another digest it serves then is tried
// as any new file is. Before, every separation fetched the file again, passed it and ended the
// program. The same holds for the rest of the run when the records cannot be kept (a folder
// stands at their names, as a damaged disk or another program may leave): before, reading one
// threw out of the separation (its status stayed "running"), and a refusal not written let the
// file be fetched and run again at every separation.
TEST_F(SeparationChild, AHostServingARefusedModelIsFetchedFromAgainOnlyWhenTheUserAsks) {
  std::mutex mutex;
  std::string served;
  int fetches = 0;
  FakeHttpServer host([&](httplib::Server& server) {
    server.Get(std::string(diarization::kEmbeddingModelPath), [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++fetches;
      res.set_content(served, "application/octet-stream");
    });
  });
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), diarization::kReleaseHostSetting, host.base_url()));
  const auto fetched = [&] {
    std::lock_guard lock(mutex);
    return fetches;
  };
  const auto ensure = [&](diarization::Asker asker) {
    return diarization::ensure_diarization_models(h.app(), "m", diarization::model_download_options(), diarization::speaker_model_trial(), asker);
  };

  for (const bool records_kept : {true, false}) {
    SCOPED_TRACE(records_kept ? "records kept on disk" : "records that cannot be kept");
    fs::remove_all(folder);
    fs::create_directories(segmentation.parent_path());
    fs::copy_file(pairs[0].segmentation, segmentation);
    if (!records_kept) {
      fs::create_directories(folder / diarization::kRefusalsFile / "in-the-way");
      fs::create_directories(folder / diarization::kTrialVerdictsFile / "in-the-way");
    }
    {
      std::lock_guard lock(mutex);
      served = read_file(pairs[2].embedding);  // wider than its trial past 500 frames
      fetches = 0;
    }

    auto models = ensure(diarization::Asker::Program);
    ASSERT_TRUE(models) << models.error();
    auto clustered = diarization::run_offline_clustering(two_voices(), *models, "m");
    ASSERT_FALSE(clustered);
    EXPECT_TRUE(clustered.error().message.starts_with("The speaker embedding model " + embedding.string() + " was refused: ")) << clustered.error().message;
    EXPECT_EQ(fetched(), 1);

    auto again = ensure(diarization::Asker::Program);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("was refused before"), std::string::npos) << again.error();
    EXPECT_NE(again.error().find("as " + host.base_url() + " served it again it is not fetched from there again"), std::string::npos) << again.error();
    EXPECT_EQ(fetched(), 2);
    EXPECT_FALSE(fs::exists(embedding));
    for (int launch = 0; launch < 2; ++launch) {
      auto stopped = ensure(diarization::Asker::Program);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), "The speaker embedding model that " + host.base_url() +
                                     " serves was refused before; it is not fetched from there again until you start a speaker separation yourself");
    }
    EXPECT_EQ(fetched(), 2);

    {
      std::lock_guard lock(mutex);
      served = read_file(pairs[0].embedding);
    }
    EXPECT_FALSE(ensure(diarization::Asker::Program)) << "stopped until the user asks, whatever it serves now";
    auto asked = ensure(diarization::Asker::User);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(fetched(), 3);
    EXPECT_EQ(asked->embedding_width, 192u);
    auto honest = diarization::run_offline_clustering(two_voices(), *asked, "m");
    EXPECT_TRUE(honest) << honest.error().message;
  }
}

// An honest pair gives, through the child, what the library gives in this process: the same
// segments and the same embeddings, bit for bit.
TEST_F(SeparationChild, TheChildHandsBackWhatTheLibraryGives) {
  place(pairs[0]);
  const auto audio = two_voices();
  auto in_child = diarization::run_offline_clustering(audio, {segmentation, embedding, 192}, "same");
  ASSERT_TRUE(in_child) << in_child.error().message;
  auto here = work::separate(audio, work::sherpa_diarizer(segmentation.string(), embedding.string()), work::sherpa_extractor(embedding.string(), 192));
  ASSERT_TRUE(here) << here.error().reason;
  auto [segments, embeddings] = brisel_core::engines::diarization::merge_similar_clusters(here->segments, here->embeddings);
  EXPECT_EQ(in_child->segments, segments);
  EXPECT_EQ(in_child->embeddings, embeddings);
  std::set<std::int32_t> clusters;
  for (const auto& s : segments) clusters.insert(s.cluster);
  EXPECT_EQ(clusters.size(), 2u) << "two voices";
}

// A few samples that are not numbers (a damaged float recording) spoil no separation: the child
// hands the libraries silence, or full scale, in their place, and the meeting's two voices are
// found. Before, one such sample made every embedding's features not a number and the separation
// gave nothing.
TEST_F(SeparationChild, SamplesThatAreNotNumbersSpoilNoSeparation) {
  place(pairs[0]);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    auto audio = two_voices();
    audio[1000] = bad;
    audio[audio.size() / 2 + 7] = bad;
    auto clustered = diarization::run_offline_clustering(audio, {segmentation, embedding, 192}, "damaged");
    ASSERT_TRUE(clustered) << clustered.error().message;
    std::set<std::int32_t> clusters;
    for (const auto& s : clustered->segments) clusters.insert(s.cluster);
    EXPECT_EQ(clusters.size(), 2u) << "two voices";
    EXPECT_EQ(clustered->embeddings.size(), 2u);
  }
}

// What a separation loads is the file its trial proved, whatever becomes of the path after that:
// another file put there (the narrow model here), the file cut short where it lies, or written
// over in place (as a copy over it does). That separation runs on the proven bytes, refuses
// nothing and removes nothing. Before, a file changed in place was what the child loaded, and
// the honest model's digest was refused for good ("the speaker library cannot load it").
// A model's bytes are copied into memory for the child: a file at its name larger than any model a
// download may bring (a sparse file of 1 GiB here) is refused before a byte of it is read.
TEST(SpeakerModelFile, AFileLargerThanAnyModelIsRefusedUnread) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path huge = dir.path() / "model.onnx";
  { std::ofstream(huge) << "x"; }
  fs::resize_file(huge, 1ull << 30);
  auto opened = diarization::ModelFile::open(huge);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().reason, "it is larger than any speaker model (1024 MB)");
  EXPECT_TRUE(opened.error().lasting);
}

// Something at a model's name that is no model file stays there however often the separation is
// tried: the user is told to remove it (then the next separation fetches the model), never to try
// again, and nothing waits on a pipe or reads a device.
TEST_F(SeparationChild, SomethingAtAModelsNameThatIsNoModelFileIsToldToBeRemoved) {
  const std::pair<const char*, std::function<void()>> kinds[] = {
      {"a folder", [&] { fs::create_directories(embedding); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(embedding.c_str(), 0644), 0); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", embedding); }},
      {"a file larger than any model", [&] {
         { std::ofstream(embedding) << "x"; }
         fs::resize_file(embedding, 1ull << 30);
       }},
  };
  for (const auto& [kind, put] : kinds) {
    SCOPED_TRACE(kind);
    fs::remove_all(folder);
    place(pairs[0]);
    fs::remove(embedding);
    put();
    auto models = diarization::ensure_diarization_models(h.app(), "not-a-model", diarization::model_download_options(), diarization::speaker_model_trial());
    ASSERT_FALSE(models);
    EXPECT_NE(models.error().find("remove it, and the next speaker separation fetches the model again"), std::string::npos) << models.error();
    EXPECT_EQ(models.error().find("try again"), std::string::npos) << models.error();
  }
}

TEST_F(SeparationChild, AModelChangedAfterItsTrialIsNotTheOneLoaded) {
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"another file renamed over it",
       [&] {
         fs::copy_file(pairs[3].embedding, folder / "staged.onnx");
         fs::rename(folder / "staged.onnx", embedding);
       }},
      {"cut short in place", [&] { fs::resize_file(segmentation, 1000); }},
      {"written over in place", [&] { fs::copy_file(pairs[3].embedding, embedding, fs::copy_options::overwrite_existing); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    fs::remove_all(folder);
    place(pairs[0]);
    auto models = diarization::ensure_diarization_models(h.app(), "changed", diarization::model_download_options(), diarization::speaker_model_trial());
    ASSERT_TRUE(models) << models.error();
    change();

    auto clustered = diarization::run_offline_clustering(two_voices(), *models, "changed");
    ASSERT_TRUE(clustered) << clustered.error().message;
    EXPECT_FALSE(clustered->embeddings.empty());
    for (const auto& [cluster, values] : clustered->embeddings) EXPECT_EQ(values.size(), 192u) << cluster;
    EXPECT_TRUE(fs::exists(segmentation));
    EXPECT_TRUE(fs::exists(embedding));
    EXPECT_FALSE(diarization::refusal_of(folder, work::Model::Segmentation, models->segmentation_file->sha256()));
    EXPECT_FALSE(diarization::refusal_of(folder, work::Model::Embedding, models->embedding_file->sha256()));
  }
}

// How the child ended decides whether a model is at fault: a signal another process sent (the
// system's out-of-memory killer sends SIGKILL; SIGSEGV sent from outside is no fault of the
// child's) fails the separation and keeps both models, with no refusal kept. Before, the trial
// counted every such end against the model it tried.
TEST_F(SeparationChild, AChildEndedFromOutsideKeepsTheModels) {
  place(pairs[0]);
  for (const int signal : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(signal);
    std::optional<std::expected<diarization::ClusteringResult, diarization::ClusteringError>> clustered;
    std::thread separating([&] { clustered = diarization::run_offline_clustering(two_voices(600), {segmentation, embedding, 192}, "ended"); });
    std::optional<pid_t> child;
    EXPECT_TRUE(test_support::eventually([&] { return (child = speaker_child_of(::getpid(), "separate")).has_value(); }, 60s));
    if (child) ::kill(*child, signal);
    separating.join();
    ASSERT_TRUE(clustered.has_value());
    ASSERT_FALSE(*clustered);
    EXPECT_EQ(clustered->error().message, fmt::format("The speaker separation of meeting ended failed: the speaker library was ended by another process "
                                                      "(signal: {} (SIG{})); the computer may be short of memory; the models are kept",
                                                      signal, sigabbrev_np(signal)));
    EXPECT_FALSE(clustered->error().library);
    EXPECT_TRUE(fs::exists(segmentation));
    EXPECT_TRUE(fs::exists(embedding));
    EXPECT_FALSE(fs::exists(folder / diarization::kRefusalsFile));
  }
}

// A meeting deleted while its separation's child works (here a model that never ends on a
// meeting's audio) ends that child at once: the deletion answers without waiting out its limit
// for the work, no child is left working on the deleted meeting's audio, and neither model is
// blamed. Before, the child went on, and the deletion waited 30 s for it.
TEST_F(SeparationChild, AMeetingsDeletionEndsItsSeparationsChild) {
  place(pairs[4]);
  add_loud_meeting("doomed");
  auto started = start("doomed");
  ASSERT_TRUE(started) << started.error().dump();
  ASSERT_TRUE(test_support::eventually([] { return speaker_child_of(::getpid(), "separate").has_value(); }, 60s)) << "the separation's child";

  auto deleted = h.call("api_delete_meeting", {{"meetingId", "doomed"}}, 120s);
  ASSERT_TRUE(deleted) << deleted.error().dump();
  EXPECT_FALSE(brisel_core::sync::meeting_work::has_claim("doomed")) << "the deletion found the separation ended";
  EXPECT_FALSE(speaker_child_of(::getpid(), "separate").has_value()) << "no child works on the deleted meeting's audio";
  wait_idle();
  EXPECT_TRUE(fs::exists(segmentation));
  EXPECT_TRUE(fs::exists(embedding));
  EXPECT_FALSE(fs::exists(folder / diarization::kRefusalsFile));
}

// An application that ends while a separation's child works (a model that never ends on a
// meeting's audio) ends that child and waits only for its prompt return: once the end has
// returned, no job runs, no child is left, nothing was written or told (the meeting stays
// "running" for the next start's recovery), and the meeting queued behind it was not started but
// stays queued. Before, the job held a bare reference to the application: its end did not stop it,
// and the job went on into the gone application.
TEST_F(SeparationChild, TheApplicationsEndStopsItsSeparationAndRunsNothingAfter) {
  place(pairs[4]);
  add_loud_meeting("cut");
  add_meeting("next");
  auto told = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<diarization::SeparationRuns> runs;
  {
    shell::Runtime runtime(2);
    shell::AppHandle app(runtime, shell::AppPaths{.data = h.data_dir(), .cache = h.root() / "cache", .config = h.root() / "config"});
    ASSERT_TRUE(app.state().manage(std::make_shared<state::AppState>(state::AppState{db})));
    runs = diarization::separation_runs(app);
    app.events().set_page_sink([told](std::string_view name, const std::string&) {
      if (name != "diarization-progress") ++*told;
    });
    ASSERT_TRUE(diarization::start_diarization(app, "cut"));
    ASSERT_TRUE(diarization::queue_diarization(app, "next"));
    ASSERT_TRUE(test_support::eventually([] { return speaker_child_of(::getpid(), "separate").has_value(); }, 60s)) << "the separation's child";
  }  // the application ends here, then its run time
  EXPECT_FALSE(runs->in_progress.load()) << "the job ended within the application's end";
  EXPECT_FALSE(speaker_child_of(::getpid(), "separate").has_value()) << "no child is left working";
  EXPECT_FALSE(brisel_core::sync::meeting_work::has_claim("cut"));
  EXPECT_EQ(*told, 0) << "nothing told after the end began";
  EXPECT_TRUE(webhooks().empty());
  EXPECT_EQ(status("cut"), "running");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM diarization_queue WHERE meeting_id = 'next'"), 1) << "the queued meeting waits for the next start";
  EXPECT_TRUE(fs::exists(segmentation));
  EXPECT_TRUE(fs::exists(embedding));
  EXPECT_FALSE(fs::exists(folder / diarization::kRefusalsFile)) << "no model is blamed for the end";
}

// The bounds of a child: its processor time, its wall time and its memory each stop it, in words
// that say which, and none of them is the models' doing.
TEST(SpeakerChild, EachBoundStopsTheChildAndBlamesNoModel) {
  brisel_core::test_support::ScratchDir dir;
  auto models = brisel_core::test_support::write_synthetic_speaker_models(dir.path());
  ASSERT_TRUE(models) << models.error();
  auto segmentation = diarization::ModelFile::open(models->segmentation);
  auto embedding = diarization::ModelFile::open(models->embedding);
  ASSERT_TRUE(segmentation && embedding);
  const auto audio = two_voices(600);
  const std::string_view input(reinterpret_cast<const char*>(audio.data()), audio.size() * sizeof(float));
  const diarization::ModelFile* files[] = {segmentation->get(), embedding->get()};
  const std::vector<std::string> args{"separate", diarization::speaker_child::handed_path(0), diarization::speaker_child::handed_path(1), "192"};
  struct Case {
    diarization::speaker_child::Limits limits;
    const char* said;
  };
  const Case cases[] = {
      {{.time = 600s, .processor_time = 200ms}, "used up its 0.2 s of processor time and was stopped"},
      {{.time = 200ms}, "ran past its 0.2 s and was stopped"},
      {{.memory_mib = 16}, "needed more than its 16 MiB of memory and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    if (c.limits.memory_mib == 16 && !brisel_core::engines::speaker_program::kBoundsItsMemory) continue;
    const auto ended = diarization::speaker_child::run(c.limits, args, input, files);
    EXPECT_EQ(ended.kind, diarization::speaker_child::End::Kind::Ended);
    EXPECT_EQ(ended.reason, c.said);
  }
}

}  // namespace
}  // namespace app_lib::audio::diarization_test
