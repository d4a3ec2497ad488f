// A recording imported and transcribed on the device: espeak-ng's speech (as WAV and as an MP4
// video made by ffmpeg), the real decoder and detector, a scripted Parakeet engine or the real
// Whisper engine on a small synthetic model, a real database.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "audio/codec/decoder.h"
#include "audio/import/import.h"
#include "audio/import/import_run.h"
#include "audio/import/import_task.h"
#include "database/manager.h"
#include "partial/coverage.h"
#include "process/child_process.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/scripted_parakeet.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
namespace pe = parakeet_engine::parakeet_engine;
using test_support::ScriptedParakeet;

// Gives each test spoken audio, a database and a scripted engine already in the Parakeet slot. The
// tests pass env_ to the import so that meeting folders land in the scratch directory, then
// compare what the import returned with the events in h_, the rows behind db_ and the calls
// engine_ recorded.
class RecordingImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = h_.open_database();
    // 0.625 is exact in binary, so the score survives the way from float to a database real
    // unchanged and can be compared as a double.
    engine_->confidence = brisel_core::whisper::confidence::LineConfidence{0.625f};
    pe::engine_slot(h_.app()).set(engine_);
    speech_ = dir_.path() / "speech.wav";
    auto spoken = brisel_core::test_support::espeak_to_wav("Welcome everyone. The budget is approved for next year.", speech_);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // speech file.
    ASSERT_TRUE(spoken) << spoken.error();
    // Only the path is set; the directory is not created here. That lets a test tell an import
    // that never made a folder from one that made it and removed it.
    env_.recordings_folder = recordings();
  }
  void TearDown() override {
    // Lowered after each test, also after one that stopped at a failed assertion.
    import_slot(h_.app()).cancelled = false;
  }
  fs::path recordings() const { return dir_.path() / "recordings"; }

  // Members are destroyed in reverse order, so the test's own hold on the database ends before the
  // harness goes.
  test_support::CommandHarness h_;
  std::shared_ptr<brisel_core::database::DatabaseManager> db_;
  brisel_core::test_support::ScratchDir dir_;
  std::shared_ptr<ScriptedParakeet> engine_ = std::make_shared<ScriptedParakeet>();
  fs::path speech_;
  ImportEnv env_;
};

TEST_F(RecordingImport, AVideoBecomesAMeetingWithScoredLines) {
  const fs::path video = dir_.path() / "Board Meeting.MP4";
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  // The argument list starts with the program itself, as argv[0]. The black picture lasts 6 s, and
  // -shortest ends the video with the shorter of picture and speech.
  auto made = brisel_core::process::run(*ffmpeg, {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                                  "color=c=black:s=64x48:d=6", "-i", speech_.string(), "-shortest", "-c:v",
                                                  "mpeg4", "-c:a", "aac", video.string()});
  // Two failures are told apart in the message: ffmpeg could not be run (made holds the error) or
  // it ran and failed (its stderr).
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());

  auto result = run_recording_import(h_.app(), env_, video, "Board", std::nullopt, "parakeet-test", "parakeet",
                                               std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(result->segments_count, 0u);
  // The count of stored segments equals the engine calls, so no segment was dropped or stored
  // twice.
  EXPECT_EQ(result->segments_count, engine_->calls.size());
  EXPECT_GT(result->duration_seconds, 2.0);

  auto conn = db_->pool()->acquire();
  ASSERT_TRUE(conn);
  auto folder = (*conn)->fetch_optional<std::string>("SELECT folder_path AS v FROM meetings WHERE id = ?", {result->meeting_id},
                                                     [](const brisel_core::database::Row& r) { return r.text("v"); });
  // The outer check is for a failed query, the inner one for no row; only after both may **folder
  // be read.
  ASSERT_TRUE(folder && *folder);
  auto confidences = (*conn)->fetch_all<double>("SELECT confidence AS v FROM transcripts WHERE meeting_id = ?", {result->meeting_id},
                                                [](const brisel_core::database::Row& r) { return r.real("v"); });
  ASSERT_TRUE(confidences);
  // The row count is checked first, since the loop below would pass on an empty result.
  ASSERT_EQ(confidences->size(), result->segments_count);
  for (double c : *confidences) EXPECT_DOUBLE_EQ(c, 0.625);

  const fs::path dir = **folder;
  EXPECT_TRUE(fs::exists(dir / "audio.MP4"));  // the extension as written
  EXPECT_TRUE(fs::exists(dir / "transcripts.json"));
  EXPECT_TRUE(fs::exists(dir / "meeting.md"));
  std::ifstream meta_in(dir / "metadata.json");
  const auto metadata = nlohmann::json::parse(meta_in);
  EXPECT_EQ(metadata["audio_file"], "audio.MP4");
  EXPECT_EQ(metadata["source"], "import");

  std::vector<std::string> stages;
  for (const auto& e : h_.events()) {
    const std::string stage = e.payload["stage"];
    // Keeps the first percentage of each run of one stage: after "decoding 15", further decoding
    // reports begin with the same word and are skipped. It works because no stage name is the
    // beginning of another. Each event here has to carry a stage, as the conversion to a string
    // cannot take a null.
    if (stages.empty() || stages.back().rfind(stage, 0) != 0) stages.push_back(stage + " " + std::to_string(e.payload["progress_percentage"].get<int>()));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"copying 5", "decoding 15", "resampling 20", "vad 25", "transcribing 30", "saving 85",
                                              "complete 100"}));
}

// The detector looked at the whole imported file: a recording silent to its end, or whose speech
// ends well before it, is covered to its end, not left "stopped before the end of the recording".
TEST_F(RecordingImport, AFileTheDetectorFoundSilentToItsEndIsCoveredToItsEnd) {
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  struct Case {
    const char* name;
    std::vector<std::string> input;  // ffmpeg's arguments before the output
  };
  // Both files are longer than the 25 s checked below: 30 s of silence, and the speech with 25 s
  // of silence added. In the first, -t comes after the input and so limits the output; anullsrc
  // itself never ends.
  const Case cases[] = {
      {"silent.wav", {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "30"}},
      {"quiet tail.wav", {"-i", speech_.string(), "-af", "apad=pad_dur=25"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / c.name;
    std::vector<std::string> args = {ffmpeg->string(), "-nostdin", "-y", "-v", "error"};
    args.insert(args.end(), c.input.begin(), c.input.end());
    args.push_back(file.string());
    auto made = brisel_core::process::run(*ffmpeg, args);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());

    // The two cases share the database and the recordings folder; coverage is loaded by the
    // meeting's own id, so they do not mix.
    auto result = run_recording_import(h_.app(), env_, file, c.name, std::nullopt, "parakeet-test", "parakeet", std::nullopt);
    ASSERT_TRUE(result) << result.error();
    auto coverage = brisel_core::partial::load_coverage(*db_->pool(), result->meeting_id);
    ASSERT_TRUE(coverage) << coverage.error();
    ASSERT_TRUE(coverage->audio_duration);
    EXPECT_GT(*coverage->audio_duration, 25.0);
    // If the end of the last speech segment were taken as the end of coverage, the second case
    // would stop about 25 s short and count as partial.
    EXPECT_FALSE(coverage->partial) << "covered until " << coverage->covered_until.value_or(-1) << " of " << *coverage->audio_duration;
    EXPECT_FALSE(coverage->reason) << *coverage->reason;
    ASSERT_TRUE(coverage->covered_until);
    EXPECT_NEAR(*coverage->covered_until, *coverage->audio_duration, 0.05);
  }
}

// A file cut short keeps the header of the whole: its meeting is covered to what decodes, and the
// recording's length is what decodes too, not the header's.
TEST_F(RecordingImport, ACutFileIsCoveredToWhatDecodes) {
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  for (const char* name : {"cut.mp3", "cut.flac"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir_.path() / name;
    auto made = brisel_core::process::run(*ffmpeg, {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                                    "sine=frequency=440:sample_rate=44100:duration=40", file.string()});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    // Keeps the first quarter of the bytes, so the beginning of the file still describes 40 s of
    // sound.
    fs::resize_file(file, fs::file_size(file) / 4);
    // Decoding the cut file directly gives the length the import is measured against. The exact
    // figure depends on the encoder, so it is not written into the test.
    auto decoded = decoder::decode_audio_file_with_progress(file);
    ASSERT_TRUE(decoded) << decoded.error();
    // Makes sure the cut took effect: a length near the original 40 s would make the comparisons
    // below prove nothing.
    ASSERT_LT(decoded->duration_seconds, 20.0);

    auto result = run_recording_import(h_.app(), env_, file, name, std::nullopt, "parakeet-test", "parakeet", std::nullopt);
    ASSERT_TRUE(result) << result.error();
    auto coverage = brisel_core::partial::load_coverage(*db_->pool(), result->meeting_id);
    ASSERT_TRUE(coverage) << coverage.error();
    ASSERT_TRUE(coverage->covered_until && coverage->audio_duration);
    EXPECT_NEAR(*coverage->covered_until, decoded->duration_seconds, 0.05);
    // Both ends matter: with 40 s as the recording's length and the decoded part as its coverage,
    // the meeting would look partial.
    EXPECT_NEAR(*coverage->audio_duration, decoded->duration_seconds, 0.05);
    EXPECT_FALSE(coverage->partial);
  }
}

// An import that fails after it made the meeting's folder leaves nothing behind: no folder with a
// copy of the source and no meeting.
TEST_F(RecordingImport, AFailedImportRemovesTheFolderItMade) {
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  const fs::path video = dir_.path() / "screen.mp4";
  // -an leaves out any audio track, so this is a valid video with nothing to transcribe.
  auto made = brisel_core::process::run(*ffmpeg, {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                                  "color=c=black:s=64x48:d=2", "-an", "-c:v", "mpeg4", video.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  const fs::path empty = dir_.path() / "empty.wav";
  // The braces make a temporary that creates a file of 0 bytes and closes it. With parentheses
  // this statement would declare a variable named empty instead.
  std::ofstream{empty};
  const fs::path text = dir_.path() / "minutes.mp3";
  std::ofstream(text) << "Minutes of the meeting, not a recording.\n";
  const fs::path script = dir_.path() / "list.wav";
  // The script names the soundless video beside it, so there is no audio to find whether the file
  // is read as a list or as a WAV.
  std::ofstream(script) << "ffconcat version 1.0\nfile screen.mp4\n";
  for (const auto& source : {video, empty, text, script}) {
    SCOPED_TRACE(source.filename().string());
    auto result = run_recording_import(h_.app(), env_, source, "Failing", std::nullopt, "parakeet-test", "parakeet", std::nullopt);
    ASSERT_FALSE(result);
    std::error_code ec;
    // Both outcomes are right: a source refused early may leave no recordings directory at all, a
    // later failure leaves it empty. The existence test comes first because is_empty throws on a
    // missing path.
    EXPECT_TRUE(!fs::exists(recordings(), ec) || fs::is_empty(recordings())) << "a folder is left: " << result.error();
  }
  auto conn = db_->pool()->acquire();
  ASSERT_TRUE(conn);
  auto meetings = (*conn)->fetch_optional<std::int64_t>("SELECT COUNT(*) AS v FROM meetings", {},
                                                        [](const brisel_core::database::Row& r) { return r.integer("v"); });
  ASSERT_TRUE(meetings && *meetings);
  // All four sources were imported into this one database, so a single count after the loop covers
  // them all.
  EXPECT_EQ(**meetings, 0);
}

TEST_F(RecordingImport, ACancelBeforeTheFolderCreatesNothing) {
  // Raised before the call, and the run does not lower it when it starts. The caller has to see to
  // a clean flag before an import that is meant to go through.
  import_slot(h_.app()).cancelled = true;
  auto result = run_recording_import(h_.app(), env_, speech_, "Nothing", std::nullopt, std::nullopt, "parakeet", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Import cancelled");
  // Not merely empty but absent: the cancel is noticed before the first directory is made.
  EXPECT_FALSE(fs::exists(recordings()));
  EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(RecordingImport, ACancelDuringTheCopyRemovesTheFolderAfterIt) {
  // The request arrives while the copy runs: the check right after it undoes the folder.
  const auto id = h_.app().events().listen("import-progress", [this](const nlohmann::json& payload) {
    // Tied to the exact wording of the progress message. If that text changes, the flag is never
    // raised, the import succeeds and the test fails on its result.
    if (payload["message"] == "Copying audio file...") import_slot(h_.app()).cancelled = true;
  });
  auto result = run_recording_import(h_.app(), env_, speech_, "Copied", std::nullopt, std::nullopt, "parakeet", std::nullopt);
  // The listener holds a pointer to this fixture, so it is taken off before the assertions, which
  // may leave the test early.
  h_.app().events().unlisten(id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Import cancelled");
  // Shows that the import got as far as creating directories; the meeting's folder is removed
  // while the directory above it stays. It also keeps is_empty from throwing on a missing path.
  ASSERT_TRUE(fs::exists(recordings()));
  EXPECT_TRUE(fs::is_empty(recordings()));
  EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(RecordingImport, ACancelBetweenSegmentsRemovesTheFolder) {
  // Two sentences 4 s apart: two speech segments; the cancel comes while the first is transcribed.
  const fs::path twice = dir_.path() / "twice.wav";
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  // Here -t 4 stands before its input and limits only the silence, which would otherwise never end
  // and never let the second speech follow. The concat filter then joins three inputs with no
  // video and one audio stream: speech, silence, speech.
  auto made = brisel_core::process::run(*ffmpeg, {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-i", speech_.string(), "-f", "lavfi",
                                                  "-t", "4", "-i", "anullsrc=r=22050:cl=mono", "-i", speech_.string(), "-filter_complex",
                                                  "[0:a][1:a][2:a]concat=n=3:v=0:a=1", twice.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  // Raised from inside the engine's first call, when the import is already past its earlier
  // checks.
  engine_->on_call = [this] { import_slot(h_.app()).cancelled = true; };
  auto result = run_recording_import(h_.app(), env_, twice, "Twice", std::nullopt, "parakeet-test", "parakeet", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Import cancelled");
  // Exactly one call: the segment under way is finished, and the flag is looked at before the next
  // one. An import that checked only at the end would have made more.
  EXPECT_EQ(engine_->calls.size(), 1u);
  EXPECT_TRUE(fs::is_empty(recordings()));
}

// The three sources go through one harness in a fixed order: the empty event list must be checked
// before anything is imported, and the empty call list before the recording reaches the engine.
TEST_F(RecordingImport, TheSourceDecidesTheBranch) {
  const fs::path missing = dir_.path() / "gone.wav";
  auto not_found = run_import(h_.app(), env_, missing, "Gone", std::nullopt, std::nullopt, "parakeet", std::nullopt);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "Source file not found: " + missing.string());
  EXPECT_TRUE(h_.events().empty()) << "nothing reported before the source is found";

  // The mixed case of the extension is part of the test: .Txt has to be taken as a transcript like
  // .txt.
  const fs::path notes = dir_.path() / "Notes.Txt";
  std::ofstream(notes) << "Hello there.\n";
  auto transcript = run_import(h_.app(), env_, notes, "Notes", std::nullopt, std::nullopt, "parakeet", std::nullopt);
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_TRUE(engine_->calls.empty()) << "a transcript is read, not transcribed";

  // With no extension the file goes to the recording branch. Its bytes are still WAV although the
  // copy is named audio.mp4, so decoding cannot depend on the name.
  const fs::path bare = dir_.path() / "talk";
  fs::copy_file(speech_, bare);
  auto recording = run_import(h_.app(), env_, bare, "Talk", std::nullopt, "parakeet-test", "parakeet", std::nullopt);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_FALSE(engine_->calls.empty());
  auto conn = db_->pool()->acquire();
  auto folder = (*conn)->fetch_optional<std::string>("SELECT folder_path AS v FROM meetings WHERE id = ?", {recording->meeting_id},
                                                     [](const brisel_core::database::Row& r) { return r.text("v"); });
  ASSERT_TRUE(folder && *folder);
  EXPECT_TRUE(fs::exists(fs::path(**folder) / "audio.mp4")) << "no extension: copied as mp4";
}

// The same speech through the import task and the real Whisper engine: the model is loaded, runs
// over each speech segment, and is unloaded once the import has ended.
TEST_F(RecordingImport, TheRealWhisperEngineTranscribesAndIsUnloadedAfterwards) {
  namespace wc = whisper_engine::commands;
  const fs::path models = dir_.path() / "models";
  fs::create_directories(models);
  brisel_core::test_support::WhisperShape tiny;
  tiny.n_vocab = 51865;
  tiny.ends_at_once = true;
  tiny.runner_up_token = 1000;  // each window writes one token, so there are lines to store
  // The request below asks for "tiny", which is found under this file name. The file has to be
  // there before the model is loaded.
  ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(models / "ggml-tiny.bin", tiny));
  auto engine = whisper_engine::whisper_engine::WhisperEngine::new_with_models_dir(models);
  ASSERT_TRUE(engine) << engine.error();
  wc::engine_slot(h_.app()).set(*engine);
  // The fields are filled by position: source, title, language and model, with the rest left
  // empty. No provider is named, and the checks below show that Whisper does the work although the
  // scripted Parakeet engine is still in its slot.
  ImportRequest request{speech_.string(), "Whisper", "en", "tiny", std::nullopt, std::nullopt, std::nullopt};
  // The task is given the import as a function; this one passes env_, which keeps the meeting's
  // folder in the scratch directory.
  import_task(h_.app(), request, [this](shell::AppHandle& app, const ImportRequest& r) {
    return run_import(app, env_, r.source_path, r.title, r.language, r.model, r.provider, r.created_at);
  });
  // No waiting is needed: the task has run the import to its end by the time it returns, so the
  // event is already there or will not come.
  const auto complete = h_.wait_for_event("import-complete", std::chrono::seconds(0));
  // When the import failed instead, the payload of its error event becomes the message.
  ASSERT_TRUE(complete) << (h_.wait_for_event("import-error", std::chrono::seconds(0)) ? h_.wait_for_event("import-error")->payload.dump() : "");
  EXPECT_GT(complete->payload["segments_count"].get<int>(), 0);
  EXPECT_TRUE(engine_->calls.empty());
  EXPECT_FALSE((*engine)->is_model_loaded()) << "the batch unloads the Whisper model";
}

}  // namespace
}  // namespace app_lib::audio::import
