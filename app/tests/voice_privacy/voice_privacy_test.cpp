// The remember-voices switch in app_preferences.json and forgetting every voice print, called by
// name as the pages call them, on a real store file and a real database.
#include "voice_privacy/voice_privacy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iomanip>
#include <sstream>

#include "database/manager.h"
#include "settings/voices.h"
#include "shell/store.h"
#include "database/state.h"
#include "support/command_harness.h"

namespace {

using nlohmann::json;

class VoicePrivacy : public ::testing::Test {
 protected:
  app_lib::test_support::CommandHarness h;

  std::filesystem::path prefs_file() const { return h.data_dir() / "app_preferences.json"; }
  // Writes the file before the store first opens it, as an earlier run of the program would.
  void write_prefs(const json& content) {
    std::filesystem::create_directories(h.data_dir());
    std::ofstream(prefs_file()) << content.dump();
  }
  // A store set opened afresh, as at start-up.
  void use_store() {
    h.app().state().unmanage<app_lib::shell::Stores>();
    ASSERT_TRUE(h.app().state().manage(std::make_shared<app_lib::shell::Stores>(h.data_dir())));
  }
  json call(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    return reply ? *reply : json{"err", reply.error()};
  }
  void open_database() { ASSERT_TRUE(h.open_database()); }
  void exec(std::string_view sql) {
    auto conn = h.app().state().get<app_lib::state::AppState>()->pool()->acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_script(sql);
    ASSERT_TRUE(done) << done.error().display();
  }
  std::string text(std::string_view sql) {
    auto conn = h.app().state().get<app_lib::state::AppState>()->pool()->acquire();
    auto value = (*conn)->fetch_one<std::string>(std::string("SELECT CAST((") + std::string(sql) + ") AS TEXT) AS v", {},
                                                 [](const brisel_core::database::Row& r) { return r.text("v"); });
    return value ? *value : "error: " + value.error().display();
  }
};

TEST_F(VoicePrivacy, TheSwitchIsOnUntilFalseIsStoredAndOtherKeysStay) {
  use_store();
  EXPECT_EQ(call("get_remember_voices"), json(true));  // no file yet

  // A store opened afresh over a file an earlier run wrote.
  write_prefs({{"preferences", {{"show_in_dock", true}}}, {"menu_bar_icon", false}});
  use_store();
  EXPECT_EQ(call("set_remember_voices", {{"enabled", false}}), json(nullptr));
  EXPECT_EQ(call("get_remember_voices"), json(false));
  json on_disk;
  std::ifstream(prefs_file()) >> on_disk;
  EXPECT_EQ(on_disk, json::parse(R"({"preferences":{"show_in_dock":true},"menu_bar_icon":false,"remember_voices":false})"));
  EXPECT_EQ(call("set_remember_voices", {{"enabled", true}}), json(nullptr));
  EXPECT_EQ(call("get_remember_voices"), json(true));

  // Without a store to write to, the store's failure is the answer, without a prefix; reading
  // still answers on.
  h.app().state().unmanage<app_lib::shell::Stores>();
  EXPECT_EQ(call("set_remember_voices", {{"enabled", false}}), (json{"err", "the key-value store is not available"}));
  EXPECT_EQ(call("get_remember_voices"), json(true));
}

TEST_F(VoicePrivacy, AnythingButFalseReadsAsOn) {
  for (const json& stored : {json("false"), json(0), json(nullptr), json::object()}) {
    write_prefs({{"remember_voices", stored}});
    use_store();
    EXPECT_EQ(call("get_remember_voices"), json(true)) << stored;
  }
  std::ofstream(prefs_file()) << "not json";
  use_store();
  EXPECT_EQ(call("get_remember_voices"), json(true));
}

// A print with three samples counts once, samples alone count too; names, lines and the switch
// stay.
TEST_F(VoicePrivacy, ForgettingClearsEveryPrintAndSampleAndKeepsTheSpeakers) {
  EXPECT_NE(call("forget_voice_prints")[1].get<std::string>().find("is not managed"), std::string::npos);
  open_database();
  EXPECT_EQ(call("forget_voice_prints"), json::parse(R"({"voicePrintsDeleted":0,"filesCleared":true})"));
  exec(R"sql(
    UPDATE speakers SET voiceprint = X'01', embedding_model = 'm' WHERE id = 'speaker-me';
    INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES
      ('spk-a', 'Anna', X'0102', 'm', 't', 't'), ('spk-b', 'Bob', NULL, NULL, 't', 't'),
      ('spk-c', 'Cleo', NULL, 'stale', 't', 't'), ('spk-d', 'Dan', NULL, NULL, 't', 't');
    INSERT INTO speaker_embeddings (id, speaker_id, embedding, embedding_model, created_at) VALUES
      ('e1', 'spk-a', X'00', 'x', 't'), ('e2', 'spk-a', X'00', 'x', 't'), ('e3', 'spk-a', X'00', 'x', 't'),
      ('e4', 'spk-b', X'00', 'x', 't');
  )sql");
  write_prefs({{"remember_voices", false}});
  use_store();
  EXPECT_EQ(call("forget_voice_prints"), json::parse(R"({"voicePrintsDeleted":3,"filesCleared":true})"));
  EXPECT_EQ(text("SELECT count(*) FROM speaker_embeddings"), "0");
  EXPECT_EQ(text("SELECT group_concat(id || ':' || display_name || ':' || ifnull(hex(voiceprint), '-') || ':' || ifnull(embedding_model, '-')) "
                 "FROM (SELECT * FROM speakers ORDER BY id)"),
            "speaker-me:Me::-,spk-a:Anna::-,spk-b:Bob::-,spk-c:Cleo::-,spk-d:Dan::-");
  EXPECT_EQ(call("get_remember_voices"), json(false));

  // The delete and the clearing land together or not at all.
  exec(R"sql(
    INSERT INTO speaker_embeddings (id, speaker_id, embedding, embedding_model, created_at) VALUES ('e5', 'spk-d', X'00', 'x', 't');
    UPDATE speakers SET voiceprint = X'09' WHERE id = 'spk-d';
    CREATE TRIGGER refuse BEFORE UPDATE ON speakers BEGIN SELECT RAISE(ABORT, 'refused'); END;
  )sql");
  EXPECT_EQ(call("forget_voice_prints"), (json{"err", "Failed to forget the voice prints: error returned from database: (code: 1811) refused"}));
  EXPECT_EQ(text("SELECT count(*) FROM speaker_embeddings"), "1");
}

// While the program runs (its pool open), the forgotten prints and samples are readable in neither
// the database file nor its write-ahead log: deleted content is overwritten and the log emptied.
TEST_F(VoicePrivacy, ForgottenPrintsLeaveNoBytesInTheDatabaseFiles) {
  open_database();
  // Five blobs no page holds by chance: a marker, its number, and filler.
  std::vector<std::string> markers;
  for (int i = 0; i < 5; ++i) {
    std::ostringstream hex;
    for (int b = 0; b < 48; ++b) hex << std::hex << std::setw(2) << std::setfill('0') << ((0x5A + b * 7 + i * 13) & 0xFF);
    markers.push_back(hex.str());
  }
  exec("INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES "
       "('spk-a', 'Anna', X'" + markers[0] + "', 'm', 't', 't'), ('spk-b', 'Bob', X'" + markers[1] + "', 'm', 't', 't')");
  for (int i = 2; i < 5; ++i) {
    exec("INSERT INTO speaker_embeddings (id, speaker_id, embedding, embedding_model, created_at) VALUES ('e" + std::to_string(i) +
         "', 'spk-a', X'" + markers[i] + "', 'x', 't')");
  }
  ASSERT_EQ(call("forget_voice_prints"), json::parse(R"({"voicePrintsDeleted":2,"filesCleared":true})"));
  auto bytes_of = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  for (std::string_view suffix : {"", "-wal"}) {
    const auto file = h.data_dir() / ("meeting_minutes.sqlite" + std::string(suffix));
    const std::string bytes = bytes_of(file);
    for (const auto& marker : markers) {
      std::string raw;
      for (std::size_t at = 0; at < marker.size(); at += 2) raw.push_back(static_cast<char>(std::stoi(marker.substr(at, 2), nullptr, 16)));
      EXPECT_EQ(bytes.find(raw), std::string::npos) << file.filename() << " still holds " << marker.substr(0, 8);
    }
  }
}

// Another connection reading meanwhile keeps the log from being emptied: forgetting tries again
// until the reader lets go, and says so when it never did within the wait.
TEST_F(VoicePrivacy, AReaderHoldingTheLogIsWaitedForAndAnAnswerSaysWhenItNeverLetGo) {
  open_database();
  auto& pool = *h.app().state().get<app_lib::state::AppState>()->pool();
  exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('spk-a', 'Anna', 't', 't')");
  auto reader = pool.acquire();
  ASSERT_TRUE(reader);
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "the reader lets go" : "the reader keeps reading");
    exec("UPDATE speakers SET voiceprint = X'5A5B', embedding_model = 'm' WHERE id = 'spk-a'");
    ASSERT_TRUE((*reader)->execute_script("BEGIN"));
    ASSERT_TRUE((*reader)->fetch_one<std::int64_t>("SELECT count(*) AS n FROM speakers", {}, [](const brisel_core::database::Row& r) { return r.integer("n"); }));
    brisel_core::sync::ManualClock clock;
    auto forgotten = std::async(std::launch::async, [&] { return brisel_core::settings::voices::forget_all_voice_prints(pool, clock, std::chrono::seconds(1)); });
    ASSERT_TRUE(clock.await_waiters(1));
    if (lets_go) { ASSERT_TRUE((*reader)->execute_script("COMMIT")); }
    for (int i = 0; i < 20 && forgotten.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
      clock.advance(brisel_core::database::kCheckpointRetry);
      (void)clock.await_waiters(1, std::chrono::milliseconds(200));
    }
    auto report = forgotten.get();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->files_cleared, lets_go);
    if (!lets_go) { ASSERT_TRUE((*reader)->execute_script("COMMIT")); }
  }
  EXPECT_EQ(text("SELECT count(*) FROM speakers WHERE voiceprint IS NOT NULL"), "0");
}

}  // namespace
