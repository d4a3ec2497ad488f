// A stored meeting for the work on its recording (re-transcription, the rest of a recording): a
// real database through the command harness, a meeting folder holding a WAV recording made of
// silence and espeak-ng's speech, and a scripted Parakeet engine in its slot whose unload is noted.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "audio/common.h"
#include "audio/retranscription/retranscription.h"
#include "database/manager.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/scripted_parakeet.h"
#include "support/spoken_audio.h"
#include "sync/process_state.h"

namespace app_lib::audio::test {

namespace pe = parakeet_engine::parakeet_engine;
using test_support::ScriptedParakeet;

// SetUp opens the database, puts the scripted engine in the app's slot and makes the folder; a
// test then adds its meeting(), line() and recording() before starting a command. The run works in
// a task on the same database and folder and reports through the harness's event log, which
// final_event(), count_events() and progress() read. What the task itself writes into the fixture
// is guarded by mutex_. TearDown waits for the run to finish before the fixture goes away.
class StoredMeeting : public ::testing::Test {
 protected:
  using Value = brisel_core::database::Value;
  using Null = brisel_core::database::Null;

  void SetUp() override {
    db_ = h_.open_database();
    ASSERT_TRUE(db_);
    engine_ = std::make_shared<ScriptedParakeet>();
    engine_->current = "parakeet-test";
    pe::engine_slot(h_.app()).set(engine_);
    // The unloaders are registered outside the fixture yet capture `this`, so TearDown has to
    // replace them with empty ones. They run in the task, hence the lock. Just the Parakeet one
    // clears a model, as that is the engine scripted here.
    for (auto kind : {common::BatchEngine::Whisper, common::BatchEngine::Parakeet, common::BatchEngine::Tolmar}) {
      common::set_engine_unloader(kind, [this, kind](shell::AppHandle&) {
        std::lock_guard lock(mutex_);
        unloaded_.push_back(kind);
        if (kind == common::BatchEngine::Parakeet) engine_->current.reset();
      });
    }
    folder_ = h_.root() / "Weekly sync";
    std::filesystem::create_directories(folder_);
    // The stored model name has to match the one the scripted engine reports as loaded.
    sql("INSERT OR REPLACE INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'parakeet-test')");
  }
  void TearDown() override {
    // A task still running would outlive the engine and the folder.
    EXPECT_TRUE(test_support::eventually([this] { return !retranscription::retranscription_slot(h_.app()).in_progress.load(); }));
    // Lowered after the wait, so that a cancel raised by the test is not left standing.
    retranscription::retranscription_slot(h_.app()).cancelled = false;
    for (auto kind : {common::BatchEngine::Whisper, common::BatchEngine::Parakeet, common::BatchEngine::Tolmar}) {
      common::set_engine_unloader(kind, {});
    }
  }

  // The values bind to the question marks in order. A failed statement is recorded with its
  // message, but the ASSERT leaves this helper and not the test that called it.
  void sql(const std::string& statement, std::initializer_list<Value> values = {}) {
    auto conn = db_->pool()->acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(statement, values);
    ASSERT_TRUE(done) << done.error().display();
  }
  // The query must name its column "v". A failed query, no row and a NULL column all come out as
  // nullopt, so a test that expects nullopt cannot tell them apart.
  std::optional<std::string> text(const std::string& query, std::initializer_list<Value> values = {}) {
    auto conn = db_->pool()->acquire();
    auto v = (*conn)->fetch_optional<std::optional<std::string>>(query, values,
                                                                 [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
    return v && *v ? **v : std::nullopt;
  }
  std::optional<double> number(const std::string& query, std::initializer_list<Value> values = {}) {
    auto conn = db_->pool()->acquire();
    auto v = (*conn)->fetch_optional<std::optional<double>>(query, values,
                                                            [](const brisel_core::database::Row& r) { return r.optional_real("v"); });
    return v && *v ? **v : std::nullopt;
  }
  // Meetings are processed in Brisel Cloud at `url`, signed in with a session token.
  void process_in_cloud(const std::string& url) {
    // The token goes into the in-memory secret store and the rest into the settings table, so the
    // database must already be open.
    auto secrets = h_.use_memory_secrets();
    auto& pool = *db_->pool();
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "cloud_url", url));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "cloud_token_kind", "session"));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "process_on", "cloud"));
    ASSERT_TRUE(secrets->set("app_settings/cloud_session_token", "tok"));
  }
  // The meeting "m" with its folder, stored covered point and failure note.
  void meeting(std::optional<double> covered = std::nullopt, std::optional<std::string> note = std::nullopt,
               std::optional<std::filesystem::path> folder = std::nullopt) {
    // An absent `covered` or `note` is stored as NULL, while an absent `folder` means the
    // fixture's own folder.
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, transcription_covered_until, transcription_error) "
        "VALUES ('m', 'Weekly sync', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', ?, ?, ?)",
        {folder ? Value(folder->string()) : Value(folder_.string()), covered ? Value(*covered) : Value(Null{}),
         note ? Value(*note) : Value(Null{})});
  }
  // Belongs to meeting "m". The duration is derived: a line from 1 to 2 is stored with duration 1.
  void line(const std::string& id, const std::string& words, double start, double end) {
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) VALUES (?, 'm', ?, "
        "'2026-07-20T10:00:00+00:00', ?, ?, ?)",
        {id, words, start, end, end - start});
  }
  struct Line {
    std::string text;
    double start, end;
    std::optional<std::string> speaker;
  };
  // Sorted by start time, so an index follows the recording and not the order of insertion. A
  // missing time reads as -1, and a failed query gives an empty list.
  std::vector<Line> lines() {
    auto conn = db_->pool()->acquire();
    auto rows = (*conn)->fetch_all<Line>(
        "SELECT transcript, audio_start_time, audio_end_time, speaker_id FROM transcripts WHERE meeting_id = 'm' ORDER BY audio_start_time",
        {}, [](const brisel_core::database::Row& r) -> brisel_core::database::DbResult<Line> {
          return Line{*r.text("transcript"), r.optional_real("audio_start_time")->value_or(-1), r.optional_real("audio_end_time")->value_or(-1),
                      *r.optional_text("speaker_id")};
        });
    return rows ? *rows : std::vector<Line>{};
  }

  // espeak-ng's speech of `words` at 16 kHz, made once per text.
  const std::vector<float>& speech(const std::string& words) {
    auto found = spoken_.find(words);
    if (found != spoken_.end()) return found->second;
    auto samples = brisel_core::test_support::speak(words, h_.root());
    if (!samples) ADD_FAILURE() << samples.error();
    return spoken_.emplace(words, samples ? *samples : std::vector<float>{}).first->second;
  }
  // One second is 16,000 zero samples, so silence(62) holds 992,000. A fraction of a sample is cut
  // off.
  static std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16'000), 0.0f); }
  // Writes the pieces one after another as a 16 kHz mono WAV file; answers its length in seconds.
  double recording(const std::vector<std::vector<float>>& pieces, const std::string& name = "audio.wav") {
    std::vector<float> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    // Appends the lowest n bytes of v, least significant first, as WAV wants them: 16000 is 0x3e80
    // and becomes 80 3e 00 00.
    auto le = [](std::string& out, std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto samples = static_cast<std::uint32_t>(all.size());
    std::string out = "RIFF";
    // The RIFF size counts what follows this field: 36 bytes of header plus two per sample. One
    // second gives 36 + 32,000 = 32,036.
    le(out, 36 + samples * 2, 4);
    out += "WAVEfmt ";
    // The format chunk: its size of 16, PCM, one channel, 16,000 samples a second, 32,000 bytes a
    // second, 2 bytes a frame and 16 bits a sample. The rates and sizes depend on each other and
    // have to change together.
    le(out, 16, 4), le(out, 1, 2), le(out, 1, 2), le(out, 16000, 4), le(out, 32000, 4), le(out, 2, 2), le(out, 16, 2);
    out += "data";
    le(out, samples * 2, 4);
    // Clamped first, since a sample beyond 1.0 would not fit in 16 bits. 1.0 becomes 32767 and
    // -1.0 becomes -32767; the unsigned cast keeps the bits, so the latter is written as 0x8001.
    for (float s : all) le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f)), 2);
    // Binary mode keeps sample bytes that look like a line end from being translated.
    std::ofstream(folder_ / name, std::ios::binary) << out;
    return samples / 16'000.0;
  }

  // The task's final event: "retranscription-complete", "retranscription-error" or "retranscription-warning".
  test_support::CapturedEvent final_event() {
    // Finds the first such event in the log, not the newest; a test with several runs has to count
    // events or read the last one. After a timeout the name is "(none)", so the caller's
    // comparison fails with a readable value.
    std::optional<test_support::CapturedEvent> found;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          for (const auto& e : h_.events()) {
            if (e.name == "retranscription-complete" || e.name == "retranscription-error" || e.name == "retranscription-warning") {
              found = e;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(120)));
    return found.value_or(test_support::CapturedEvent{"(none)", nullptr});
  }
  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : h_.events()) n += e.name == name;
    return n;
  }
  // "stage percentage" of every progress event, in order.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : h_.events()) {
      // Gives text such as "vad 20", the form the tests compare with.
      if (e.name == "retranscription-progress") out.push_back(e.payload["stage"].get<std::string>() + " " + std::to_string(e.payload["progress_percentage"].get<int>()));
    }
    return out;
  }
  std::vector<common::BatchEngine> unloaded() {
    // Copied under the lock, since the task may be adding an entry at the same time.
    std::lock_guard lock(mutex_);
    return unloaded_;
  }

  // Declared first, so it is made before the harness and destroyed after it.
  const brisel_core::process_state::Scope put_back;  // a case may choose the process's language
  test_support::CommandHarness h_;
  std::shared_ptr<brisel_core::database::DatabaseManager> db_;
  std::shared_ptr<ScriptedParakeet> engine_;
  std::filesystem::path folder_;
  std::map<std::string, std::vector<float>> spoken_;
  std::mutex mutex_;
  std::vector<common::BatchEngine> unloaded_;
};

}  // namespace app_lib::audio::test
