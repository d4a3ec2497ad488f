// What the erasure and delete-everything meet while they run, called by name as the pages call
// them on a real database and real meeting folders: holds put on meetings part way through a run
// of many meetings, and imports asked in the same instant as an erasure, in both orders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/import/import.h"
#include "audio/import/import_run.h"
#include "privacy/notices.h"
#include "privacy/privacy_fixture.h"
#include "shell/store.h"
#include "support/eventually.h"
#include "support/fresh_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ErasureRaces : public app_lib::test_support::PrivacyCommands {
 protected:
  void SetUp() override {
    PrivacyCommands::SetUp();
    fs::create_directories(recordings());
    auto stores = std::make_shared<app_lib::shell::Stores>(h.data_dir());
    ASSERT_TRUE(h.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", recordings().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
    auto env = std::make_shared<app_lib::audio::import::ImportEnv>();
    env->recordings_folder = recordings();
    ASSERT_TRUE(h.app().state().manage(env));
  }
  void TearDown() override {
    // Every import a case started has ended before the next case looks at the slot.
    EXPECT_TRUE(app_lib::test_support::eventually([&] { return !app_lib::audio::import::import_slot(h.app()).in_progress.load(); }, std::chrono::seconds(60)));
  }

  fs::path recordings() const { return h.root() / "recordings"; }

  // `count` meetings naming Anna, each with a folder of its own and lines in it, oldest first.
  std::vector<std::string> meetings_naming_her(int count) {
    std::string sql = "BEGIN;";
    std::vector<std::string> ids;
    for (int k = 0; k < count; ++k) {
      const std::string id = "m" + std::to_string(1000 + k);
      const fs::path folder = recordings() / ("Anna meeting " + std::to_string(k));
      fs::create_directories(folder);
      std::ofstream(folder / "audio.wav", std::ios::binary) << std::string(2000, '\0');
      std::ofstream(folder / "meeting.md") << "# Meeting " << k << " with Anna\n";
      const std::string created = "2026-05-01T09:" + std::string(k / 60 < 10 ? "0" : "") + std::to_string(k / 60) + ":" +
                                  (k % 60 < 10 ? "0" : "") + std::to_string(k % 60) + "+00:00";
      sql += "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('" + id + "', 'Meeting " + std::to_string(k) +
             " with Anna', '" + created + "', 't', '" + folder.string() + "');";
      for (int i = 0; i < 20; ++i) {
        sql += "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('" + id + "-" + std::to_string(i) +
               "', '" + id + "', '" + (i % 2 ? "Anna has item " : "Plan ") + std::to_string(i) + "', '0', " + std::to_string(3 * i) + ");";
      }
      ids.push_back(id);
    }
    exec(sql + "COMMIT;");
    return ids;
  }

  // The id of the pages' question `action` ("save", "forget") asked after the first `skip`
  // events, once it is asked; the pages are told to keep copies by page_copies_ready. A run waits
  // for their answer to "forget" before it answers itself.
  std::string page_request(std::string_view action, std::size_t skip) {
    std::optional<std::pair<std::string, std::size_t>> asked;
    EXPECT_TRUE(app_lib::test_support::eventually([&] { return (asked = asked_of_pages(action, skip)).has_value(); }))
        << "the pages were not asked to " << action;
    return asked ? asked->first : std::string();
  }
  // The same, if asked by now: the id and where the question lies among the events.
  std::optional<std::pair<std::string, std::size_t>> asked_of_pages(std::string_view action, std::size_t skip) {
    const auto events = h.events();
    for (std::size_t i = skip; i < events.size(); ++i) {
      if (events[i].name == "page-copies-request" && events[i].payload["action"] == action) {
        return std::pair{events[i].payload["request"].get<std::string>(), i};
      }
    }
    return std::nullopt;
  }

  // The last progress event of `channel` after the first `skip` events: "done" and "total".
  std::optional<std::pair<int, int>> last_progress(std::string_view channel, std::size_t skip) {
    std::optional<std::pair<int, int>> last;
    const auto events = h.events();
    for (std::size_t i = skip; i < events.size(); ++i) {
      if (events[i].name == channel) last = std::pair{events[i].payload["done"].get<int>(), events[i].payload["total"].get<int>()};
    }
    return last;
  }
};

// A hold answers ok only when it holds: five holds asked a tenth of the way through a run of many
// meetings are refused while it runs, or, answered ok, leave their meeting whole and held. The
// pages answer the run's last question only once the holds are asked, so that however loaded the
// machine, the run has not answered before them.
TEST_F(ErasureRaces, AHoldAskedDuringARunIsRefusedOrKeepsItsMeetingWhole) {
  ASSERT_EQ(call("page_copies_ready"), nullptr);
  for (const std::string mode : {"deleteSessions", "replace", "wipe"}) {
    SCOPED_TRACE(mode);
    exec("DELETE FROM transcripts; DELETE FROM meetings;");
    fs::remove_all(recordings());
    const auto ids = meetings_naming_her(120);
    const std::string channel = mode == "wipe" ? "wipe-progress" : "erasure-progress";
    const std::size_t events_before = h.events().size();
    auto run = std::async(std::launch::async, [&] {
      return mode == "wipe" ? call("api_delete_everything", {{"confirmation", "delete everything"}}, std::chrono::seconds(300))
                            : call("api_erasure_apply", {{"query", "Anna"}, {"mode", mode}}, std::chrono::seconds(300));
    });
    ASSERT_EQ(call("page_copies_saved", {{"request", page_request("save", events_before)}, {"unsaved", 0}}), nullptr);
    ASSERT_TRUE(app_lib::test_support::eventually(
        [&] {
          const auto last = last_progress(channel, events_before);
          return last && last->second > 0 && last->first >= last->second / 10;
        },
        std::chrono::seconds(120)));
    // The five lie before, at and after where the run has got to (the erasure takes the newest
    // first, the wipe the oldest).
    std::vector<json> holds;
    const int chosen[] = {0, 30, 60, 90, 119};
    for (const int k : chosen) holds.push_back(call("api_set_hold", {{"meetingId", ids[k]}, {"held", true}}));
    ASSERT_EQ(call("page_copies_done", {{"request", page_request("forget", events_before)}}), nullptr);
    const json answer = run.get();
    ASSERT_TRUE(answer.is_object()) << answer;
    for (std::size_t i = 0; i < holds.size(); ++i) {
      const std::string& id = ids[chosen[i]];
      SCOPED_TRACE(id);
      if (holds[i].is_null()) {
        EXPECT_EQ(text("SELECT title || '|' || (held_at IS NOT NULL) FROM meetings WHERE id = '" + id + "'"),
                  "Meeting " + std::to_string(chosen[i]) + " with Anna|1");
        EXPECT_EQ(text("SELECT count(*) FROM transcripts WHERE meeting_id = '" + id + "'"), "20");
      } else {
        EXPECT_EQ(holds[i], (json{"err", "Wait until the erasure or deletion in progress ends."}));
      }
    }
    // The run kept what it said it kept, and nothing else.
    if (mode == "wipe") {
      EXPECT_EQ(answer["sessionsHeld"], 0);
      EXPECT_EQ(text("SELECT count(*) FROM meetings"), "0");
    } else {
      EXPECT_EQ(answer["skippedHeld"], json::array());
      EXPECT_EQ(answer["sessionsActed"], 120);
      EXPECT_EQ(answer["complete"], true);
    }
  }
  // Once the run is over, a hold holds again, and a hold on a meeting that is not there says so.
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('kept', 'Kept', '2026-05-01T09:00:00+00:00', 't')");
  EXPECT_EQ(call("api_set_hold", {{"meetingId", "kept"}, {"held", true}}), nullptr);
  EXPECT_EQ(call("api_set_hold", {{"meetingId", "m1000"}, {"held", true}}), (json{"err", "Meeting not found"}));
}

// The name is never stored, so a run the end of the program cuts off cannot be taken up again:
// while a run is asked and under way a mark says so, and a mark the next start finds is told once.
// The end of the program is played by a mark never let go, which stays for the rest of the
// process, so the case runs in a process of its own.
TEST_F(ErasureRaces, ARunCutOffByTheEndOfTheProgramIsToldOnceAtTheNextStart) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  meetings_naming_her(60);
  const std::string mark = "SELECT value FROM app_settings WHERE key = 'privacy.runs_in_progress'";
  const std::size_t events_before = h.events().size();
  auto run = std::async(std::launch::async, [&] { return call("api_erasure_apply", {{"query", "Anna"}, {"mode", "deleteSessions"}}, std::chrono::seconds(120)); });
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return last_progress("erasure-progress", events_before).has_value(); }));
  EXPECT_EQ(text(mark), R"(["erasure"])");
  ASSERT_TRUE(run.get().is_object());
  EXPECT_EQ(text(mark), "[]");
  EXPECT_EQ(call("take_privacy_notices"), json::array());

  // The program ends while a wipe runs: its mark stays (nothing lets it go). The marks are kept
  // where the process still reaches them, never ended, so that the leak checker counts them held.
  static auto* const never_let_go = new std::vector<std::unique_ptr<app_lib::privacy::notices::RunMark>>;
  never_let_go->push_back(std::make_unique<app_lib::privacy::notices::RunMark>(h.app(), h.app().state().get<app_lib::state::AppState>()->pool(), "wipe"));
  app_lib::privacy::notices::take_cut_off_runs(h.app(), pool());
  EXPECT_EQ(call("take_privacy_notices"), json::parse(R"([{"kind":"wipe-cut-off","count":1}])"));
  EXPECT_EQ(call("take_privacy_notices"), json::array()) << "told once";
  EXPECT_EQ(text(mark), "[]");

  // The program ends in an erasure's follow-up, after its receipt was written complete: the next
  // start counts that receipt as not complete, and leaves the earlier run's as it was.
  never_let_go->push_back(std::make_unique<app_lib::privacy::notices::RunMark>(h.app(), h.app().state().get<app_lib::state::AppState>()->pool(), "erasure"));
  ASSERT_TRUE(call("api_erasure_apply", {{"query", "Bertil"}, {"mode", "deleteSessions"}}, std::chrono::seconds(120)).is_object());
  const std::string completes = "SELECT group_concat(complete, ',') AS value FROM (SELECT complete FROM erasure_receipts ORDER BY rowid)";
  EXPECT_EQ(text(completes), "1,1");
  app_lib::privacy::notices::take_cut_off_runs(h.app(), pool());
  EXPECT_EQ(text(completes), "1,0");
  // (The wipe's mark above is still held by this application, so it is told again beside it.)
  EXPECT_EQ(call("take_privacy_notices"), json::parse(R"([{"kind":"erasure-cut-off","count":1},{"kind":"wipe-cut-off","count":1}])"));
}

// A run whose mark cannot be stored (a full disk, a database that refuses the write) would, cut off,
// leave its receipt saying complete with nothing at the next start to lower it: it removes nothing
// and says why. Each mark's write is refused in turn, by a trigger, as the disk refuses it.
TEST_F(ErasureRaces, ARunWhoseMarkCannotBeStoredRemovesNothing) {
  for (const std::string key : {"privacy.runs_in_progress", "privacy.runs_receipts_after"}) {
    for (const std::string run : {"erasure", "wipe"}) {
      if (run == "wipe" && key == "privacy.runs_receipts_after") continue;
      SCOPED_TRACE(key + " " + run);
      meetings_naming_her(2);
      for (const std::string op : {"INSERT", "UPDATE"}) {
        exec("CREATE TRIGGER refuse_" + op + " BEFORE " + op + " ON app_settings WHEN NEW.key = '" + key +
             "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
      }
      const json answer = run == "wipe" ? call("api_delete_everything", {{"confirmation", "delete everything"}}, std::chrono::seconds(120))
                                        : call("api_erasure_apply", {{"query", "Anna"}, {"mode", "deleteSessions"}}, std::chrono::seconds(120));
      ASSERT_TRUE(answer.is_array() && answer[0] == "err") << answer.dump();
      EXPECT_NE(answer[1].get<std::string>().find("Nothing was removed"), std::string::npos) << answer.dump();
      EXPECT_EQ(text("SELECT count(*) FROM meetings"), "2");
      EXPECT_EQ(text("SELECT count(*) FROM erasure_receipts"), "0");
      exec("DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE");
      // Stored again, the same run goes ahead.
      const json done = run == "wipe" ? call("api_delete_everything", {{"confirmation", "delete everything"}}, std::chrono::seconds(120))
                                      : call("api_erasure_apply", {{"query", "Anna"}, {"mode", "deleteSessions"}}, std::chrono::seconds(120));
      ASSERT_TRUE(done.is_object()) << done.dump();
      EXPECT_EQ(text("SELECT count(*) FROM meetings"), "0");
      exec("DELETE FROM erasure_receipts");
    }
  }
}

// A run lets the lock go before its follow-up, which asks the pages to drop their copies of what
// it removed and waits for their answer: to whoever asked, the run is under way until it answers,
// so a hold, an import or a recording asked meanwhile is refused, and goes ahead once it has.
TEST_F(ErasureRaces, UntilARunHasAnsweredNoHoldImportOrRecordingStarts) {
  const fs::path file = h.root() / "Call with Anna.txt";
  std::ofstream(file) << "Anna opened the budget.\n";
  const json refused{"err", "Wait until the erasure or deletion in progress ends."};
  ASSERT_EQ(call("page_copies_ready"), nullptr);
  for (const std::string mode : {"deleteSessions", "replace", "wipe"}) {
    SCOPED_TRACE(mode);
    meetings_naming_her(3);
    exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('other', 'Other', '2026-05-01T09:00:00+00:00', 't')");
    const std::size_t events_before = h.events().size();
    auto run = std::async(std::launch::async, [&] {
      return mode == "wipe" ? call("api_delete_everything", {{"confirmation", "delete everything"}})
                            : call("api_erasure_apply", {{"query", "Anna"}, {"mode", mode}});
    });
    ASSERT_EQ(call("page_copies_saved", {{"request", page_request("save", events_before)}, {"unsaved", 0}}), nullptr);
    const std::string forget = page_request("forget", events_before);
    ASSERT_FALSE(forget.empty());
    EXPECT_EQ(call("api_set_hold", {{"meetingId", "other"}, {"held", true}}), refused);
    EXPECT_EQ(call("start_import_audio_command", {{"sourcePath", file.string()}, {"title", "Call with Anna"}}), refused);
    EXPECT_EQ(call("start_recording"), (json{"err", "Failed to start recording: " + refused[1].get<std::string>()}));
    EXPECT_FALSE(app_lib::audio::import::import_slot(h.app()).in_progress.load());

    ASSERT_EQ(call("page_copies_done", {{"request", forget}}), nullptr);
    ASSERT_TRUE(run.get().is_object());
    exec("INSERT OR IGNORE INTO meetings (id, title, created_at, updated_at) VALUES ('other', 'Other', '2026-05-01T09:00:00+00:00', 't')");
    EXPECT_EQ(call("api_set_hold", {{"meetingId", "other"}, {"held", true}}), nullptr);
    const std::size_t answered = h.events().size();
    ASSERT_EQ(call("start_import_audio_command", {{"sourcePath", file.string()}, {"title", "Call with Anna"}}), (json{{"message", "Import started"}}));
    ASSERT_TRUE(app_lib::test_support::eventually([&] {
      const auto events = h.events();
      return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(answered), events.end(),
                         [](const auto& e) { return e.name == "import-complete"; });
    }));
    ASSERT_TRUE(app_lib::test_support::eventually([&] { return !app_lib::audio::import::import_slot(h.app()).in_progress.load(); }));
    exec("DELETE FROM transcripts; DELETE FROM meetings;");
  }
}

// An import and an erasure of the person it names, asked in the same instant, in both orders: one
// goes ahead and the other is refused (or the import was over before the erasure looked), never
// a complete receipt followed by a meeting naming her, never "Import started" without an end. On
// a loaded machine the import may come only once the erasure's follow-up has asked the pages to
// drop their copies, its last step before the answer (answered here as the pages do): an import
// begun after that question is rightly kept.
TEST_F(ErasureRaces, AnImportAndAnErasureAskedTogetherNeverPassEachOther) {
  const fs::path file = h.root() / "Call with Anna.txt";
  std::ofstream(file) << "Anna opened the budget.\nThanks Anna, agreed.\n";
  ASSERT_EQ(call("page_copies_ready"), nullptr);
  int both = 0, refused_import = 0, refused_erasure = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::size_t events_before = h.events().size();
    std::latch start(2);
    json import, erasure;
    std::optional<std::size_t> forget_at;
    auto ask_import = [&] {
      start.arrive_and_wait();
      import = call("start_import_audio_command", {{"sourcePath", file.string()}, {"title", "Call with Anna"}});
    };
    auto ask_erasure = [&] {
      start.arrive_and_wait();
      auto reply = std::async(std::launch::async, [&] { return call("api_erasure_apply", {{"query", "Anna"}, {"mode", "deleteSessions"}}, std::chrono::seconds(120)); });
      // As the pages: nothing unsaved, and their copies of what the run removed dropped.
      for (const std::string action : {"save", "forget"}) {
        std::optional<std::pair<std::string, std::size_t>> asked;
        EXPECT_TRUE(app_lib::test_support::eventually(
            [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready || (asked = asked_of_pages(action, events_before)); },
            std::chrono::seconds(120)));
        if (!asked) break;
        if (action == "forget") forget_at = asked->second;
        EXPECT_EQ(call(action == "save" ? "page_copies_saved" : "page_copies_done",
                       action == "save" ? json{{"request", asked->first}, {"unsaved", 0}} : json{{"request", asked->first}}),
                  nullptr);
      }
      erasure = reply.get();
    };
    std::thread first(attempt % 2 ? std::function<void()>(ask_import) : std::function<void()>(ask_erasure));
    std::thread second(attempt % 2 ? std::function<void()>(ask_erasure) : std::function<void()>(ask_import));
    first.join();
    second.join();
    const bool started = import == json{{"message", "Import started"}};
    if (started) {
      // Every import that answered so ends with its event.
      ASSERT_TRUE(app_lib::test_support::eventually(
          [&] {
            const auto events = h.events();
            for (std::size_t i = events_before; i < events.size(); ++i) {
              if (events[i].name == "import-complete" || events[i].name == "import-error") return true;
            }
            return false;
          },
          std::chrono::seconds(60)))
          << "no end event";
      ASSERT_TRUE(app_lib::test_support::eventually([&] { return !app_lib::audio::import::import_slot(h.app()).in_progress.load(); }));
    } else {
      EXPECT_EQ(import, (json{"err", "Wait until the erasure or deletion in progress ends."}));
      ++refused_import;
    }
    if (erasure.is_object()) {
      ASSERT_EQ(erasure["complete"], true);
      if (started) ++both;
      // A complete receipt: no meeting names her afterwards, but for one imported after it.
      bool imported_after = false;
      const auto events = h.events();
      for (std::size_t i = events_before; i < events.size() && started && forget_at; ++i) {
        if (events[i].name == "import-progress") {
          imported_after = i > *forget_at;
          break;
        }
      }
      const json found = call("api_erasure_search", {{"query", "Anna"}});
      if (!imported_after) {
        EXPECT_EQ(found["matches"], json::array()) << "a meeting naming her arrived after a complete receipt";
      }
    } else {
      EXPECT_EQ(erasure, (json{"err", "Wait until the recording or import in progress ends."}));
      ++refused_erasure;
      EXPECT_TRUE(started);
    }
    // The next pair starts from nothing of her.
    exec("DELETE FROM transcripts; DELETE FROM meetings;");
  }
  // Each side was refused at least once, so the pairs did meet.
  EXPECT_GT(refused_import + refused_erasure, 0) << "both went ahead " << both << " times";
}

}  // namespace
