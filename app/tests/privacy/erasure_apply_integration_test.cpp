// The erasure itself, called by name as the privacy page calls it, on a real database and real
// meeting folders under a temporary recordings folder: each mode's rows, files, receipt and
// progress; where the name may still be found afterwards (database files, log, folders); a
// meeting that fails among others; a folder pass that failed and is finished by a later request;
// outcomes written anew through a fake model; and two requests at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "database/manager.h"
#include "log/log.h"
#include "privacy/erasure.h"
#include "settings/privacy/erasure_run.h"
#include "shell/store.h"
#include "database/state.h"
#include "privacy/privacy_fixture.h"
#include "summary/outcome_fixture.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brisel_core::database::Row;

using brisel_core::test_support::read_file;
using brisel_core::test_support::write_file;

// The names directly in `folder`, sorted; "(gone)" when it is not there.
std::vector<std::string> entries(const fs::path& folder) {
  if (!fs::exists(folder)) return {"(gone)"};
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every place the name ("anna" in any case) occurs in `bytes` where nothing allows it: kept texts
// carry a marker right after the name ("Anna~held", "Anna~me", ...), and "Annabel" is another
// person. Each finding is shown with a little context.
std::vector<std::string> stray_names(std::string_view where, const std::string& bytes) {
  std::string lower = bytes;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<std::string> found;
  for (std::size_t at = lower.find("anna"); at != std::string::npos; at = lower.find("anna", at + 1)) {
    const std::string_view after = std::string_view(lower).substr(at + 4, 3);
    if (after.starts_with("~") || after == "bel") continue;
    const std::size_t from = at < 20 ? 0 : at - 20;
    found.push_back(std::string(where) + ": ..." + bytes.substr(from, 44) + "...");
  }
  return found;
}

// m1: the person's lines in every shape the folder rewrite must match, a line moved to her phone
// voice by an edit, Speaker 1 and 3 beside her, others naming her; m2: held; m3: its folder lies
// outside today's recordings folders (one the user has left) and holds only what the program
// wrote; m4: its folder was renamed by an erasure cut short; m5: nothing of her. Texts kept for good carry a marker after the name.
constexpr std::string_view kRows = R"sql(
UPDATE speakers SET display_name = 'Anna~me', voiceprint = X'01' WHERE id = 'speaker-me';
INSERT INTO speakers (id, display_name, voiceprint, created_at, updated_at) VALUES
  ('spk-a1', 'Anna~spk', X'0102', 't', 't'), ('spk-a2', 'Anna (phone)', NULL, 't', 't'), ('spk-1', 'Speaker 1', NULL, 't', 't'),
  ('spk-3', 'Speaker 3', NULL, 't', 't'), ('spk-bob', 'Bob', NULL, 't', 't'), ('spk-bel', 'Annabel', X'03', 't', 't');
INSERT INTO speaker_embeddings (id, speaker_id, embedding, embedding_model, created_at) VALUES
  ('e1', 'spk-a1', X'00', 'x', 't'), ('e2', 'spk-a2', X'00', 'x', 't'), ('e3', 'spk-bel', X'00', 'x', 't');
INSERT INTO meetings (id, title, created_at, updated_at, folder_path, held_at) VALUES
  ('m1', 'Interview with Anna', '2026-05-05T09:00:00+00:00', '2026-05-05T09:00:00+00:00', :m1, NULL),
  ('m2', 'Held Anna~held', '2026-05-04T09:00:00+00:00', '2026-05-04T09:00:00+00:00', :m2, '2026-06-01T00:00:00+00:00'),
  ('m3', 'Outside Anna', '2026-05-03T09:00:00+00:00', '2026-05-03T09:00:00+00:00', :m3, NULL),
  ('m4', 'Retro', '2026-05-02T09:00:00+00:00', '2026-05-02T09:00:00+00:00', :m4, NULL),
  ('m5', 'Unrelated', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', :m5, NULL);
INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES
  ('l1', 'm1', 'Budget is fine', '0', 12.03, 'spk-a1'),
  ('l2', 'm1', 'Numbers', '0', 12.10, 'spk-a1'),
  ('l3', 'm1', 'No time', '0', NULL, 'spk-a1'),
  ('l4', 'm1', 'Zero', '0', 0.05, 'spk-a1'),
  ('l5', 'm1', 'Spaced', '0', 7.0, 'spk-a2'),
  ('l6', 'm1', 'Case', '0', 8.0, 'spk-a1'),
  ('l7', 'm1', 'Speaker one here', '0', 20.0, 'spk-1'),
  ('l8', 'm1', 'Anna said hi', '0', 21.0, 'spk-3'),
  ('l9', 'm1', 'My line', '0', 22.0, 'speaker-me'),
  ('l10', 'm1', 'Edited to phone', '0', 30.0, 'spk-bob'),
  ('l11', 'm1', 'Budget is fine', '0', 40.0, 'spk-bob'),
  ('l12', 'm1', 'Annabel spoke', '0', 41.0, 'spk-bel'),
  ('h1', 'm2', 'Anna~held says', '0', 1.0, 'spk-a1');
INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('m1', 'l10', NULL, 'spk-a2', 't');
INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
  ('m1', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"Anna agreed"}'), ('m2', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"Anna~held agreed"}');
INSERT INTO transcript_chunks (meeting_id, meeting_name, transcript_text, model, model_name, created_at) VALUES
  ('m1', 'Interview with Anna', 'Anna and Bob', 'ollama', 'm', 't');
INSERT INTO dictations (id, text, created_at) VALUES ('x1', 'Anna called', 't');
INSERT INTO dictionary (id, term, misheard, source, first_seen, last_seen) VALUES ('v1', 'Anna', NULL, 'user', 't', 't');
)sql";

// m1's transcript file: which objects each stored line removes is the point.
constexpr std::string_view kTranscriptFile = R"({"segments":[
  {"text":"Budget is fine","audio_start_time":12.0,"speaker":"Anna"},
  {"text":"Numbers","audio_start_time":12.0},
  {"text":"No time","audio_start_time":3.0},
  {"text":"No time","audio_start_time":50.0},
  {"text":"Zero","audio_start_time":0},
  {"text":"  Spaced  ","audio_start_time":7.0},
  {"text":"case","audio_start_time":8.0},
  {"text":"Edited to phone","audio_start_time":30.0},
  {"text":"Budget is fine","audio_start_time":40.0,"speaker":"Bob"}
]})";

class ErasureApply : public ::testing::Test {
 protected:
  summary_test::FakeModel model;  // outlives the harness, whose run time may still be calling it
  app_lib::test_support::CommandHarness h;
  std::mutex log_mutex;
  std::vector<std::string> logged;
  // What earlier runs of the program wrote while saving and showing her meetings.
  std::optional<app_lib::test_support::DataFolderLog> data_log;

  fs::path recordings() const { return h.root() / "recordings"; }
  fs::path elsewhere() const { return h.root() / "elsewhere"; }
  fs::path m1() const { return recordings() / "Anna interview"; }
  fs::path m2() const { return recordings() / "Anna~held call"; }
  fs::path m3() const { return elsewhere() / "Anna~out call"; }
  fs::path m4_stored() const { return recordings() / "Anna retro"; }
  fs::path m4_renamed() const { return recordings() / "[removed] retro"; }
  fs::path m5() const { return recordings() / "Plain"; }

  void SetUp() override {
    brisel_core::log::init("info");
    brisel_core::log::set_sink([this](brisel_core::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lock(log_mutex);
      logged.emplace_back(m);
    });
    fs::create_directories(recordings());
    fs::create_directories(elsewhere());
    data_log.emplace(h.data_dir(), "2026-05-05T09:00:00.000000Z INFO  app_lib::api::api: api_save_transcript called for meeting: Interview with ANNA\n"
                                   "2026-05-05T09:01:00.000000Z INFO  app_lib::api::api: Opening meeting folder: /r/Anna interview\n");
    auto stores = std::make_shared<app_lib::shell::Stores>(h.data_dir());
    ASSERT_TRUE(h.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", recordings().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
    ASSERT_TRUE(h.open_database());
    h.use_memory_secrets();
  }
  void TearDown() override {
    brisel_core::log::set_sink({});
    data_log.reset();
  }

  brisel_core::database::Pool& pool() { return *h.app().state().get<app_lib::state::AppState>()->pool(); }
  void exec(std::string sql) {
    for (auto [key, path] : {std::pair{":m1", m1()}, {":m2", m2()}, {":m3", m3()}, {":m4", m4_stored()}, {":m5", m5()}}) {
      for (std::size_t at; (at = sql.find(key)) != std::string::npos;) sql.replace(at, 3, "'" + path.string() + "'");
    }
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_script(sql);
    ASSERT_TRUE(done) << done.error().display();
  }
  // One text of the first row, "NULL" for a null, "(none)" without a row.
  std::string text(const std::string& sql) {
    auto conn = pool().acquire();
    auto row = (*conn)->fetch_optional<std::optional<std::string>>("SELECT CAST(v AS TEXT) AS v FROM (" + sql + ")", {}, [](const Row& r) { return r.optional_text("v"); });
    if (!row) return "error: " + row.error().display();
    if (!*row) return "(none)";
    return **row ? ***row : "NULL";
  }
  void use_fake_model() {
    exec("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) VALUES ('1', 'custom-openai', 'm', 'large-v3', '" +
         json{{"endpoint", model.endpoint()}, {"model", "m"}, {"maxTokens", -1}}.dump() + "')");
  }

  void make_folders() {
    write_file(m1() / "transcripts.json", kTranscriptFile);
    write_file(m1() / "metadata.json", R"({"meeting_name":"Interview with Anna","Anna~key":"kept as a key"})");
    write_file(m1() / "meeting.md", "# Interview with Anna\n");
    write_file(m1() / "extras-journal.json", R"({"notes":[{"text":"Ask Anna"}]})");
    write_file(m1() / "ANNA NOTES.MD", "ANNA wrote");
    write_file(m1() / "Anna notes.md", "plain");
    write_file(m1() / "[removed] notes.md", "there before");
    write_file(m1() / "audio.mp4", "AUDIO");
    write_file(m1() / "clean.json", R"({"b":1,"a":2})");
    write_file(m1() / ".checkpoints" / "part-0001.mp4", "CHUNK");
    write_file(m2() / "meeting.md", "# Held Anna~held\n");
    write_file(m3() / "meeting.md", "# Outside Anna~out\n");
    write_file(m4_renamed() / "meeting.md", "# Retro\n");
    write_file(m5() / "meeting.md", "# Unrelated\n");
  }

  json call(std::string_view name, json args) {
    auto reply = h.call(name, std::move(args));
    return reply ? *reply : json{"err", reply.error()};
  }
  json apply(std::string_view query, std::string_view mode) { return call("api_erasure_apply", {{"query", query}, {"mode", mode}}); }

  std::vector<std::pair<int, int>> progress() {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : h.events()) {
      if (e.name == "erasure-progress") out.emplace_back(e.payload["done"].get<int>(), e.payload["total"].get<int>());
    }
    return out;
  }

  // The name where nothing keeps it: every file of the data folder (the database files and the
  // logs among them), what was logged, and every folder (names and bytes).
  std::vector<std::string> strays() {
    std::vector<std::string> found;
    auto add = [&](std::vector<std::string> more) { found.insert(found.end(), more.begin(), more.end()); };
    {
      std::lock_guard lock(log_mutex);
      for (const auto& line : logged) add(stray_names("log", line));
    }
    for (const auto& root : {h.data_dir(), recordings(), elsewhere()}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        add(stray_names("name", e.path().lexically_relative(h.root()).string()));
        if (e.is_regular_file()) add(stray_names(e.path().lexically_relative(h.root()).string(), read_file(e.path())));
      }
    }
    return found;
  }
};

struct ModeCase {
  std::string_view mode;
  int lines_removed, mentions_replaced, outcomes_blanked;
};
class ErasureModes : public ErasureApply, public ::testing::WithParamInterface<ModeCase> {};

INSTANTIATE_TEST_SUITE_P(All, ErasureModes,
                         ::testing::Values(ModeCase{"replace", 0, 6, 0}, ModeCase{"removeLines", 7, 4, 1}, ModeCase{"deleteSessions", 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST_P(ErasureModes, RowsFilesReceiptAndProgress) {
  const ModeCase mode = GetParam();
  exec(std::string(kRows));
  make_folders();
  // A copy start-up kept before an open that then succeeded: it holds her as the rows do.
  const fs::path start_copy = h.data_dir() / "meeting_minutes-copy-20260505T090000Z";
  auto copied = brisel_core::database::DatabaseManager::keep_damaged_copy(h.data_dir());
  ASSERT_TRUE(copied);
  fs::rename(*copied, start_copy);
  const auto untouched_time = fs::last_write_time(m1() / "clean.json");
  const auto audio_time = fs::last_write_time(m1() / "audio.mp4");

  const json receipt = apply(" Anna ", mode.mode);
  ASSERT_TRUE(receipt.is_object()) << receipt;
  EXPECT_TRUE(receipt["id"].get<std::string>().starts_with("erasure-"));
  EXPECT_EQ(receipt["mode"], mode.mode);
  EXPECT_EQ(receipt["sessionsActed"], 3);
  EXPECT_EQ(receipt["linesRemoved"], mode.lines_removed);
  EXPECT_EQ(receipt["mentionsReplaced"], mode.mentions_replaced);
  EXPECT_EQ(receipt["outcomesQueued"], 0);
  EXPECT_EQ(receipt["outcomesBlanked"], mode.outcomes_blanked);
  EXPECT_EQ(receipt["voicePrintsDeleted"], 2);
  EXPECT_EQ(receipt["otherRecordsScrubbed"], 2);
  EXPECT_EQ(receipt["skippedHeld"], json::parse(R"([{"meetingId":"m2","title":"Held Anna~held"}])"));
  EXPECT_EQ(receipt["complete"], true);
  EXPECT_EQ(progress(), (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_FALSE(fs::exists(start_copy));

  // Held: untouched, with its held row; speaker-me keeps its name and print; the speaker the
  // held meeting still uses keeps its row without its print; the phone voice is gone.
  EXPECT_EQ(text("SELECT title || '|' || folder_path AS v FROM meetings WHERE id = 'm2'"), "Held Anna~held|" + m2().string());
  EXPECT_EQ(text("SELECT transcript || speaker_id AS v FROM transcripts WHERE meeting_id = 'm2'"), "Anna~held saysspk-a1");
  EXPECT_EQ(text("SELECT held || mode AS v FROM meeting_erasures WHERE meeting_id = 'm2'"), "1" + std::string(mode.mode));
  EXPECT_EQ(entries(m2()), std::vector<std::string>{"meeting.md"});
  EXPECT_EQ(read_file(m2() / "meeting.md"), "# Held Anna~held\n");
  EXPECT_EQ(text("SELECT display_name || hex(voiceprint) AS v FROM speakers WHERE id = 'speaker-me'"), "Anna~me01");
  EXPECT_EQ(text("SELECT display_name || ifnull(voiceprint, '-') AS v FROM speakers WHERE id = 'spk-a1'"), "Anna~spk-");
  EXPECT_EQ(text("SELECT count(*) AS v FROM speakers WHERE id = 'spk-a2'"), "0");
  EXPECT_EQ(text("SELECT group_concat(speaker_id) AS v FROM speaker_embeddings"), "spk-bel");
  // Outside the roots, and the program's all the same: it goes, or loses her name.
  EXPECT_FALSE(fs::exists(m3()));
  EXPECT_EQ(text("SELECT count(*) AS v FROM meetings WHERE id = 'm5'"), "1");
  EXPECT_EQ(read_file(m5() / "meeting.md"), "# Unrelated\n");

  if (mode.mode == "deleteSessions") {
    EXPECT_EQ(text("SELECT group_concat(id) AS v FROM (SELECT id FROM meetings ORDER BY id)"), "m2,m5");
    EXPECT_EQ(text("SELECT group_concat(DISTINCT meeting_id) AS v FROM transcripts"), "m2");
    EXPECT_EQ(entries(m1()), std::vector<std::string>{"(gone)"});
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "erasure: the folder of session m3 was not removed"), logged.end());
  } else {
    const fs::path moved = recordings() / "[removed] interview";
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm1'"), moved.string());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm4'"), m4_renamed().string());
    const fs::path m3_moved = elsewhere() / "[removed]~out call";
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm3'"), m3_moved.string());
    EXPECT_NE(read_file(m3_moved / "meeting.md").find("Outside [removed]"), std::string::npos) << "written anew from the rows";
    EXPECT_EQ(entries(moved), (std::vector<std::string>{".checkpoints", "[removed] NOTES.MD", "[removed] notes.md", "[removed] notes.md 2",
                                                        "audio.mp4", "clean.json", "extras-journal.json", "meeting.md", "metadata.json",
                                                        "transcripts.json"}));
    EXPECT_EQ(read_file(moved / "[removed] NOTES.MD"), "[removed] wrote");
    EXPECT_EQ(read_file(moved / "[removed] notes.md 2"), "plain");
    EXPECT_EQ(read_file(moved / "clean.json"), R"({"b":1,"a":2})");
    EXPECT_EQ(fs::last_write_time(moved / "clean.json"), untouched_time);
    EXPECT_EQ(fs::last_write_time(moved / "audio.mp4"), audio_time);
    EXPECT_EQ(read_file(moved / "extras-journal.json"), json::parse(R"({"notes":[{"text":"Ask [removed]"}]})").dump(2));
    EXPECT_EQ(read_file(moved / "metadata.json"),
              json::parse(R"({"Anna~key":"kept as a key","meeting_name":"Interview with [removed]"})").dump(2));
    // The Markdown is written anew from the rows.
    const std::string md = read_file(moved / "meeting.md");
    EXPECT_NE(md.find("Interview with [removed]"), std::string::npos) << md;
    const json segments = json::parse(read_file(moved / "transcripts.json"))["segments"];
    std::vector<std::string> kept;
    for (const auto& s : segments) kept.push_back(s["text"].get<std::string>() + "@" + s["audio_start_time"].dump());
    if (mode.mode == "replace") {
      EXPECT_EQ(segments.size(), 9u);
      EXPECT_EQ(segments[0]["speaker"], "[removed]");
      // Her voices became Speaker 2 and Speaker 4 beside Speaker 1 and 3, through the edit too.
      EXPECT_EQ(text("SELECT group_concat(id || '=' || name) AS v FROM (SELECT t.id, s.display_name AS name FROM transcripts t "
                     "JOIN speakers s ON s.id = coalesce((SELECT e.speaker_id FROM transcript_edits e WHERE e.line_id = t.id), t.speaker_id) "
                     "WHERE t.id IN ('l1', 'l5', 'l7', 'l8', 'l10') ORDER BY t.audio_start_time)"),
                "l5=Speaker 4,l1=Speaker 2,l7=Speaker 1,l8=Speaker 3,l10=Speaker 4");
      EXPECT_EQ(text("SELECT transcript AS v FROM transcripts WHERE id = 'l8'"), "[removed] said hi");
    } else {
      // 12.03 against 12.00 and a line without a time go; 12.10, 0 against 0.05, other case stay;
      // extra spaces match; the line moved to her by an edit goes; Bob's line at 40 s stays.
      EXPECT_EQ(kept, (std::vector<std::string>{"Numbers@12.0", "Zero@0", "case@8.0", "Budget is fine@40.0"}));
      EXPECT_EQ(text("SELECT group_concat(id) AS v FROM (SELECT id FROM transcripts WHERE meeting_id = 'm1' ORDER BY audio_start_time)"),
                "l7,l8,l9,l11,l12");
      EXPECT_EQ(md.find("Budget is fine") != std::string::npos && md.find("Numbers") == std::string::npos, true) << md;
      EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm1'"), "failed");
    }
  }
  const auto found = strays();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The copy of a library that failed to open may be the user's only one: the erasure never deletes
// it, and one that still holds the name is a folder left and keeps the request unfinished.
TEST_F(ErasureApply, ACopyOfADatabaseThatFailedToOpenStaysAndCountsWhenItNamesThePerson) {
  using brisel_core::database::DatabaseManager;
  auto before_her = DatabaseManager::keep_damaged_copy(h.data_dir());
  ASSERT_TRUE(before_her);
  // Kept by a version that noted no library with its copies: the next damage keeps a copy of its own.
  fs::remove(*before_her / ".library");
  const std::string before_bytes = read_file(*before_her / "meeting_minutes.sqlite");
  const json clean = apply("Anna", "replace");
  ASSERT_TRUE(clean.is_object()) << clean;
  EXPECT_EQ(clean["complete"], true);
  EXPECT_EQ(clean["foldersLeft"], 0);

  exec(std::string(kRows));
  make_folders();
  auto with_her = DatabaseManager::keep_damaged_copy(h.data_dir());
  ASSERT_TRUE(with_her);
  const json left = apply("Anna", "deleteSessions");
  ASSERT_TRUE(left.is_object()) << left;
  EXPECT_EQ(left["complete"], false);
  EXPECT_EQ(left["foldersLeft"], 1);
  EXPECT_EQ(DatabaseManager::damaged_copies(h.data_dir()), (std::vector<fs::path>{*before_her, *with_her}));
  EXPECT_EQ(read_file(*before_her / "meeting_minutes.sqlite"), before_bytes);
  EXPECT_FALSE(stray_names("copy", read_file(*with_her / "meeting_minutes.sqlite")).empty() &&
               stray_names("copy", read_file(*with_her / "meeting_minutes.sqlite-wal")).empty());
}

// A copy that may not open through SQLite is read as bytes, where a row's columns touch: the name
// against digits or letters on either side, in the main file or only in its -wal, counts; bytes
// that only come close do not.
TEST_F(ErasureApply, ACopyCountsWhereverItsBytesHoldTheName) {
  using brisel_core::database::DatabaseManager;
  using namespace std::string_literals;
  struct Case {
    std::string_view file;
    std::string bytes;
    bool counted;
  };
  const Case cases[] = {
      {"meeting_minutes.sqlite", "\x01\x17m1\x00""2379Interview with Anna2026-12-28T09:00:00"s, true},
      {"meeting_minutes.sqlite", "meeting-1ANNA\x00\x02"s, true},
      {"meeting_minutes.sqlite-wal", "\x00\x00xyzanna\r\n"s, true},
      {"meeting_minutes.sqlite", "Ann a, An-na, Hann\x00" "a"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto copy = DatabaseManager::keep_damaged_copy(h.data_dir());
    ASSERT_TRUE(copy);
    for (const auto& e : fs::directory_iterator(*copy)) write_file(e.path(), "");
    write_file(*copy / c.file, c.bytes);
    const json receipt = apply("Anna", "replace");
    ASSERT_TRUE(receipt.is_object()) << receipt;
    EXPECT_EQ(receipt["complete"], !c.counted);
    EXPECT_EQ(receipt["foldersLeft"], c.counted ? 1 : 0);
    fs::remove_all(*copy);
  }
}

TEST_F(ErasureApply, AMeetingThatFailsKeepsItsRowsAndTheOthersAreFollowedUp) {
  use_fake_model();
  exec(R"sql(
    INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('spk-a', 'Anna', 't', 't'), ('spk-b', 'Bob', 't', 't');
    INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES
      ('m1', 'One', '2026-05-03T09:00:00+00:00', '2026-05-03T09:00:00+00:00', :m1), ('m2', 'Two', '2026-05-02T09:00:00+00:00', '2026-05-02T09:00:00+00:00', :m2),
      ('m3', 'Three', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', :m3);
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES
      ('a1', 'm1', 'Anna line one', '0', 1.0, 'spk-a'), ('b1', 'm1', 'Bob stays', '0', 2.0, 'spk-b'),
      ('a2', 'm2', 'Anna line two', '0', 1.0, 'spk-a'), ('x2', 'm2', 'Moved to Bob', '0', 2.0, 'spk-a'),
      ('a3', 'm3', 'Anna line three', '0', 1.0, 'spk-a');
    INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('m2', 'x2', NULL, 'spk-b', 't');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
      ('m1', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"x"}'), ('m2', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"x"}'),
      ('m3', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"x"}');
    CREATE TRIGGER refuse BEFORE INSERT ON meeting_erasures WHEN NEW.meeting_id = 'm2' BEGIN SELECT RAISE(ABORT, 'refused'); END;
  )sql");
  fs::create_directories(m1());
  fs::create_directories(m2());
  fs::create_directories(recordings() / "three");
  exec("UPDATE meetings SET folder_path = '" + (recordings() / "three").string() + "' WHERE id = 'm3'");
  for (const auto& folder : {m1(), m2(), recordings() / "three"}) write_file(folder / "meeting.md", "old Anna line");
  const auto speakers_before = text("SELECT count(*) AS v FROM speakers");

  EXPECT_EQ(apply("Anna", "removeLines"), (json{"err", "1 of the sessions could not be finished. Nothing was skipped silently: run it again to finish."}));
  EXPECT_EQ(progress().back(), (std::pair<int, int>{3, 3}));
  // m2 keeps every row; the placeholder its line moved to Bob got in the rolled-back transaction
  // is gone with it.
  EXPECT_EQ(text("SELECT group_concat(transcript || speaker_id) AS v FROM (SELECT * FROM transcripts WHERE meeting_id = 'm2' ORDER BY id)"),
            "Anna line twospk-a,Moved to Bobspk-a");
  EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm2'"), "completed");
  EXPECT_EQ(text("SELECT count(*) AS v FROM speakers"), speakers_before);
  EXPECT_EQ(read_file(m2() / "meeting.md"), "old Anna line");
  // The handled meetings follow their rows: Markdown without the removed lines, outcomes queued
  // (m1 still has a line) or left blank (m3 has none), both counted on the receipt.
  const std::string md1 = read_file(recordings() / "[removed] interview" / "meeting.md");
  EXPECT_EQ(md1.find("Anna"), std::string::npos) << md1;
  EXPECT_NE(md1.find("Bob stays"), std::string::npos) << md1;
  EXPECT_EQ(read_file(recordings() / "three" / "meeting.md").find("Anna line"), std::string::npos);
  EXPECT_EQ(text("SELECT sessions_acted || lines_removed || outcomes_queued || outcomes_blanked || complete AS v FROM erasure_receipts"), "22110");
  ASSERT_TRUE(h.wait_for_event("outcome-written", std::chrono::seconds(60)));
}

TEST_F(ErasureApply, OutcomesBlankedAreWrittenAnewOrCountedAsLeftBlank) {
  use_fake_model();
  exec(R"sql(
    INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('spk-a', 'Anna', 't', 't'), ('spk-b', 'Bob', 't', 't');
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES
      ('m1', 'One', '2026-05-03T09:00:00+00:00', '2026-05-03T09:00:00+00:00'), ('m2', 'Two', '2026-05-02T09:00:00+00:00', '2026-05-02T09:00:00+00:00'),
      ('m3', 'Three', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES
      ('a1', 'm1', 'Hello', '0', 1.0, 'spk-a'), ('b1', 'm1', 'Bob stays', '0', 2.0, 'spk-b'),
      ('a2', 'm2', 'Hello', '0', 1.0, 'spk-a'), ('a3', 'm3', 'Hello', '0', 1.0, 'spk-a'), ('b3', 'm3', 'Bob too', '0', 2.0, 'spk-b');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
      ('m1', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"x"}'), ('m2', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"x"}'),
      ('m3', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', '{"markdown":"x"}');
  )sql");
  const json receipt = apply("Anna", "removeLines");
  ASSERT_TRUE(receipt.is_object()) << receipt;
  EXPECT_EQ(receipt["outcomesQueued"], 2);
  EXPECT_EQ(receipt["outcomesBlanked"], 1);
  EXPECT_EQ(receipt["linesRemoved"], 3);
  // The outcomes are written in the background; wait for both to land.
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return text("SELECT count(*) AS v FROM summary_processes WHERE status = 'completed'") == "2"; }, std::chrono::seconds(60),
                  std::chrono::milliseconds(50)));
  EXPECT_EQ(text("SELECT group_concat(meeting_id || status) AS v FROM (SELECT * FROM summary_processes ORDER BY meeting_id)"),
            "m1completed,m2failed,m3completed");
}

TEST_F(ErasureApply, AFolderPassThatFailedIsFinishedByTheNextRequest) {
  exec(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Anna sync', '2026-05-03T09:00:00+00:00', '2026-05-03T09:00:00+00:00', :m5);
  )sql");
  write_file(m5() / "meeting.md", "Anna was here");
  write_file(m5() / "transcripts.json", R"({"segments":[{"text":"Anna"}]})");
  fs::create_directories(m5() / ".transcripts.json.erasing");
  ASSERT_TRUE(apply("Anna", "replace").is_object());
  EXPECT_NE(read_file(m5() / "transcripts.json").find("Anna"), std::string::npos);
  {
    std::lock_guard lock(log_mutex);
    EXPECT_NE(std::find_if(logged.begin(), logged.end(), [](const std::string& l) { return l.starts_with("erasure: could not rewrite \""); }),
              logged.end());
  }
  // The rows no longer name her: only the folder does, and the next request still finds it.
  fs::remove(m5() / ".transcripts.json.erasing");
  const json again = apply("Anna", "replace");
  ASSERT_TRUE(again.is_object()) << again;
  EXPECT_EQ(again["sessionsActed"], 1);
  EXPECT_EQ(read_file(m5() / "transcripts.json"), json::parse(R"({"segments":[{"text":"[removed]"}]})").dump(2));
  EXPECT_EQ(apply("Anna", "replace")["sessionsActed"], 0);
  const auto found = strays();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// Two meetings can name one folder (a recording saved twice, a folder given by hand), or one can
// lie inside another's. A held meeting's folder and files are never changed: no mode renames,
// rewrites or removes a folder a held meeting uses or lies inside, nor does delete-everything. A
// folder another, unheld meeting uses is renamed only with that meeting's path. The erased
// meeting still loses the name: its own files go to a folder of the scrubbed name (copied where
// the held meeting shares them), or, deleted, its own files go; a folder that must stay is counted
// in the receipt, and one left with a file naming the person keeps the request unfinished.
TEST_F(ErasureApply, AFolderAnotherMeetingUsesFollowsThatMeeting) {
  struct Case {
    std::string_view name;
    std::string_view mode;      // an erasure mode, or "wipe"
    bool other_held;            // the other meeting is on hold
    bool other_inside;          // the other meeting's folder lies inside the erased one's
    bool note;                  // a text file naming her lies at the top of the erased meeting's folder
    std::vector<std::string> shared_after;  // what is left at the top of the erased meeting's old folder
    std::string_view own_folder;  // the erased meeting's folder afterwards ("" once deleted)
    bool complete;
    int folders_left;
  };
  const std::vector<std::string> whole{"audio.wav", "meeting.md", "transcripts.json"};
  const Case cases[] = {
      {"replace beside a held meeting", "replace", true, false, false, whole, "[removed] call", true, 1},
      {"replace around a held meeting", "replace", true, true, false, {"held part"}, "[removed] call", true, 1},
      {"deleteSessions beside a held meeting", "deleteSessions", true, false, false, whole, "", true, 1},
      {"deleteSessions around a held meeting", "deleteSessions", true, true, false, {"held part"}, "", true, 1},
      {"deleteSessions around a held meeting, a note naming her", "deleteSessions", true, true, true, {"Anna note.txt", "held part"}, "", false, 1},
      {"delete everything beside a held meeting", "wipe", true, false, false, whole, "", true, 1},
      {"replace beside an unheld meeting", "replace", false, false, false, {"(gone)"}, "[removed] call", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A fresh library: no removal of an earlier case's meetings is left pending either (its marks
    // name folders no new folder may take).
    exec("DELETE FROM meetings");
    exec("DELETE FROM meeting_removals");
    const fs::path shared = recordings() / "Anna call";
    fs::remove_all(recordings());
    const fs::path other_folder = c.other_inside ? shared / "held part" : shared;
    write_file(shared / "meeting.md", "# Call with Anna\n");
    write_file(shared / "audio.wav", "AUDIO");
    if (c.note) write_file(shared / "Anna note.txt", "call her back");
    write_file(other_folder / "meeting.md", "# Call with Anna\n");
    write_file(other_folder / "transcripts.json", R"({"segments":[{"text":"Anna here"}]})");
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, held_at) VALUES "
         "('m', 'Call with Anna', '2026-05-05T09:00:00+00:00', '2026-05-05T09:00:00+00:00', '" + shared.string() + "', NULL), "
         "('o', 'Budget', '2026-05-04T09:00:00+00:00', '2026-05-04T09:00:00+00:00', '" + other_folder.string() + "', " +
         (c.other_held ? "'2026-06-01T00:00:00+00:00'" : "NULL") + ")");
    exec("INSERT INTO cloud_jobs (meeting_id, job_id, audio_path, created_at, updated_at) VALUES ('o', 'j', '" + (other_folder / "audio.wav").string() +
         "', 't', 't')");
    const json answer = c.mode == "wipe" ? call("api_delete_everything", {{"confirmation", "delete everything"}}) : apply("Anna", c.mode);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["foldersLeft"], c.folders_left);
    if (c.mode != "wipe") { EXPECT_EQ(answer["complete"], c.complete); }

    const std::string other_path = text("SELECT folder_path AS v FROM meetings WHERE id = 'o'");
    const std::string job_path = text("SELECT audio_path AS v FROM cloud_jobs WHERE meeting_id = 'o'");
    EXPECT_EQ(entries(shared), c.shared_after);
    const fs::path own = recordings() / c.own_folder;
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm'"), c.own_folder.empty() ? "(none)" : own.string());
    if (!c.own_folder.empty()) {
      EXPECT_EQ(read_file(own / "audio.wav"), "AUDIO");
      EXPECT_EQ(read_file(own / "meeting.md").find("Anna"), std::string::npos) << read_file(own / "meeting.md");
    }
    if (c.other_held) {
      EXPECT_EQ(other_path, other_folder.string());
      EXPECT_EQ(read_file(other_folder / "meeting.md"), "# Call with Anna\n");
      EXPECT_EQ(read_file(other_folder / "transcripts.json"), R"({"segments":[{"text":"Anna here"}]})");
      EXPECT_EQ(job_path, (other_folder / "audio.wav").string());
    } else {
      // The folder lost the name, and the other meeting's paths went with it.
      EXPECT_EQ(other_path, own.string());
      EXPECT_EQ(job_path, (own / "audio.wav").string());
    }
  }
}

// A renamed folder, or a file in it given its scrubbed name, takes every stored path to it along:
// the meeting's folder and a cloud job's audio file, which a resumed upload still has to find.
TEST_F(ErasureApply, StoredPathsFollowARenamedFolderAndFile) {
  const fs::path folder = recordings() / "Anna sync";
  write_file(folder / "Anna sync.mp4", "AUDIO");
  write_file(folder / "meeting.md", "# Anna sync\n");
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', 'Anna sync', '2026-05-05T09:00:00+00:00', "
       "'2026-05-05T09:00:00+00:00', '" + folder.string() + "')");
  exec("INSERT INTO cloud_jobs (meeting_id, job_id, audio_path, created_at, updated_at) VALUES ('m', 'j', '" + (folder / "Anna sync.mp4").string() +
       "', 't', 't')");
  for (std::string_view mode : {"replace"}) {
    ASSERT_TRUE(apply("Anna", mode).is_object());
  }
  const fs::path moved = recordings() / "[removed] sync";
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm'"), moved.string());
  const std::string job_path = text("SELECT audio_path AS v FROM cloud_jobs WHERE meeting_id = 'm'");
  EXPECT_EQ(job_path, (moved / "[removed] sync.mp4").string());
  EXPECT_EQ(read_file(job_path), "AUDIO");
}

// The scrubbed name is free in the library too: another meeting's row may name a folder of that
// name that is away (its disk unplugged), or a removal of one not finished yet may; the folder
// renamed takes the next free form, so that two rows never name one folder.
TEST_F(ErasureApply, TheScrubbedNamePassesOverFoldersOtherRowsNameThatAreAway) {
  const fs::path folder = recordings() / "Anna sync";
  write_file(folder / "meeting.md", "# Anna sync\n");
  const fs::path away = recordings() / "[removed] sync", removing = recordings() / "[removed] sync 2";
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
       "('m', 'Anna sync', '2026-05-05T09:00:00+00:00', '2026-05-05T09:00:00+00:00', '" + folder.string() + "'), "
       "('o', 'Budget', '2026-05-04T09:00:00+00:00', '2026-05-04T09:00:00+00:00', '" + away.string() + "')");
  exec("INSERT INTO meeting_removals (meeting_id, folder_path) VALUES ('gone', '" + removing.string() + "')");
  ASSERT_TRUE(apply("Anna", "replace").is_object());
  const fs::path moved = recordings() / "[removed] sync 3";
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm'"), moved.string());
  EXPECT_TRUE(fs::exists(moved / "meeting.md"));
  EXPECT_FALSE(fs::exists(away));
  EXPECT_FALSE(fs::exists(removing));
}

// A write-up under way when the erasure runs must not bring the name back when its model answers
// later: the erasure stops it, and writes the outcome again from what is left.
TEST_F(ErasureApply, AnOutcomeBeingWrittenDuringTheErasureNeverBringsTheNameBack) {
  // A model that repeats the names it is given, and keeps its first caller waiting until released.
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
  brisel_core::test_support::FakeHttpServer naming([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
      const bool named = req.body.find("Anna") != std::string::npos;
      if (calls++ == 0) {
        EXPECT_TRUE(app_lib::test_support::eventually([&] { return released.load(); }, std::chrono::seconds(60))) << "the held answer was never let go";
      }
      const std::string report = named ? "# Call with Anna\n\n## Summary\n\nAnna agreed the plan.\n" : "# Call\n\n## Summary\n\nThe plan was agreed.\n";
      res.set_content(json{{"choices", {{{"message", {{"content", report}}}}}}}.dump(), "application/json");
    });
  });
  exec("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) VALUES ('1', 'custom-openai', 'm', 'large-v3', '" +
       json{{"endpoint", naming.url("/v1")}, {"model", "m"}, {"maxTokens", -1}}.dump() + "')");
  exec(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Planning', '2026-05-03T09:00:00+00:00', '2026-05-03T09:00:00+00:00', :m5);
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES
      ('l1', 'm1', 'Anna agreed to the plan for the next quarter and will share the numbers', '0', 1.0),
      ('l2', 'm1', 'Everyone else agreed as well and the meeting ended early today', '0', 9.0);
  )sql");
  write_file(m5() / "meeting.md", "# Planning\n");
  ASSERT_TRUE(call("api_write_outcome", {{"meetingId", "m1"}}).is_object());
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return calls.load() > 0; })) << "the write-up never asked the model";
  ASSERT_EQ(calls.load(), 1);

  const json receipt = apply("Anna", "replace");
  ASSERT_TRUE(receipt.is_object()) << receipt;
  EXPECT_EQ(receipt["complete"], true);
  released = true;
  // The outcome is written again from the scrubbed lines; the first answer changes nothing. The
  // meeting takes the outcome's name just after the run is marked completed.
  EXPECT_TRUE(app_lib::test_support::eventually(
      [&] {
        return text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm1'") == "completed" &&
               text("SELECT title AS v FROM meetings WHERE id = 'm1'") != "Planning";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50)));
  EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm1'"), "completed");
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm1'"), "Call");
  // Let a late write, if any, land before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const json search = call("api_erasure_search", {{"query", "Anna"}});
  EXPECT_EQ(search["matches"], json::array()) << search;
  const auto found = strays();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The calendar event the pages carry for the next recording names its attendees, and that
// recording's save stores them: a removal drops one naming her (delete-everything drops it,
// whatever it names), and an erasure keeps one that does not.
TEST_F(ErasureApply, ACalendarEventCarriedForTheNextRecordingGoesWithTheRemoval) {
  struct Case {
    std::string_view mode;
    std::vector<std::string> attendees;
    bool kept;
  };
  const std::vector<Case> cases{{"deleteSessions", {"Anna", "Bob Ray"}, false},
                                {"replace", {"Bob Ray", "anna"}, false},
                                {"replace", {"Bob Ray"}, true},
                                {"wipe", {"Bob Ray"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + json(c.attendees).dump());
    exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m-" + std::to_string(&c - cases.data()) +
         "', 'Call with Anna', '2026-05-05T09:00:00+00:00', '2026-05-05T09:00:00+00:00')");
    ASSERT_TRUE(h.call("recording_set_calendar_event", {{"id", "evt-1"}, {"source", "google"}, {"attendees", c.attendees}}));
    const json answer = c.mode == "wipe" ? call("api_delete_everything", {{"confirmation", "delete everything"}}) : apply("Anna", c.mode);
    ASSERT_TRUE(answer.is_object()) << answer;
    const json saved = call("api_save_transcript", {{"meetingTitle", "Budget review"},
                                                    {"transcripts", json::array({json{{"id", "1"}, {"text", "The numbers."}, {"timestamp", "00:00"}}})}});
    const std::string id = saved.is_object() ? saved.value("meeting_id", "") : "";
    ASSERT_FALSE(id.empty()) << saved;
    const std::string attendees = text("SELECT calendar_attendees AS v FROM meetings WHERE id = '" + id + "'");
    EXPECT_EQ(attendees.find("nna"), std::string::npos) << attendees;
    EXPECT_EQ(attendees.find("Bob Ray") != std::string::npos, c.kept) << attendees;
    ASSERT_TRUE(h.call("recording_set_calendar_event", json::object()));
  }
}

TEST_F(ErasureApply, ASecondRequestWaitsAndThenRunsOnTheChangedData) {
  exec(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Anna one', '2026-05-03T09:00:00+00:00', '2026-05-03T09:00:00+00:00'),
      ('m2', 'Anna two', '2026-05-02T09:00:00+00:00', '2026-05-02T09:00:00+00:00');
  )sql");
  std::future<json> first, second;
  {
    // As a wipe would: while the lock is held, neither request starts.
    auto held = brisel_core::settings::privacy::erasure::RUNNING.lock();
    first = std::async(std::launch::async, [&] { return apply("Anna", "replace"); });
    second = std::async(std::launch::async, [&] { return apply("Anna", "deleteSessions"); });
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(progress().empty());
  }
  const json a = first.get();
  const json b = second.get();
  ASSERT_TRUE(a.is_object() && b.is_object()) << a << b;
  // Whichever ran first acted on both meetings; the other found nothing left to act on.
  EXPECT_EQ(a["sessionsActed"].get<int>() + b["sessionsActed"].get<int>(), 2);
  EXPECT_TRUE(a["sessionsActed"] == 0 || b["sessionsActed"] == 0);
  EXPECT_EQ(progress().size(), 4u);  // (0, 2), (1, 2), (2, 2) and (0, 0)
}

}  // namespace
