// The handshake with the pages about their own copies, against every removal that asks them, with
// a page that answers at once, late but in time, too late, one loaded again in the middle and one
// whose web process ended: a removal either refuses or says it is not finished, and once the page
// is back nothing it keeps and nothing in the library names the person. The page is played by the
// test, on the commands the real one calls; the bound runs on the application's manual clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>

#include "privacy/notices.h"
#include "privacy/page_copies.h"
#include "privacy/privacy_fixture.h"
#include "settings/privacy/erasure_run.h"
#include "settings/retention_lock.h"
#include "shell/store.h"
#include "support/eventually.h"
#include "sync/clock.h"

namespace page_copies_handshake_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using app_lib::test_support::eventually;
namespace page_copies = app_lib::privacy::page_copies;

const std::string kName = "Anna Berg";

// What the page keeps in the web view's storage, as the real one reports it.
struct Copy {
  std::string id, folder, text;
  bool saved = true;
};

// How the page answers a question of the back end. CouldNotDrop: it answers at once that it could
// not drop its copies (the page went away mid-drop, or its storage failed); a forget only.
// WrongAnswer: it answers with the other question's command (a save's answer to a forget).
enum class Page { AtOnce, At19s, At26s, Reloaded, Killed, CouldNotDrop, WrongAnswer };

class PageCopiesHandshake : public app_lib::test_support::PrivacyCommands {
 protected:
  void SetUp() override {
    PrivacyCommands::SetUp();
    ASSERT_TRUE(h.app().state().manage<brisel_core::sync::Clock>(clock));
    fs::create_directories(h.root() / "recordings");
    auto stores = std::make_shared<app_lib::shell::Stores>(h.data_dir());
    ASSERT_TRUE(h.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", (h.root() / "recordings").string()}, {"auto_save", true}, {"file_format", "mp4"}}));
    ASSERT_EQ(call("page_copies_ready"), nullptr);
  }

  // A meeting naming her, saved as a recording's stop saves it; its id.
  std::string save_meeting(const std::string& title) {
    const json lines = json::array({json{{"id", "1"}, {"text", kName + " opened the budget."}, {"timestamp", "00:00"}},
                                    json{{"id", "2"}, {"text", "Thanks " + kName + ", agreed."}, {"timestamp", "00:03"}}});
    const json saved = call("api_save_transcript", {{"meetingTitle", title}, {"transcripts", lines}});
    return saved.is_object() ? saved.value("meeting_id", "") : "refused: " + saved.dump();
  }

  // The next question to the pages after the first `skip` events: its id, and its place.
  std::pair<std::string, std::size_t> question(std::string_view action, std::size_t skip) {
    std::optional<std::pair<std::string, std::size_t>> asked;
    EXPECT_TRUE(eventually([&] {
      const auto events = h.events();
      for (std::size_t i = skip; i < events.size(); ++i) {
        if (events[i].name == "page-copies-request" && events[i].payload["action"] == action) {
          asked = std::pair{events[i].payload["request"].get<std::string>(), i + 1};
          return true;
        }
      }
      return false;
    })) << "the pages were not asked to " << action;
    return asked.value_or(std::pair{std::string(), skip});
  }

  // The page does what it was asked, as pageCopies.ts does: saves its unsaved copies, or reports
  // its copies and values and drops what the back end names.
  void answer(std::string_view action, const std::string& request) {
    if (action == "save") {
      std::uint64_t unsaved = 0;
      for (auto& copy : copies) {
        if (copy.saved) continue;
        const std::string id = save_meeting(copy.text);
        copy.saved = !id.starts_with("refused");
        unsaved += copy.saved ? 0 : 1;
      }
      EXPECT_EQ(call("page_copies_saved", {{"request", request}, {"unsaved", unsaved}}), nullptr);
      return;
    }
    json reported = json::array(), stored = json::array();
    for (const auto& copy : copies) reported.push_back({{"id", copy.id}, {"folder", copy.folder}, {"text", copy.text}, {"saved", copy.saved}});
    for (const auto& [key, value] : values) stored.push_back({{"key", key}, {"value", value}});
    const json verdict = call("page_copies_report", {{"request", request}, {"copies", reported}, {"values", stored}});
    ASSERT_TRUE(verdict.is_object()) << "a late report is still taken: " << verdict;
    std::erase_if(copies, [&](const Copy& c) {
      return verdict["all"] == true || std::find(verdict["copies"].begin(), verdict["copies"].end(), c.id) != verdict["copies"].end();
    });
    for (const auto& key : verdict["keys"]) values.erase(key.get<std::string>());
    EXPECT_EQ(call("page_copies_done", {{"request", request}}), nullptr);
  }

  // Plays the page for one question, the way `page` answers.
  void play(Page page, std::string_view action, std::size_t& skip) {
    auto [request, next] = question(action, skip);
    skip = next;
    switch (page) {
      case Page::AtOnce:
        answer(action, request);
        break;
      case Page::At19s:
        ASSERT_TRUE(clock->await_waiters(1));
        clock->advance(std::chrono::seconds(19));
        answer(action, request);
        break;
      case Page::At26s:  // stalled past the bound, then it answers what it was asked
        ASSERT_TRUE(clock->await_waiters(1));
        clock->advance(std::chrono::seconds(26));
        answer(action, request);
        break;
      case Page::Reloaded: {  // the page loaded again says it is ready, and is asked again
        ASSERT_EQ(call("page_copies_ready"), nullptr);
        auto [again, after] = question(action, skip);
        EXPECT_EQ(again, request) << "the same question, asked again";
        skip = after;
        answer(action, again);
        break;
      }
      case Page::Killed:  // never answers; a page comes back only later
        ASSERT_TRUE(clock->await_waiters(1));
        clock->advance(std::chrono::seconds(26));
        break;
      case Page::CouldNotDrop:
        EXPECT_EQ(call("page_copies_done", {{"request", request}, {"dropped", false}}), nullptr);
        break;
      case Page::WrongAnswer:
        EXPECT_EQ(action == "save" ? call("page_copies_done", {{"request", request}}) : call("page_copies_saved", {{"request", request}, {"unsaved", 0}}),
                  nullptr);
        ASSERT_TRUE(clock->await_waiters(1));
        clock->advance(std::chrono::seconds(26));
        break;
    }
  }

  json run(const std::string& mode) {
    return mode == "wipe" ? call("api_delete_everything", {{"confirmation", "delete everything"}}, std::chrono::seconds(120))
                          : call("api_erasure_apply", {{"query", kName}, {"mode", mode}}, std::chrono::seconds(120));
  }

  // Whether anything the page keeps names her.
  bool page_names_her() const {
    for (const auto& c : copies) {
      if (c.text.find(kName) != std::string::npos) return true;
    }
    return std::any_of(values.begin(), values.end(), [](const auto& v) { return v.second.find(kName) != std::string::npos; });
  }

  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  std::vector<Copy> copies;
  std::map<std::string, std::string> values;
};

const char* page_text(Page page) {
  switch (page) {
    case Page::AtOnce: return "at once";
    case Page::At19s: return "at 19 s";
    case Page::At26s: return "at 26 s";
    case Page::Reloaded: return "reloaded";
    case Page::Killed: return "killed";
    case Page::CouldNotDrop: return "that it could not drop its copies";
    case Page::WrongAnswer: return "with the other question's answer";
  }
  return "";
}

TEST_F(PageCopiesHandshake, ARemovalRefusesOrSaysItIsUnfinishedAndOnceThePageIsBackNothingNamesHer) {
  const std::string modes[] = {"deleteSessions", "replace", "wipe"};
  const Page pages[] = {Page::AtOnce, Page::At19s, Page::At26s, Page::Reloaded, Page::Killed, Page::CouldNotDrop, Page::WrongAnswer};
  for (const bool save_side : {true, false}) {
    for (const auto& mode : modes) {
      for (const Page page : pages) {
        if (save_side && page == Page::CouldNotDrop) continue;
        SCOPED_TRACE(std::string(save_side ? "save side, " : "forget side, ") + mode + ", the page answers " + page_text(page));
        exec("DELETE FROM transcripts; DELETE FROM meetings; DELETE FROM erasure_receipts;");
        copies.clear();
        values.clear();
        const std::string saved = save_meeting("Call with " + kName);
        ASSERT_FALSE(saved.starts_with("refused")) << saved;
        // The page's copy of that meeting and its declined speaker guess; and, on the save side,
        // a recording the page keeps unsaved for the next start (a save at Done that failed).
        copies.push_back({saved, "", "Call with " + kName + "\n" + kName + " opened the budget."});
        values["brisel.speaker-guess-declined." + saved] = kName;
        if (save_side) copies.push_back({"meeting-unsaved", "", "Budget with " + kName, false});
        const bool late_save = save_side && (page == Page::At26s || page == Page::Killed || page == Page::WrongAnswer);

        std::size_t skip = h.events().size();
        auto reply = std::async(std::launch::async, [&] { return run(mode); });
        play(save_side ? page : Page::AtOnce, "save", skip);
        if (!late_save) play(save_side ? Page::AtOnce : page, "forget", skip);
        const json answer = reply.get();

        if (late_save) {
          // Refused in plain words, nothing removed; the page's late save found no run under way.
          EXPECT_EQ(answer, (json{"err", std::string(page_copies::kPagesDidNotAnswer)}));
          EXPECT_EQ(text("SELECT count(*) FROM meetings"), page == Page::At26s ? "2" : "1");
          if (page == Page::Killed) {
            // The page comes back (the shell loads it again): nothing is asked again, and its
            // start-up saves the copy as the next start would.
            const std::size_t before = h.events().size();
            ASSERT_EQ(call("page_copies_ready"), nullptr);
            const auto events = h.events();
            EXPECT_TRUE(std::none_of(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                                     [](const auto& e) { return e.name == "page-copies-request"; }));
            EXPECT_FALSE(save_meeting(copies.back().text).starts_with("refused"));
            copies.back().saved = true;
          }
          // Try again, with the page back and answering.
          skip = h.events().size();
          auto again = std::async(std::launch::async, [&] { return run(mode); });
          play(Page::AtOnce, "save", skip);
          play(Page::AtOnce, "forget", skip);
          const json done = again.get();
          ASSERT_TRUE(done.is_object()) << done;
          EXPECT_EQ(done["complete"], true);
        } else if (!save_side && (page == Page::At26s || page == Page::Killed || page == Page::CouldNotDrop || page == Page::WrongAnswer)) {
          // The run answers, not finished, and says why; the question stays asked.
          ASSERT_TRUE(answer.is_object()) << answer;
          EXPECT_EQ(answer["complete"], false);
          EXPECT_EQ(answer["pagesLeft"], 1);
          if (page == Page::Killed || page == Page::CouldNotDrop || page == Page::WrongAnswer) {
            // The page is back: asked the same question again, it answers it now.
            skip = h.events().size();
            ASSERT_EQ(call("page_copies_ready"), nullptr);
            play(Page::AtOnce, "forget", skip);
          }
          if (mode != "wipe") {
            // Answered late, the request is as finished as the rest of it.
            EXPECT_TRUE(eventually([&] { return text("SELECT complete || '/' || pages_left FROM erasure_receipts") == "1/0"; }));
          }
        } else {
          ASSERT_TRUE(answer.is_object()) << answer;
          EXPECT_EQ(answer["complete"], true) << answer;
          EXPECT_EQ(answer.value("pagesLeft", 0), 0);
        }
        EXPECT_FALSE(page_names_her()) << "the page still keeps a copy or value naming her";
        EXPECT_EQ(text("SELECT count(*) FROM transcripts WHERE transcript LIKE '%Anna Berg%'"), "0");
        EXPECT_EQ(text("SELECT count(*) FROM meetings WHERE title LIKE '%Anna Berg%'"), "0");
      }
    }
  }
}

// The program ends (quit, or killed) while a removal's forget waits for the page's answer: the
// next start asks it again at the page's first ready, from what the data folder kept of it, which
// never names her, and the receipt says the request is not finished until then. Without the name
// the page drops every copy that is not the only one of a recording and every value that may hold
// a name, with the values of the meetings removed; its answer finishes the erasure's receipt.
TEST_F(PageCopiesHandshake, AForgetCutOffByTheProgramsEndIsAskedAgainAtTheNextStartWithoutTheName) {
  const fs::path asked = h.data_dir() / page_copies::kAskedFile;
  auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const std::string mode : {"deleteSessions", "wipe", "delete"}) {
    SCOPED_TRACE(mode);
    exec("DELETE FROM transcripts; DELETE FROM meetings; DELETE FROM erasure_receipts;");
    const std::string saved = save_meeting("Call with " + kName);
    ASSERT_FALSE(saved.starts_with("refused")) << saved;
    std::size_t skip = h.events().size();
    auto reply = std::async(std::launch::async, [&] {
      return mode == "delete" ? call("api_delete_meeting", {{"meetingId", saved}}, std::chrono::seconds(120)) : run(mode);
    });
    if (mode != "delete") play(Page::AtOnce, "save", skip);
    (void)question("forget", skip);
    // The program ends here: what the next start finds is the data folder as it is now.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    app_lib::test_support::CommandHarness later;
    fs::copy(h.data_dir(), later.data_dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(std::chrono::seconds(26));
    ASSERT_TRUE(reply.get().is_object());
    const fs::path kept = later.data_dir() / page_copies::kAskedFile;
    ASSERT_TRUE(fs::exists(kept));
    if (mode != "wipe") {
      EXPECT_NE(read(kept).find(saved), std::string::npos) << read(kept);
    }
    EXPECT_EQ(read(kept).find(kName), std::string::npos) << "the data folder keeps her name: " << read(kept);

    ASSERT_TRUE(later.open_database());
    // As the start does: a run the end of the program cut off is told, its receipt not finished.
    app_lib::privacy::notices::take_cut_off_runs(later.app(), *later.app().state().get<app_lib::state::AppState>()->pool());
    auto receipt_of = [](app_lib::test_support::CommandHarness& harness) {
      auto conn = harness.app().state().get<app_lib::state::AppState>()->pool()->acquire();
      if (!conn) return std::string("no connection");
      const auto row = (*conn)->fetch_one<std::string>("SELECT complete || '/' || pages_left AS v FROM erasure_receipts", {},
                                                       [](const brisel_core::database::Row& r) { return r.text("v"); });
      return row.value_or("none");
    };
    auto receipt = [&] { return receipt_of(later); };
    if (mode == "deleteSessions") {
      EXPECT_EQ(receipt(), "0/1") << "cut off before the page answered, the request is not finished";
    }
    auto again = [&](std::string_view name, json args) {
      auto r = later.call(name, std::move(args));
      return r ? *r : json{"err", r.error()};
    };
    ASSERT_EQ(again("page_copies_ready", json::object()), nullptr);
    const auto reasked = later.wait_for_event("page-copies-request");
    ASSERT_TRUE(reasked);
    ASSERT_EQ(reasked->payload["action"], "forget");
    const std::string request = reasked->payload["request"];
    // What the page keeps by then: its copy of the meeting (saved, with her name), a recording
    // kept unsaved for the recovery, her declined guess on a meeting the request did not touch.
    const json verdict = again("page_copies_report",
                               {{"request", request},
                                {"copies", json::array({json{{"id", "rec-her"}, {"folder", "/r/Call"}, {"text", "Call with " + kName}, {"saved", true}},
                                                        json{{"id", "rec-unsaved"}, {"folder", "/r/Take"}, {"text", "Take"}, {"saved", false}},
                                                        json{{"id", "rec-older-page"}, {"folder", ""}, {"text", "Notes"}}})},
                                {"values", json::array({json{{"key", "summaryLanguageFallback:" + saved}, {"value", "en"}},
                                                        json{{"key", "brisel.speaker-guess-declined.meeting-other"}, {"value", kName}, {"mayName", true}},
                                                        json{{"key", "theme"}, {"value", "dark"}}})}});
    ASSERT_TRUE(verdict.is_object()) << verdict;
    // After delete-everything too: a recording kept unsaved was made after it (it saved every copy first).
    EXPECT_EQ(verdict["copies"], json::array({"rec-her"})) << "the only copy of a recording stays, as does one not said to be saved";
    EXPECT_EQ(verdict["keys"], json::array({"summaryLanguageFallback:" + saved, "brisel.speaker-guess-declined.meeting-other"}));
    ASSERT_EQ(again("page_copies_done", {{"request", request}}), nullptr);
    EXPECT_FALSE(fs::exists(later.data_dir() / page_copies::kAskedFile)) << "answered, it is not asked at the start after";
    if (mode == "deleteSessions") {
      // Its follow-up (the log's scrub among it) never ended: the page's answer finishes nothing.
      EXPECT_EQ(receipt(), "0/0") << "a request cut off is said finished once the page has answered";
    }
    // The first program's page comes back too and answers its own question, for the next mode.
    skip = h.events().size();
    ASSERT_EQ(call("page_copies_ready"), nullptr);
    play(Page::AtOnce, "forget", skip);
    EXPECT_FALSE(fs::exists(asked));
    if (mode == "deleteSessions") {
      EXPECT_EQ(receipt_of(h), "1/0") << "a request whose run answered is finished once the page has answered, late";
    }
  }
}

// The program ends while a removal waits for its lock, runs or follows up, before the pages are
// asked to forget: the next start asks them anyway, as a forget of no meeting in particular; the
// removal that goes on asks its own and leaves nothing kept for a later start.
TEST_F(PageCopiesHandshake, AProgramEndedBeforeTheForgetIsAskedLeavesItAskedAtTheNextStart) {
  const fs::path asked = h.data_dir() / page_copies::kAskedFile;
  for (const std::string mode : {"deleteSessions", "wipe"}) {
    SCOPED_TRACE(mode);
    const std::string saved = save_meeting("Call with " + kName);
    ASSERT_FALSE(saved.starts_with("refused")) << saved;
    std::size_t skip = h.events().size();
    // Another removal holds the lock: this one has had its save answered and waits to run.
    auto other = brisel_core::settings::privacy::erasure::RUNNING.lock();
    auto reply = std::async(std::launch::async, [&] { return run(mode); });
    play(Page::AtOnce, "save", skip);
    // Not fatal: the run it holds must still be let go and answered.
    EXPECT_TRUE(eventually([&] { return fs::exists(asked); })) << "nothing in the data folder asks the pages if the program ends now";
    app_lib::test_support::CommandHarness later;
    fs::copy(h.data_dir(), later.data_dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    { [[maybe_unused]] auto over = std::move(other); }
    play(Page::AtOnce, "forget", skip);
    ASSERT_TRUE(reply.get().is_object());
    EXPECT_FALSE(fs::exists(asked)) << "answered, the removal keeps nothing for a later start";

    ASSERT_TRUE(later.open_database());
    ASSERT_TRUE(later.call("page_copies_ready", json::object()));
    const auto reasked = later.wait_for_event("page-copies-request");
    ASSERT_TRUE(reasked);
    ASSERT_EQ(reasked->payload["action"], "forget");
    const std::string request = reasked->payload["request"];
    const auto verdict = later.call("page_copies_report",
                                    {{"request", request},
                                     {"copies", json::array({json{{"id", "rec-her"}, {"folder", "/r/Call"}, {"text", "Call with " + kName}, {"saved", true}},
                                                             json{{"id", "rec-unsaved"}, {"folder", "/r/Take"}, {"text", "Take"}, {"saved", false}}})},
                                     {"values", json::array({json{{"key", "brisel.speaker-guess-declined." + saved}, {"value", kName}, {"mayName", true}},
                                                             json{{"key", "theme"}, {"value", "dark"}}})}});
    ASSERT_TRUE(verdict && verdict->is_object());
    EXPECT_EQ((*verdict)["copies"], json::array({"rec-her"})) << "the only copy of a recording stays: " << *verdict;
    EXPECT_EQ((*verdict)["keys"], json::array({"brisel.speaker-guess-declined." + saved})) << *verdict;
    ASSERT_TRUE(later.call("page_copies_done", {{"request", request}}));
    EXPECT_FALSE(fs::exists(later.data_dir() / page_copies::kAskedFile));
  }
}

// The single delete keeps its forget asked from before it removes anything: the program's end
// while it waits for its meeting's removal step, or at any later moment, leaves the pages asked
// about that meeting at the next start. A page that does not answer in time is counted in the
// answer, and asked again.
TEST_F(PageCopiesHandshake, TheSingleDeleteHoldsItsForgetFromBeforeItRemovesAndSaysWhenThePageDidNotAnswer) {
  const fs::path asked = h.data_dir() / page_copies::kAskedFile;
  const std::string saved = save_meeting("Call with " + kName);
  ASSERT_FALSE(saved.starts_with("refused")) << saved;
  values["brisel.summary-language." + saved] = "de";
  std::size_t skip = h.events().size();
  auto step = std::make_optional(brisel_core::settings::retention::REMOVAL.removal({saved}));
  auto reply = std::async(std::launch::async, [&] { return call("api_delete_meeting", {{"meetingId", saved}}, std::chrono::seconds(120)); });
  // Not fatal: the delete waiting for its step must still be let go and answered.
  EXPECT_TRUE(eventually([&] { return fs::exists(asked); })) << "nothing in the data folder asks the pages if the program ends now";
  app_lib::test_support::CommandHarness later;
  fs::copy(h.data_dir(), later.data_dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  step.reset();
  play(Page::Killed, "forget", skip);
  const json deleted = reply.get();
  ASSERT_TRUE(deleted.is_object()) << deleted;
  EXPECT_EQ(deleted["status"], "success");
  EXPECT_EQ(deleted["pagesLeft"], 1) << deleted;
  EXPECT_TRUE(fs::exists(asked)) << "not answered, the forget stays asked";

  // The start after an end while the delete waited: the pages are asked about that meeting.
  ASSERT_TRUE(later.open_database());
  ASSERT_TRUE(later.call("page_copies_ready", json::object()));
  const auto reasked = later.wait_for_event("page-copies-request");
  ASSERT_TRUE(reasked);
  ASSERT_EQ(reasked->payload["action"], "forget");
  const auto verdict = later.call("page_copies_report", {{"request", reasked->payload["request"]},
                                                          {"copies", json::array()},
                                                          {"values", json::array({json{{"key", "brisel.summary-language." + saved}, {"value", "de"}},
                                                                                  json{{"key", "theme"}, {"value", "dark"}}})}});
  ASSERT_TRUE(verdict && verdict->is_object());
  EXPECT_EQ((*verdict)["keys"], json::array({"brisel.summary-language." + saved})) << *verdict;

  // This run's page comes back and answers: nothing is kept for a later start.
  ASSERT_EQ(call("page_copies_ready"), nullptr);
  auto [again, after] = question("forget", skip);
  skip = after;
  answer("forget", again);
  EXPECT_FALSE(page_names_her());
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(fs::exists(asked));
}

// While a removal is under way (and until it has answered) no meeting is saved behind its look at
// the library: the page keeps its copy, and hears once the removals have answered that it may save
// it now.
TEST_F(PageCopiesHandshake, ASaveWhileARemovalIsUnderWayIsRefusedAndTheRemovalsEndIsSaid) {
  save_meeting("Call with " + kName);
  std::size_t skip = h.events().size();
  auto reply = std::async(std::launch::async, [&] { return run("deleteSessions"); });
  play(Page::AtOnce, "save", skip);
  auto [forget, next] = question("forget", skip);
  EXPECT_EQ(call("api_save_transcript", {{"meetingTitle", "Budget with Anna Berg"}, {"transcripts", json::array({json{{"id", "1"}, {"text", "Anna Berg"}, {"timestamp", "0"}}})}}),
            (json{"err", std::string(page_copies::kSaveAfterRemoval)}));
  EXPECT_FALSE(h.wait_for_event("removals-answered", std::chrono::milliseconds(0)));
  answer("forget", forget);
  ASSERT_TRUE(reply.get().is_object());
  EXPECT_TRUE(h.wait_for_event("removals-answered"));
  EXPECT_FALSE(save_meeting("Budget").starts_with("refused"));
}

}  // namespace
}  // namespace page_copies_handshake_test
