// A meeting ready for speaker separation on a temporary data folder and database, with the
// separation, the extractor and the microphone's detector scripted and the webhook recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/diarization/job.h"
#include "audio/diarization/models.h"
#include "audio/diarization/transient_sink.h"
#include "database/manager.h"
#include "database/pool.h"
#include "engines/voiceprint.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/eventually.h"

namespace app_lib::audio::diarization_test {

namespace fs = std::filesystem;
namespace voiceprint = brisel_core::engines::voiceprint;
using diarization::Segment;
using nlohmann::json;

// The speaker program `parent` runs now with `step` among its arguments, if any.
inline std::optional<pid_t> speaker_child_of(pid_t parent, std::string_view step) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Processes are the entries of /proc whose names start with a digit; the rest describe the
    // system.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read. It then gives no line and is passed
    // over, so the walk goes on.
    if (!std::getline(stat, line)) continue;
    // The second field is the command's name in parentheses and may itself hold spaces or a ')',
    // so the fields are counted from the last ')'. From "12 (a) b) S 7 ..." the scan sees " S 7",
    // skips the state and reads parent 7.
    const auto close = line.rfind(')');
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // Arguments in cmdline are separated by NUL bytes. With a NUL on both sides `step` matches one
    // whole argument, not a part of a longer one, and not the program's own name, which has no NUL
    // before it.
    if (cmdline.find("brisel-speaker-trial") != std::string::npos && cmdline.find(std::string(1, '\0') + std::string(step) + '\0') != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

// What the scripted engines answer, and what the job handed on.
struct Script {
  // The separation runs while the test's own thread goes on, so what both touch during a job is
  // guarded here. Answers such as `segments` and `mic_speech` are set without the lock, which
  // holds only while no job runs.
  std::mutex mutex;
  // Signals two changes: `separating` turned true, for wait_separating(), and `hold` turned false,
  // for the waiting separation.
  std::condition_variable changed;
  // The separation's answer for the clustered track; none: it gives no result.
  std::optional<std::vector<Segment>> segments = std::vector<Segment>{};
  // Here the diarizer cannot even be made. With `segments` at none it is made, runs and gives no
  // result.
  bool separation_fails = false;
  // The user's speech on the microphone track, as (start, end) in seconds.
  std::vector<std::pair<double, double>> mic_speech;
  // The embeddings the extractor gives, one per call, round and round: clusters far apart.
  std::vector<voiceprint::Embedding> embeddings = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Runs on over all jobs of a test: with the three default embeddings, the fourth call gets the
  // first one again. `embeddings` must not be empty, as its size is the divisor.
  std::size_t next_embedding = 0;
  // While true, the separation waits.
  bool hold = false;
  // Set by the separation and not cleared by it. A test that waits for a second separation clears
  // it first, or the wait ends at once.
  bool separating = false;
  std::vector<std::pair<std::string, std::string>> webhooks;  // (meeting, status)

  // The flag changes under the mutex, so the separation cannot miss the wake-up between testing
  // `hold` and going to sleep.
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

class HeldDiarizer : public diarization::Diarizer {
 public:
  explicit HeldDiarizer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::optional<std::vector<Segment>> process(std::span<const float>) override {
    std::unique_lock lock(script_->mutex);
    script_->separating = true;
    script_->changed.notify_all();
    // The wait gives up the mutex, so the test can read the webhooks or call release() meanwhile.
    // The answer is read only afterwards, so one changed under the lock during the hold counts.
    script_->changed.wait(lock, [&] { return !script_->hold; });
    return script_->segments;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Looks at the audio only to see whether there is some. Which cluster gets which embedding
// therefore depends on the order of the calls alone.
class ScriptedExtractor : public voiceprint::extractor::Extractor {
 public:
  explicit ScriptedExtractor(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::optional<voiceprint::Embedding> compute_embedding(std::uint32_t, std::span<const float> samples) override {
    // An empty span uses up no embedding, so the next call still gets the one that was due.
    if (samples.empty()) return std::nullopt;
    std::lock_guard lock(script_->mutex);
    return script_->embeddings[script_->next_embedding++ % script_->embeddings.size()];
  }

 private:
  std::shared_ptr<Script> script_;
};

// Gives the scripted speech at flush.
class ScriptedMic : public vad::SpeechDetector {
 public:
  explicit ScriptedMic(std::vector<std::pair<double, double>> speech) : speech_(std::move(speech)) {}
  // The empty braces are a success without segments, not an error.
  std::expected<std::vector<vad::SpeechSegment>, std::string> process_audio(std::span<const float>) override { return {}; }
  std::expected<std::vector<vad::SpeechSegment>, std::string> flush() override {
    std::vector<vad::SpeechSegment> out;
    // The script is in seconds and the detector answers in milliseconds: a stretch of 0 to 4
    // becomes 0 to 4000.
    for (auto [start, end] : speech_) out.push_back({{}, start * 1000, end * 1000, 0.9f});
    // Speech is given once; a second flush gives nothing.
    speech_.clear();
    return out;
  }

 private:
  std::vector<std::pair<double, double>> speech_;
};

class DiarizationJob : public testing::Test {
 protected:
  test_support::CommandHarness h;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  std::shared_ptr<Script> script = std::make_shared<Script>();

  void SetUp() override {
    db = h.open_database();
    // If this fails, the test body is skipped but TearDown still runs, which is why TearDown
    // checks `db`.
    ASSERT_TRUE(db);
    // The seams live outside the fixture, so what is set here lasts until TearDown resets them.
    auto& seams = diarization::job_seams();
    // Scripted engines only: no part of sherpa-onnx's looks at the placeholder model files.
    seams.engines = diarization::ClusteringEngines{};
    // The engines hold the script itself and not the fixture, so it lives as long as anything that
    // uses it.
    seams.engines.make_diarizer = [s = script](const std::string&, const std::string&)
        -> std::expected<std::unique_ptr<diarization::Diarizer>, std::string> {
      if (s->separation_fails) return std::unexpected(std::string("scripted: no separation"));
      return std::make_unique<HeldDiarizer>(s);
    };
    seams.engines.make_extractor = [s = script](const std::string&, std::size_t) -> std::expected<std::unique_ptr<voiceprint::extractor::Extractor>, std::string> {
      return std::make_unique<ScriptedExtractor>(s);
    };
    seams.make_detector = [s = script](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
      std::lock_guard lock(s->mutex);
      // The speech is copied when the detector is made; a later change reaches only the next
      // detector.
      return std::make_unique<ScriptedMic>(s->mic_speech);
    };
    seams.dispatch_webhook = [s = script](brisel_core::database::Pool&, std::string_view id, std::string_view status) {
      std::lock_guard lock(s->mutex);
      s->webhooks.emplace_back(id, status);
    };
  }

  void TearDown() override {
    // The order matters. A test that stopped early may have left the separation held, and the wait
    // would then run into its limit. The job must have ended before its seams are reset and its
    // database is closed.
    script->release();
    wait_idle();
    diarization::reset_job_seams();
    if (db) db->cleanup();
  }

  brisel_core::database::Pool& pool() { return *db->pool(); }

  void sql(std::string_view statement, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = pool().acquire();
    // A failed ASSERT leaves only this helper: the failure is recorded and the test goes on. The
    // same holds for the other helpers that assert.
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(statement, values);
    ASSERT_TRUE(done) << done.error().display();
  }
  // Throws where sql() asserts, because ASSERT needs a function that returns nothing. The mapper
  // is a plain function pointer, so it cannot capture.
  template <typename T>
  T read(std::string_view statement, std::initializer_list<brisel_core::database::Value> values,
         brisel_core::database::DbResult<T> (*map)(const brisel_core::database::Row&)) {
    auto conn = pool().acquire();
    if (!conn) throw std::runtime_error(conn.error().display());
    auto value = (*conn)->fetch_one<T>(statement, values, map);
    if (!value) throw std::runtime_error(value.error().display());
    return *value;
  }

  fs::path meeting_folder(const std::string& id) { return h.data_dir() / "meetings" / id; }

  // A meeting whose folder holds `seconds` of 16 kHz audio (unless `audio` is false).
  void add_meeting(const std::string& id, std::optional<std::string> platform = std::nullopt, double seconds = 10, bool audio = true) {
    // The folder is made even without audio, so a test can put its own recording there.
    fs::create_directories(meeting_folder(id));
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, platform) VALUES (?, 'Weekly', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00', ?, ?)",
        {id, meeting_folder(id).string(), platform ? brisel_core::database::Value(*platform) : brisel_core::database::Value(brisel_core::database::Null{})});
    if (audio) write_wav(meeting_folder(id) / "audio.wav", seconds);
  }
  void add_line(const std::string& meeting, const std::string& id, std::optional<double> start, std::optional<double> end,
                std::optional<std::string> speaker = std::nullopt) {
    // Serves times and speaker alike; one that is not given is stored as NULL.
    auto value = [](auto v) { return v ? brisel_core::database::Value(*v) : brisel_core::database::Value(brisel_core::database::Null{}); };
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id) VALUES (?, ?, 'words', "
        "'00:00', ?, ?, ?)",
        {id, meeting, value(start), value(end), value(speaker)});
  }
  // The per-source files a recording leaves for an online meeting.
  fs::path add_source_files(const std::string& meeting, double seconds = 10) {
    const auto folder = transient_sink::transient_dir(h.data_dir(), meeting);
    // Both files are needed for the two-channel path; with one missing the job takes the single
    // recording.
    write_wav(folder / "mic_only.wav", seconds);
    write_wav(folder / "sys_only.wav", seconds);
    return folder;
  }
  static void write_wav(const fs::path& path, double seconds) {
    auto sink = transient_sink::TransientAudioSink::create(path, 16000);
    ASSERT_TRUE(sink) << sink.error();
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    // A square wave of 50 samples a period, 320 Hz at 16 kHz. Ten seconds are 160,000 samples.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>((i % 50) < 25 ? 1 : -1);
    ASSERT_TRUE(sink->write(samples));
    ASSERT_TRUE(sink->finalize());
  }
  // Model files whose presence is all the scripted engines need.
  void place_models() {
    // With both files in place the job reports no download stage. Real engines would refuse these
    // one-letter files, so tests using them copy proper models here.
    const auto folder = h.data_dir() / "models" / "diarization";
    fs::create_directories(folder / diarization::kSegmentationFolder);
    std::ofstream(folder / diarization::kSegmentationFolder / "model.onnx") << "s";
    std::ofstream(folder / diarization::kEmbeddingModelFile) << "e";
  }

  // Starts a job through the command; the reply as it came.
  ipc::Reply start(const std::string& meeting) { return h.call("start_diarization", {{"meetingId", meeting}}); }

  // Waits, in real time with a generous limit, until no job runs.
  void wait_idle() {
    ASSERT_TRUE(test_support::eventually([this] { return !diarization::separation_runs(h.app())->in_progress.load(); }, std::chrono::seconds(60)))
        << "the job did not end";
  }
  // Runs one job through the command to its end.
  void run_job(const std::string& meeting) {
    // The reply says only that the job was accepted. Whether it succeeded shows in status(),
    // events() and webhooks().
    auto reply = start(meeting);
    ASSERT_TRUE(reply) << reply.error().dump();
    wait_idle();
  }
  void wait_separating() {
    std::unique_lock lock(script->mutex);
    ASSERT_TRUE(script->changed.wait_for(lock, std::chrono::seconds(60), [&] { return script->separating; }));
  }

  std::vector<json> events(const std::string& name) {
    // Holds the events of every job so far in this test, oldest first. A test with several jobs
    // counts the earlier ones or takes the last.
    std::vector<json> out;
    for (const auto& e : h.events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> webhooks() {
    std::lock_guard lock(script->mutex);
    return script->webhooks;
  }
  std::string status(const std::string& meeting) {
    return read<std::string>("SELECT diarization_status FROM meetings WHERE id = ?", {meeting},
                             +[](const brisel_core::database::Row& r) { return r.text("diarization_status"); });
  }
  std::optional<std::string> line_speaker(const std::string& id) {
    return read<std::optional<std::string>>("SELECT speaker_id FROM transcripts WHERE id = ?", {id},
                                            +[](const brisel_core::database::Row& r) { return r.optional_text("speaker_id"); });
  }
  std::int64_t count(std::string_view statement) {
    // The statement must name its result n.
    return read<std::int64_t>(statement, {}, +[](const brisel_core::database::Row& r) { return r.integer("n"); });
  }
};

}  // namespace app_lib::audio::diarization_test
