// The dictation controller through its commands: the order of its events, what it pastes and
// records, and the presses and releases it ignores or carries over.

#include "dictation/commands.h"

#include <future>

#include "preferences/app_preferences.h"
#include "database/manager.h"
#include "dictation/hud.h"
#include "dictation_fixture.h"
#include "notifications/notification_fixture.h"
#include "support/fake_window_host.h"
#include "settings/privacy/erasure_run.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using app_lib::test_support::LogCapture;
using app_lib::test_support::speech;
using nlohmann::json;
namespace commands = app_lib::dictation::commands;

// Kept apart from the gtest fixture so that the table tests can build a fresh rig for each case.
// The seams capture `this`, so a rig must stay where it is while its app can still paste.
class ControllerRig : public app_lib::test_support::DictationRig {
 public:
  // Registers the seams with a paste that records its texts (and fails with `paste_error`).
  void install_all() {
    install();
    commands::ControllerSeams seams;
    seams.insert_text = [this](app_lib::shell::AppHandle&, const std::string& text) -> std::expected<void, app_lib::dictation::text_insert::PasteFailure> {
      std::lock_guard lock(paste_mutex);
      // Recorded before the error is returned, so `pasted` counts attempts: a failing paste of
      // "hi" still leaves one entry.
      pasted.push_back(text);
      if (paste_error) return std::unexpected(*paste_error);
      return {};
    };
    // A separate list from `pasted`: words sent straight to the clipboard never go through
    // `insert_text`, and the tests tell the two routes apart by which list grew.
    seams.put_on_clipboard = [this](app_lib::shell::AppHandle&, const std::string& text) -> std::expected<void, std::string> {
      std::lock_guard lock(paste_mutex);
      clipboard.push_back(text);
      return {};
    };
    ASSERT_TRUE(h.app().state().manage(std::make_shared<commands::ControllerSeams>(std::move(seams))));
  }
  // Loads, changes one field and saves, so the other preferences keep their values.
  void set_always_show_hud(bool on) {
    auto prefs = app_lib::app_preferences::load_app_preferences(h.app());
    prefs.always_show_hud = on;
    ASSERT_TRUE(app_lib::app_preferences::save_app_preferences(h.app(), prefs));
  }
  // The dictation events other than levels, as "name payload".
  std::vector<std::string> story() const {
    std::vector<std::string> out;
    for (const auto& e : h.events()) {
      // The payload is dumped as JSON, so strings keep their quotes: `dictation-partial-text
      // "hi"`. The prefix also lets `dictation-hud-state` and `dictation-failure` through; the
      // tests that compare a whole story create no status window and expect neither.
      if (e.name.starts_with("dictation-") && e.name != "dictation-audio-level") out.push_back(e.name + " " + e.payload.dump());
    }
    return out;
  }
  // Copies under the lock, because a paste can come from another thread, as when the time limit
  // ends a session.
  std::vector<std::string> pasted_texts() {
    std::lock_guard lock(paste_mutex);
    return pasted;
  }
  // Dereferences the command's answer, so the tests ask for rows only after they have opened a
  // database.
  json rows() { return *h.call("list_dictations"); }

  std::mutex paste_mutex;
  std::vector<std::string> pasted;
  std::vector<std::string> clipboard;
  // Read at each paste rather than when the seams are registered, so it may be set before or after
  // `install_all`.
  std::optional<app_lib::dictation::text_insert::PasteFailure> paste_error;
};

// gtest builds a new object for each TEST_F, so events and pastes don't leak between tests; loops
// inside one test do share them.
class Controller : public ::testing::Test, public ControllerRig {};

TEST_F(Controller, ADictationIsPastedAndRecordedWithoutItsFinalTranscription) {
  ASSERT_TRUE(h.open_database());
  at_flush.push_back(speech(1600, 0));
  engine->texts = {"hello world"};
  // The final transcription takes 2 s; the listening time leaves it out.
  engine->on_call = [this] { clock->advance(2000ms); };
  install_all();
  // A null answer means only that the command ran. A start that fails answers null as well, so the
  // tests judge the outcome by events and by `is_dictation_active`.
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  EXPECT_TRUE(commands::is_dictation_active(h.app()));
  EXPECT_EQ(h.call("start_dictation_from_hud"), json(nullptr)) << "a press while listening is ignored";
  // Five feeds make up the 500 ms expected in the history row, 100 ms each. If the 2000 ms spent
  // in the engine were counted, the row would say 2500.
  for (int i = 0; i < 5; ++i) feed();
  ASSERT_EQ(h.call("stop_dictation_from_hud"), json(nullptr));
  EXPECT_FALSE(commands::is_dictation_active(h.app()));

  // The whole list is compared, so the single `true` also proves that the second press started
  // nothing. Listening ends before transcribing begins, and the text arrives before transcribing
  // ends.
  EXPECT_EQ(story(), (std::vector<std::string>{
                         R"(dictation-listening-changed true)",
                         R"(dictation-listening-changed false)",
                         R"(dictation-transcribing-changed true)",
                         R"(dictation-partial-text "hello world")",
                         R"(dictation-transcribing-changed false)",
                     }));
  EXPECT_EQ(pasted_texts(), std::vector<std::string>{"hello world"}) << "the paste is done when the command answers";
  const json listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["text"], "hello world");
  EXPECT_EQ(listed[0]["duration_ms"], 500);
  EXPECT_TRUE(listed[0]["id"].get<std::string>().starts_with("dictation-"));
  EXPECT_EQ(listed[0]["id"].get<std::string>().size(), std::string("dictation-").size() + 36);
}

// Each case lacks a paste, a successful paste or a history row. Blank text is dropped without an
// error, while a failed paste still keeps its row.
TEST_F(Controller, OutcomesWithoutAPaste) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // what the tail recognises
    std::optional<app_lib::dictation::text_insert::PasteFailure> paste_error;
    bool database;
    std::vector<std::string> middle;  // the events between transcribing true and false
    // Calls to the paste seam, failed ones included. `rows` below is compared only when the case
    // opens a database.
    std::size_t pastes;
    std::size_t rows;
  };
  const Case cases[] = {
      {"blank text", {"  "}, std::nullopt, true, {}, 0, 0},
      {"failed paste: the words are kept", {"hi"}, app_lib::dictation::text_insert::PasteFailure{"Failed to access clipboard: no display", {}, false}, true,
       {R"(dictation-partial-text "hi")", R"(dictation-error "Failed to access clipboard: no display")"}, 1, 1},
      {"no database", {"hi"}, std::nullopt, false, {R"(dictation-partial-text "hi")"}, 1, 0},
      {"failed transcription", {}, std::nullopt, true, {R"(dictation-error "engine failed")"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case: the seams are registered once per app, and events, pastes and rows
    // would otherwise add up from case to case.
    ControllerRig f;
    if (c.database) {
      ASSERT_TRUE(f.h.open_database());
    }
    f.at_flush.push_back(speech(1600, 0));
    f.engine->texts = c.texts;
    // No texts stands for a failing engine: its first call, number 0, returns the error.
    if (c.texts.empty()) f.engine->failing_call = 0;
    f.paste_error = c.paste_error;
    f.install_all();
    ASSERT_EQ(f.h.call("start_dictation_from_hud"), json(nullptr));
    f.feed();
    ASSERT_EQ(f.h.call("stop_dictation_from_hud"), json(nullptr));
    // All cases share this frame and differ only in the middle. The failed paste has two middle
    // events, so its story is 3 + 2 + 1 = 6 long.
    std::vector<std::string> want{"dictation-listening-changed true", "dictation-listening-changed false", "dictation-transcribing-changed true"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.push_back("dictation-transcribing-changed false");
    EXPECT_EQ(f.story(), want);
    EXPECT_EQ(f.pasted_texts().size(), c.pastes);
    if (c.database) {
      EXPECT_EQ(f.rows().size(), c.rows);
    }
  }
}

// Every dictation that does not end with its words in the focused field says so where the user
// looks: the status window, and a notification while the main window is hidden; the words of one
// that reached no field are on the clipboard where that could be done, and in the history. The
// window rests again after a while.
TEST_F(Controller, EveryFailureIsToldAndNoWordIsLost) {
  using app_lib::dictation::PasteChoice;
  using app_lib::dictation::text_insert::PasteFailure;
  // The defaults let a case stop at its title: "no microphone" names no counts and so expects no
  // paste, no clipboard text and no row.
  struct Case {
    const char* name;
    bool no_microphone = false;
    bool transcription_fails = false;
    std::optional<PasteFailure> paste_error;
    bool ended_by_a_shortcut = false;
    std::string title;
    std::size_t pastes = 0;
    // Counts only the `put_on_clipboard` seam. When the paste's keys fail this stays 0 although
    // the title says the words are on the clipboard: there the paste itself reports, by the `true`
    // that ends its `PasteFailure`, that it left them there.
    std::size_t on_clipboard = 0;
    std::size_t rows = 0;
  };
  const Case cases[] = {
      {"no microphone", true, false, std::nullopt, false, "Dictation didn't start"},
      {"the transcription fails", false, true, std::nullopt, false, "Your dictation couldn't be turned into text"},
      {"the paste's keys fail", false, false, PasteFailure{"Failed to initialize input simulator: no XTest", PasteFailure::Step::Keys, true}, false,
       "Your dictation is on the clipboard", 1, 0, 1},
      {"no window takes the keys", false, false,
       PasteFailure{"No window can take the paste: no window has the keyboard focus", PasteFailure::Step::Focus, true}, false,
       "Your dictation is on the clipboard", 1, 0, 1},
      {"the clipboard cannot be reached", false, false, PasteFailure{"Failed to access clipboard: no display", PasteFailure::Step::Clipboard, false},
       false, "Your dictation wasn't pasted", 1, 0, 1},
      {"hands-free ended by a shortcut", false, false, std::nullopt, true, "Your dictation is on the clipboard", 0, 1, 1},
  };
  // Six cases, each with the main window shown and hidden, make twelve rigs. Only the notification
  // count and the notification's title depend on this flag.
  for (const bool main_hidden : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (main_hidden ? ", the main window hidden" : ", the main window shown"));
      ControllerRig f;
      app_lib::test_support::FakeWindowHost windows;
      windows.set_hidden("main", main_hidden);
      f.h.app().set_window_host(&windows);
      app_lib::dictation::hud::create_hud_window(f.h.app());
      auto plugin = std::make_shared<app_lib::notifications::test::CountingPlugin>();
      ASSERT_TRUE(f.h.app().state().manage<app_lib::shell::NotificationPlugin>(plugin));
      ASSERT_TRUE(f.h.open_database());
      // With the window not always shown, coming to rest means a hide call, which the end of the
      // loop can wait for.
      f.set_always_show_hud(false);
      f.at_flush.push_back(speech(1600, 0));
      f.engine->texts = {"the budget is fine"};
      if (c.transcription_fails) f.engine->failing_call = 0;
      // Without a default input the start itself fails, so the feeding and stopping below are
      // skipped: there is no session to end.
      if (c.no_microphone) f.host->default_input.reset();
      f.paste_error = c.paste_error;
      f.install_all();
      ASSERT_EQ(f.h.call("start_dictation_from_hud"), json(nullptr));
      if (!c.no_microphone) {
        f.feed();
        if (c.ended_by_a_shortcut) {
          // The release carries the choice of where the words go. With the clipboard chosen the
          // paste seam is never called, so the case expects 0 pastes, 1 clipboard text and 1 row.
          commands::on_hotkey_released(f.h.app(), PasteChoice::made(PasteChoice::Where::Clipboard));
        } else {
          ASSERT_EQ(f.h.call("stop_dictation_from_hud"), json(nullptr));
        }
      }
      std::vector<json> told, states;
      for (const auto& e : f.h.events()) {
        if (e.name == "dictation-failure") told.push_back(e.payload);
        if (e.name == "dictation-hud-state") states.push_back(e.payload);
      }
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0]["title"], c.title);
      EXPECT_FALSE(told[0]["body"].get<std::string>().empty());
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back(), "error") << "the window still says what went wrong";
      EXPECT_EQ(windows.calls().back(), "show dictation-hud");
      // An ASSERT, because `shown()[0]` below would read past the end of an empty list.
      ASSERT_EQ(plugin->count(), main_hidden ? 1u : 0u);
      if (main_hidden) {
        EXPECT_EQ(plugin->shown()[0].title, c.title);
      }
      EXPECT_EQ(f.pasted_texts().size(), c.pastes);
      EXPECT_EQ(f.clipboard.size(), c.on_clipboard);
      EXPECT_EQ(f.rows().size(), c.rows);

      // The timer must be set before the clock moves. One set after the advance would count from
      // the new time and never fire, as nothing moves the clock again.
      ASSERT_TRUE(f.clock->await_timers(1));
      f.clock->advance(8s);
      EXPECT_TRUE(app_lib::test_support::eventually([&] { return windows.calls().back() == "hide dictation-hud"; })) << "at rest again";
      // `windows` is declared after the rig and so is destroyed before it. The runtime is stopped
      // and the host detached first, so the app isn't left with a pointer to a dead host.
      f.h.runtime().shutdown();
      f.h.app().set_window_host(nullptr);
    }
  }
}

TEST_F(Controller, AFailedStartSendsOnlyTheErrorAndTheNextPressStarts) {
  install_all();
  host->default_input.reset();
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  ASSERT_EQ(h.call("stop_dictation_from_hud"), json(nullptr)) << "a release with no session does nothing";
  // There is no `dictation-listening-changed` here: a start that fails never announces listening,
  // so it has nothing to take back.
  EXPECT_EQ(story(), std::vector<std::string>{R"(dictation-error "No default input device found")"});
  host->default_input = "mic";
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  EXPECT_TRUE(commands::is_dictation_active(h.app()));
  ASSERT_EQ(h.call("stop_dictation_from_hud"), json(nullptr));
}

TEST_F(Controller, AReleaseDuringTheStartStopsTheSessionOnceItListens) {
  install_all();
  host->hold();
  // The start blocks inside the held host until `open()`, so it needs a thread of its own while
  // this one sends the release.
  auto press = std::async(std::launch::async, [&] { return h.call("start_dictation_from_hud"); });
  // Waits until the start has reached the host. A release sent earlier could come before any
  // session and be ignored, which is a different case.
  ASSERT_TRUE(host->await_waiting());
  EXPECT_FALSE(commands::is_dictation_active(h.app())) << "not while starting";
  EXPECT_EQ(h.call("start_dictation_from_hud"), json(nullptr)) << "a press while starting is ignored";
  // Answers at once, while the start is still blocked: the release is remembered and acted on when
  // the microphone has opened.
  EXPECT_EQ(h.call("stop_dictation_from_hud"), json(nullptr));
  host->open();
  EXPECT_EQ(press.get(), json(nullptr));
  EXPECT_FALSE(commands::is_dictation_active(h.app()));
  // The release carried over runs the ordinary stop, so all four events appear. No partial text
  // comes between them, as no speech was supplied.
  EXPECT_EQ(story(), (std::vector<std::string>{"dictation-listening-changed true", "dictation-listening-changed false",
                                               "dictation-transcribing-changed true", "dictation-transcribing-changed false"}));
  const auto streams = host->open_streams();
  EXPECT_EQ(streams.size(), 0u) << "the microphone is closed";
}

// The chord turned out to be part of another shortcut: what was heard is dropped, whether the
// session listened already or was still starting.
TEST_F(Controller, ACancelledDictationClosesTheMicrophoneAndPastesNothing) {
  ASSERT_TRUE(h.open_database());
  // Speech and a text are ready on purpose: if the cancel took the ordinary stop's path, there
  // would be words to paste and record.
  at_flush.push_back(speech(1600, 0));
  engine->texts = {"open a terminal"};
  install_all();
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  feed();
  commands::on_hotkey_cancelled(h.app());
  EXPECT_FALSE(commands::is_dictation_active(h.app()));
  EXPECT_EQ(host->open_streams().size(), 0u) << "the microphone is closed";
  ASSERT_EQ(h.call("stop_dictation_from_hud"), json(nullptr)) << "the key-up that follows finds nothing to stop";

  // Second half: the cancel arrives while the start is still waiting for the host.
  host->hold();
  auto press = std::async(std::launch::async, [&] { return h.call("start_dictation_from_hud"); });
  ASSERT_TRUE(host->await_waiting());
  commands::on_hotkey_cancelled(h.app());
  host->open();
  EXPECT_EQ(press.get(), json(nullptr));
  EXPECT_FALSE(commands::is_dictation_active(h.app()));
  EXPECT_EQ(host->open_streams().size(), 0u);

  // The one pair belongs to the first half. A start cancelled before it listens sends no event at
  // all, unlike a release carried over, which still shows listening and transcribing.
  EXPECT_EQ(story(), (std::vector<std::string>{"dictation-listening-changed true", "dictation-listening-changed false"}));
  EXPECT_TRUE(pasted_texts().empty());
  EXPECT_EQ(rows().size(), 0u);
  // The next dictation is an ordinary one.
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  EXPECT_TRUE(commands::is_dictation_active(h.app()));
  ASSERT_EQ(h.call("stop_dictation_from_hud"), json(nullptr));
}

TEST_F(Controller, TheStatusWindowEndsIdleOrHidden) {
  app_lib::test_support::FakeWindowHost windows;
  h.app().set_window_host(&windows);
  app_lib::dictation::hud::create_hud_window(h.app());
  install_all();
  for (bool always : {true, false}) {
    SCOPED_TRACE(always ? "always shown" : "hidden when idle");
    set_always_show_hud(always);
    windows.clear();
    // Events pile up over both rounds, so the second must skip those of the first.
    const auto before = h.events().size();
    ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
    ASSERT_EQ(h.call("stop_dictation_from_hud"), json(nullptr));
    std::vector<json> states;
    // One copy, so that `begin` and `end` belong to the same container.
    const auto events = h.events();
    for (auto e = events.begin() + before; e != events.end(); ++e) {
      if (e->name == "dictation-hud-state") states.push_back(e->payload);
    }
    EXPECT_EQ(states, (std::vector<json>{"listening", "transcribing", "idle"}));
    // At idle the window is shown again when it is always shown, and hidden otherwise; the first
    // call is the start's in both rounds.
    EXPECT_EQ(windows.calls(), (std::vector<std::string>{"show dictation-hud", always ? "show dictation-hud" : "hide dictation-hud"}));
  }
  h.runtime().shutdown();
  h.app().set_window_host(nullptr);
}

// A dictation begun while the last one is still transcribed keeps the status window listening,
// hands-free too: the last one's end does not put it to rest.
TEST_F(Controller, ADictationBegunWhileTheLastIsTranscribedKeepsTheWindow) {
  app_lib::test_support::FakeWindowHost windows;
  h.app().set_window_host(&windows);
  app_lib::dictation::hud::create_hud_window(h.app());
  at_flush.push_back(speech(1600, 0));
  // The engine's first call blocks until `release()`, which keeps the first dictation transcribing
  // while the second begins.
  engine->hold_call = 0;
  install_all();
  set_always_show_hud(false);
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  for (int i = 0; i < 5; ++i) feed();
  // The stop answers only when its transcription is over, so it must wait on another thread.
  auto stop = std::async(std::launch::async, [&] { return h.call("stop_dictation_from_hud"); });
  ASSERT_TRUE(engine->await_holding());
  app_lib::dictation::hud::show_listening_handsfree(h.app());
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  // Forgets the calls made so far; whatever is listed later comes from the end of the first
  // dictation.
  windows.clear();
  engine->release();
  EXPECT_EQ(stop.get(), json(nullptr));
  std::vector<json> states;
  for (const auto& e : h.events()) {
    if (e.name == "dictation-hud-state") states.push_back(e.payload);
  }
  EXPECT_EQ(states.back(), "listening-handsfree");
  EXPECT_EQ(windows.calls(), std::vector<std::string>{}) << "the window stays shown";
  EXPECT_TRUE(commands::is_dictation_active(h.app()));
  // Ends the second session without another transcription before the runtime is shut down.
  commands::on_hotkey_cancelled(h.app());
  h.runtime().shutdown();
  h.app().set_window_host(nullptr);
}

TEST_F(Controller, ReachingTheLimitHandsFreeStopsPastesAndRecords) {
  ASSERT_TRUE(h.open_database());
  max_duration = 10s;
  plan.push_back({kChunk, speech(1600, 0)});
  engine->texts = {"still talking"};
  install_all();
  ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
  feed();
  // The limit must already be waiting on the clock, or the advance would pass it by.
  ASSERT_TRUE(clock->await_waiters(1));
  // Moves only what is left: one feed has used 100 ms, so this adds 9.9 s and the recorded
  // duration is exactly 10000 ms.
  clock->advance(10s - elapsed());
  // No command answers here, so the test waits for the second of the two transcribing events,
  // `false`, which follows the paste.
  ASSERT_TRUE(wait_count("dictation-transcribing-changed", 2));
  EXPECT_FALSE(commands::is_dictation_active(h.app()));
  EXPECT_EQ(pasted_texts(), std::vector<std::string>{"still talking"});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["duration_ms"], 10000);
  for (const auto& s : host->open_streams()) EXPECT_FALSE(s.playing);
}

// A dictation that ends while an erasure or delete-everything runs keeps its history row until
// the run has answered (it has scrubbed the history, and would not see the row); the dictation
// itself ends as ever. A run that outlasts the wait leaves the row unkept, and says so.
TEST_F(Controller, TheHistoryRowWaitsForARunToAnswer) {
  ASSERT_TRUE(h.open_database());
  install_all();
  // The process-wide lock that a real run takes, not one belonging to this rig; it must be free
  // again when the test ends.
  auto& running = brisel_core::settings::privacy::erasure::RUNNING;
  LogCapture log;
  engine->texts = {"kept"};
  for (const bool outlasts : {false, true}) {
    SCOPED_TRACE(outlasts ? "the run outlasts the wait" : "the run answers");
    const std::size_t pastes = pasted_texts().size();
    at_flush.push_back(speech(1600, 0));
    // Held in an optional so that the guard can be dropped in the middle of the round, apart from
    // the answering object made from it.
    std::optional<brisel_core::settings::privacy::erasure::RunLock::Guard> run(running.lock());
    ASSERT_EQ(h.call("start_dictation_from_hud"), json(nullptr));
    feed();
    ASSERT_EQ(h.call("stop_dictation_from_hud"), json(nullptr));
    EXPECT_EQ(pasted_texts().size(), pastes + 1) << "pasted at once";
    // The count runs over the whole test at two events per dictation: 2 after the first round, 4
    // after the second.
    ASSERT_TRUE(wait_count("dictation-transcribing-changed", outlasts ? 4 : 2)) << "the dictation ends as ever";
    ASSERT_TRUE(clock->await_waiters(1)) << "the row waits";
    if (outlasts) {
      clock->advance(std::chrono::minutes(15));
      ASSERT_TRUE(app_lib::test_support::eventually(
          [&] { return log.count("Dictation: the history entry was not kept: an erasure or deletion was still running") == 1; }));
    }
    // The run lets the lock go before it answers: still nothing.
    auto answering = std::move(*run).answering();
    run.reset();
    // The lock is free but the run hasn't answered, so the first round still has no row. The 1 in
    // the second round is the row kept by the first.
    EXPECT_EQ(rows().size(), outlasts ? 1u : 0u);
    { [[maybe_unused]] auto over = std::move(answering); }
    if (!outlasts) {
      // The row is written on another thread once the answering object is gone, hence the polling.
      ASSERT_TRUE(app_lib::test_support::eventually([&] { return rows().size() == 1; }));
    }
  }
  EXPECT_EQ(rows()[0]["text"], "kept");
  // Still one row: the entry given up in the second round isn't added later, when that run ends.
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace
