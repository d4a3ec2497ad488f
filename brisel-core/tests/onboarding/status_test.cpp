// The status record's reading and writing rules: the same rules read the store file and the pages'
// argument, so a wrong acceptance here either loses a user's progress or stores a record that no
// later start can read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "database/manager.h"
#include "onboarding/status.h"
#include "support/scratch_dir.h"

namespace brisel_core::onboarding {
namespace {

using nlohmann::json;

// A record that reads without error and leaves out both model selections, so a test can add or
// break one key at a time. Its step is 3 rather than the 1 of a default record, so a step lost on
// the way through reading and writing shows up.
json full_status() {
  return json::parse(R"({"version": "1.0", "completed": false, "current_step": 3,
    "model_status": {"parakeet": "downloaded", "summary": "not_downloaded", "selected_transcript_provider": "localWhisper"},
    "last_updated": "2026-12-01T10:00:00+00:00"})");
}

// Turns the conversion's exception into a yes or no and throws the record away. Just the JSON
// library's exceptions count as a refusal; another type escapes and fails the test instead of
// passing for a refused record.
bool reads(const json& value) {
  try {
    (void)value.get<OnboardingStatus>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

TEST(OnboardingStatusReading, AcceptsAndRefusesAsTheRulesSay) {
  struct Case {
    const char* what;
    // Edits a full record in place, so a case states nothing but its difference from one that is
    // accepted.
    std::function<void(json&)> change;
    bool accepted;
  };
  // The step has to be a JSON integer from 0 to 255: 256 is the first value too large, and a
  // reader that narrowed to eight bits would take it for 0. 2.0 is refused although it is whole.
  // Null stands for an absent selection but not for an absent model_status.
  const std::vector<Case> cases = {
      {"the full record", [](json&) {}, true},
      {"an unknown key", [](json& s) { s["extra"] = 1; }, true},
      {"a null selection", [](json& s) { s["model_status"]["selected_summary_model"] = nullptr; }, true},
      {"an unknown state text", [](json& s) { s["model_status"]["summary"] = "whatever"; }, true},
      {"step 0", [](json& s) { s["current_step"] = 0; }, true},
      {"step 255", [](json& s) { s["current_step"] = 255; }, true},
      {"an unparsed last_updated", [](json& s) { s["last_updated"] = "yesterday"; }, true},
      {"no completed", [](json& s) { s.erase("completed"); }, false},
      {"no last_updated", [](json& s) { s.erase("last_updated"); }, false},
      {"no model_status", [](json& s) { s.erase("model_status"); }, false},
      {"no summary state", [](json& s) { s["model_status"].erase("summary"); }, false},
      {"step 256", [](json& s) { s["current_step"] = 256; }, false},
      {"step 300", [](json& s) { s["current_step"] = 300; }, false},
      {"step -1", [](json& s) { s["current_step"] = -1; }, false},
      {"step 2.0", [](json& s) { s["current_step"] = 2.0; }, false},
      {"step as text", [](json& s) { s["current_step"] = "2"; }, false},
      {"completed as a number", [](json& s) { s["completed"] = 1; }, false},
      {"version as a number", [](json& s) { s["version"] = 1.0; }, false},
      {"a selection as a number", [](json& s) { s["model_status"]["selected_transcript_model"] = 5; }, false},
      {"null model_status", [](json& s) { s["model_status"] = nullptr; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, because several changes erase keys and the next case must not
    // inherit the gap.
    json status = full_status();
    c.change(status);
    EXPECT_EQ(reads(status), c.accepted) << c.what;
  }
  // Here the root itself has the wrong type, rather than a key inside it.
  EXPECT_FALSE(reads(json("status"))) << "a text";
  EXPECT_FALSE(reads(json(nullptr))) << "null";
}

TEST(OnboardingStatusReading, ThePositionalFormReadsTheSameRecord) {
  // Position replaces the key: version, completed, step, model states, time. The inner array runs
  // parakeet, summary, then the summary model, transcription provider and transcription model
  // selections, so the null at index 2 reads as no summary selection.
  const json positional = json::array({"1.0", true, 6, json::array({"downloaded", "skipped", nullptr, "localWhisper", "tiny"}), "t"});
  const auto status = positional.get<OnboardingStatus>();
  EXPECT_TRUE(status.completed);
  EXPECT_EQ(status.current_step, 6);
  EXPECT_EQ(status.model_status.summary, "skipped");
  EXPECT_FALSE(status.model_status.selected_summary_model);
  EXPECT_EQ(status.model_status.selected_transcript_model, "tiny");
  // An array that stops before the model states is refused rather than filled up with defaults.
  EXPECT_FALSE(reads(json::array({"1.0", true, 6})));
}

TEST(OnboardingStatusWriting, LeavesNoneSelectionsOutAndDropsUnknownKeys) {
  json in = full_status();
  in["extra"] = "gone";
  in["model_status"]["selected_summary_model"] = nullptr;
  // Reads into the record and writes it out again in one line; "extra" has no field to travel in,
  // so it is gone afterwards.
  const json out = in.get<OnboardingStatus>();
  EXPECT_FALSE(out.contains("extra"));
  // Compares the whole object, so a selection written as null instead of being left out would fail
  // here.
  EXPECT_EQ(out["model_status"], json::parse(R"({"parakeet": "downloaded", "summary": "not_downloaded",
                                                  "selected_transcript_provider": "localWhisper"})"));
  EXPECT_EQ(out.get<OnboardingStatus>().current_step, 3);

  const auto fresh = OnboardingStatus::make_default();
  const json written = fresh;
  EXPECT_EQ(written["version"], "1.0");
  EXPECT_EQ(written["completed"], false);
  EXPECT_EQ(written["current_step"], 1);
  EXPECT_EQ(written["model_status"], json::parse(R"({"parakeet": "not_downloaded", "summary": "not_downloaded"})"));
  // The time differs from run to run, so its UTC offset is what gets checked.
  EXPECT_TRUE(fresh.last_updated.ends_with("+00:00")) << fresh.last_updated;
}

TEST(OnboardingCompletion, WritesTheChoicesEachFallingBackOnItsOwn) {
  test_support::ScratchDir scratch;
  auto db = database::DatabaseManager::open_in_folder(scratch.path());
  ASSERT_TRUE(db) << db.error().display();
  auto& pool = *(*db)->pool();
  // Rows as texts ("NULL" for a stored NULL), read past the pool as another program would.
  auto rows = [&](const std::string& sql) {
    sqlite3* raw = nullptr;
    // Opens its own connection on each call, so it sees what has been committed to the file and
    // not what the pool may still hold open.
    sqlite3_open((scratch.path() / "meeting_minutes.sqlite").c_str(), &raw);
    std::vector<std::vector<std::string>> out;
    // The lambda captures nothing so that it converts to the C callback type; the result vector
    // reaches it through the void pointer instead.
    sqlite3_exec(
        raw, sql.c_str(),
        [](void* into, int n, char** values, char**) {
          auto& all = *static_cast<std::vector<std::vector<std::string>>*>(into);
          all.emplace_back();
          // SQLite hands a stored NULL over as a null pointer, from which a std::string must not
          // be built.
          for (int i = 0; i < n; ++i) all.back().push_back(values[i] ? values[i] : "NULL");
          // Any other value would make SQLite abort the query after this row.
          return 0;
        },
        &out, nullptr);
    sqlite3_close(raw);
    return out;
  };
  using Rows = std::vector<std::vector<std::string>>;
  // Replaces a row with id 1 if there is one, and fills the columns with recognisable values so
  // the later checks show which of them a save changes.
  rows("INSERT OR REPLACE INTO settings (id, provider, model, whisperModel, ollamaEndpoint, groqApiKey) "
       "VALUES ('1', 'ollama', 'llama', 'small', 'http://x', 'kept')");

  // No summary model: another provider's settings untouched; only the provider given, so the model is the default's.
  auto skipped = save_model_choices(pool, std::nullopt, std::string("localWhisper"), std::nullopt, "parakeet", "parakeet-tdt-0.6b-v3-int8");
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(skipped->transcript_provider, "localWhisper");
  EXPECT_EQ(skipped->transcript_model, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(rows("SELECT provider FROM settings"), (Rows{{"ollama"}}));

  // A summary model and empty transcription texts: the texts are written as they are.
  auto chosen = save_model_choices(pool, std::string("qwen3.5:2b"), std::string(""), std::string(""), "parakeet", "p");
  ASSERT_TRUE(chosen);
  // Against the seeded row, provider and model take the choice, whisperModel goes from "small" to
  // "large-v3" and the Ollama endpoint is cleared, while the API key survives.
  EXPECT_EQ(rows("SELECT id, provider, model, whisperModel, ollamaEndpoint, groqApiKey FROM settings"),
            (Rows{{"1", "builtin-ai", "qwen3.5:2b", "large-v3", "NULL", "kept"}}));
  // An empty text counts as given, so the fallbacks "parakeet" and "p" are not used; those are for
  // nullopt.
  EXPECT_EQ(rows("SELECT id, provider, model FROM transcript_settings"), (Rows{{"1", "", ""}}));

  OnboardingStatus status = OnboardingStatus::make_default();
  // Differs from the default "1.0", so the check below can tell that completion leaves the version
  // alone.
  status.version = "0.9";
  apply_completion(status, *skipped);
  EXPECT_TRUE(status.completed);
  EXPECT_EQ(status.current_step, 6);
  EXPECT_EQ(status.version, "0.9");
  EXPECT_EQ(status.model_status.parakeet, "downloaded");
  EXPECT_EQ(status.model_status.summary, "skipped");
  EXPECT_FALSE(status.model_status.selected_summary_model);
  EXPECT_EQ(status.model_status.selected_transcript_provider, "localWhisper");
  // Applied over the already completed record: the summary state moves from "skipped" to
  // "downloaded", so an earlier skip does not stick.
  apply_completion(status, *chosen);
  EXPECT_EQ(status.model_status.summary, "downloaded");
  EXPECT_EQ(status.model_status.selected_summary_model, "qwen3.5:2b");

  // The write-up left off: the on-device model the fresh database named goes, so no summary
  // configuration is stored; one that holds a key or a custom endpoint stays.
  for (const auto& [row, kept] : std::vector<std::pair<std::string, Rows>>{
           {"('1', 'builtin-ai', 'qwen3.5:4b', 'large-v3', NULL, NULL)", Rows{}},
           {"('1', 'builtin-ai', 'qwen3.5:4b', 'large-v3', NULL, 'gsk')", Rows{{"builtin-ai"}}},
           {"('1', 'builtin-ai', 'qwen3.5:4b', 'large-v3', '{}', NULL)", Rows{{"builtin-ai"}}},
       }) {
    // Clears the row left by the previous pass, whose id 1 the next insert uses again.
    rows("DELETE FROM settings");
    rows("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig, groqApiKey) VALUES " + row);
    ASSERT_TRUE(save_model_choices(pool, std::nullopt, std::nullopt, std::nullopt, "parakeet", "p")) << row;
    // An empty result means the row was deleted. A stored '{}' is enough to keep it, so what
    // counts is that the column is not NULL, not what the configuration contains.
    EXPECT_EQ(rows("SELECT provider FROM settings"), kept) << row;
  }
}

}  // namespace
}  // namespace brisel_core::onboarding
