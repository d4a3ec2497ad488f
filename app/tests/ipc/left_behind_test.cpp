// What a case can leave behind for the cases after it. A value of the process (the transcription
// language, the program that opens paths, the foreground flag, the shipped templates folder) is
// enrolled, so the case that leaves one changed fails by name and the next starts as it did; what
// belongs to one application (its engines, models folders, import and re-transcription slots, its
// recording) dies with that application, so a case cannot leave it to the next at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "audio/diarization/job.h"
#include "audio/diarization/models.h"
#include "audio/import/import.h"
#include "audio/import/import_inbox.h"
#include "audio/recording/held_audio.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_extras.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/recording_stop.h"
#include "audio/recording/save_wait.h"
#include "audio/transcription/worker.h"
#include "audio/retranscription/retranscription.h"
#include "api/session_commands.h"
#include "database/state.h"
#include "core_support/own_cases.h"
#include "foreground/foreground.h"
#include "llm/templates/loader.h"
#include "parakeet_engine/commands.h"
#include "platform/open_path.h"
#include "preferences/language_preference.h"
#include "privacy/notices.h"
#include "recording_session/recording_session.h"
#include "recording_session/stop_hand_over.h"
#include "settings/kv.h"
#include "support/command_harness.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"
#include "tolmar_engine/engine.h"
#include "whisper_engine/commands.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Written to leave a process value changed; run only by the case below, in a child, each followed
// by the case that looks for the value as the program starts with it.
TEST(LeftBehind, DISABLED_LeavesTheLanguage) { set_language_preference_internal("da"); }
TEST(LeftBehind, DISABLED_LeavesTheOpener) { platform::open_path::set_opener_program("/bin/true"); }
TEST(LeftBehind, DISABLED_LeavesTheWindowBehind) { brisel_core::foreground::set_foreground(false); }
TEST(LeftBehind, DISABLED_LeavesTheShippedTemplates) { brisel_core::llm::templates::loader::set_bundled_templates_dir("/nowhere"); }
TEST(LeftBehind, DISABLED_StartsAsTheProgramDoes) {
  EXPECT_EQ(get_language_preference_internal(), "auto-translate");
  EXPECT_TRUE(brisel_core::foreground::is_foreground());
  EXPECT_EQ(brisel_core::llm::templates::loader::bundled_templates_dir(), std::nullopt);
}

TEST(LeftBehind, ACaseThatLeavesAProcessValueFailsByNameAndTheNextStartsClean) {
  const struct {
    const char* leaver;
    const char* said;
  } cases[] = {
      {"DISABLED_LeavesTheLanguage", "left the transcription language changed: \"auto-translate\" before it, \"da\" after it"},
      {"DISABLED_LeavesTheOpener", "left the program that opens paths changed: (the desktop's) before it, \"/bin/true\" after it"},
      {"DISABLED_LeavesTheWindowBehind", "left the application-foreground flag changed: in front before it, behind after it"},
      {"DISABLED_LeavesTheShippedTemplates", "left the shipped templates folder changed: (none) before it, \"/nowhere\" after it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaver);
    const std::string leaver = std::string("LeftBehind.") + c.leaver;
    const auto run = brisel_core::test_support::run_own_cases(leaver + ":LeftBehind.DISABLED_StartsAsTheProgramDoes");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(leaver + " " + c.said), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[  FAILED  ] " + leaver + " ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[       OK ] LeftBehind.DISABLED_StartsAsTheProgramDoes ("), std::string::npos) << run.output;
  }
}

// Everything one application filled or claimed, a second application in the same process (the
// next case's) finds empty and free, while the first still holds it.
TEST(LeftBehind, AnApplicationsEnginesFoldersAndSlotsAreItsOwn) {
  test_support::CommandHarness first;
  whisper_engine::commands::models_dir(first.app()).set(first.data_dir() / "models");
  parakeet_engine::commands::models_dir(first.app()).set(first.data_dir() / "models");
  ASSERT_EQ(first.call("whisper_init"), json(nullptr));
  ASSERT_EQ(first.call("parakeet_init"), json(nullptr));
  audio::import::import_slot(first.app()).in_progress = true;
  audio::retranscription::retranscription_slot(first.app()).in_progress = true;

  test_support::CommandHarness second;
  for (const char* name : {"whisper_is_model_loaded", "parakeet_is_model_loaded"}) {
    EXPECT_FALSE(second.call(name)) << name << ": the second application has no engine yet";
    EXPECT_EQ(first.call(name), json(false)) << name;
  }
  EXPECT_EQ(second.call("whisper_get_available_models"), std::unexpected(json("Models directory not initialized")));
  EXPECT_EQ(second.call("open_parakeet_models_folder"), std::unexpected(json("Parakeet models directory not initialized")));
  EXPECT_EQ(second.call("is_import_in_progress_command"), json(false));
  EXPECT_EQ(second.call("cancel_import_command"), std::unexpected(json("No import in progress")));
  EXPECT_EQ(second.call("is_retranscription_in_progress_command"), json(false));
  EXPECT_EQ(first.call("is_import_in_progress_command"), json(true));
  EXPECT_EQ(first.call("is_retranscription_in_progress_command"), json(true));
  audio::import::import_slot(first.app()).in_progress = false;
  audio::retranscription::retranscription_slot(first.app()).in_progress = false;
}

// A recording's state (whether it runs, its consent hold, its journal's calendar event, the save it
// waits for, its live worker's progress, its stop and the stop it holds for its pages) is its
// application's: a second application in the same process finds none of it, lets none of it go,
// and stops at once while the first's stop is under way.
TEST(LeftBehind, AnApplicationsRecordingIsItsOwn) {
  namespace rc = audio::recording_commands;
  test_support::CommandHarness first;
  rc::running_flags(first.app()).begin();
  ASSERT_TRUE(first.call("recording_arm_persistence_hold", {{"armed", true}}));
  audio::recording_extras::set_calendar_event(first.app(), json{{"id", "g-1"}});
  audio::save_wait::await_save(first.app(), std::string("/recordings/stopped"), std::make_shared<brisel_core::sync::ManualClock>());
  auto& live = audio::transcription::worker::live_progress(first.app());
  live.queued = 3;
  live.drain_started = true;
  std::unique_lock first_stop(rc::recording_area(first.app()).stop_lock);
  const auto held = recording_session::stop_hand_over::begin(first.app());
  recording_session::stop_hand_over::stopped(first.app(), held, json{{"folder_path", "/recordings/stopped"}}, json::array(), true);

  test_support::CommandHarness second;
  EXPECT_EQ(second.call("get_recording_state").value()["is_recording"], false);
  EXPECT_FALSE(audio::save_wait::recording_in_progress(second.app()));
  EXPECT_FALSE(rc::recording_area(second.app()).hold_armed.load());
  EXPECT_EQ(audio::recording_extras::take_calendar_event(second.app()), std::nullopt);
  EXPECT_FALSE(second.call("skip_transcription_drain")) << "the second has no backlog to skip";
  EXPECT_EQ(rc::stop_recording(second.app(), ""), (std::expected<void, std::string>{})) << "its stop is not the first's";
  EXPECT_EQ(second.call("recording_session_peek_pending_stop"), json(false));
  EXPECT_EQ(second.call("recording_session_held_stop"), json(nullptr));
  EXPECT_EQ(second.call("recording_session_let_go_stop", {{"stopId", std::to_string(held)}}), json(false));

  EXPECT_EQ(first.call("recording_session_held_stop").value()["info"], json({{"folder_path", "/recordings/stopped"}}));
  EXPECT_EQ(first.call("recording_session_let_go_stop", {{"stopId", std::to_string(held)}}), json(true));
  EXPECT_EQ(first.call("get_recording_state").value()["is_recording"], true);
  EXPECT_TRUE(audio::save_wait::recording_in_progress(first.app()));
  EXPECT_TRUE(rc::recording_area(first.app()).hold_armed.load());
  EXPECT_TRUE(first.call("skip_transcription_drain"));
  EXPECT_EQ(audio::recording_extras::take_calendar_event(first.app()), json({{"id", "g-1"}}));
  rc::running_flags(first.app()).end();
}

// What one application was handed or started (a file opened with it, the last stop's information,
// the level meter, the separation's flag and models, the Danish model's holder) a second
// application in the same process does not see, while the first still has it.
TEST(LeftBehind, WhatAnApplicationWasHandedOrStartedIsItsOwn) {
  test_support::CommandHarness first;
  import_inbox::set_pending(first.app(), "/inbox/one/talk.wav");
  recording_session::stopped_info::set(first.app(), json{{"folder_path", "/first"}});
  ASSERT_TRUE(first.call("start_audio_level_monitoring", {{"deviceNames", {"Desk Mic"}}}));
  audio::diarization::separation_runs(first.app())->in_progress = true;
  audio::diarization::models_ready(first.app()) = true;

  test_support::CommandHarness second;
  EXPECT_EQ(second.call("import_take_pending_file"), json(nullptr));
  EXPECT_EQ(second.call("recording_session_take_stopped_info"), json(nullptr));
  EXPECT_EQ(second.call("is_audio_level_monitoring"), json(false));
  EXPECT_FALSE(audio::diarization::separation_runs(second.app())->in_progress);
  EXPECT_FALSE(audio::diarization::models_ready(second.app()));
  EXPECT_NE(tolmar_engine::engine_of(first.app()), tolmar_engine::engine_of(second.app()));

  EXPECT_EQ(first.call("import_take_pending_file"), json("/inbox/one/talk.wav"));
  EXPECT_EQ(first.call("recording_session_take_stopped_info"), json({{"folder_path", "/first"}}));
  EXPECT_EQ(first.call("is_audio_level_monitoring"), json(true));
  ASSERT_TRUE(first.call("stop_audio_level_monitoring"));
  audio::diarization::separation_runs(first.app())->in_progress = false;
}

// What one application removes, searches or holds is its own: a removal under way in the first is
// neither marked in the second's database (whose next start would tell of a removal it never ran
// and lower receipts it never wrote) nor ended by it; a search of the second stops none of the
// first's; audio the first's disk would not take waits in the first's keeper alone, so the
// second's Quit asks nothing and its meetings wait for none of it.
TEST(LeftBehind, WhatAnApplicationRemovesSearchesOrHoldsIsItsOwn) {
  namespace kv = brisel_core::settings::kv;
  test_support::CommandHarness first;
  ASSERT_TRUE(first.open_database());
  auto first_pool = first.app().state().get<state::AppState>()->pool();
  const auto erasure = std::make_unique<privacy::notices::RunMark>(first.app(), first_pool, "erasure");
  const auto first_search = api::session_commands::begin_search(first.app());
  const fs::path folder = first.data_dir() / "Budget";
  fs::create_directories(folder);
  std::ofstream(folder / ".checkpoints") << "a file where the checkpoints folder would be";
  auto places = audio::recording_places::RecordingPlaces::open(folder);
  ASSERT_TRUE(places) << places.error();
  const auto kept = audio::held_audio::keeper_of(first.app())->keep(*places, {{.number = 1, .blocks = {std::vector<float>(48000, 0.1f)}}}, 48000);
  ASSERT_NEAR(kept.in_memory, 1.0, 1e-6);

  test_support::CommandHarness second;
  ASSERT_TRUE(second.open_database());
  auto second_pool = second.app().state().get<state::AppState>()->pool();
  // The second's library has two receipts of its own, complete: its erasure may write only after them.
  ASSERT_TRUE((*second_pool->acquire())->execute("INSERT INTO erasure_receipts (id, applied_at, mode, complete) VALUES "
                                                  "('r1', 't', 'replace', 1), ('r2', 't', 'replace', 1)"));
  {
    const privacy::notices::RunMark wipe(second.app(), second_pool, "wipe");
    EXPECT_EQ(kv::get_setting(*second_pool, "privacy.runs_in_progress"), R"(["wipe"])");
    const privacy::notices::RunMark its_erasure(second.app(), second_pool, "erasure");
    EXPECT_EQ(kv::get_setting(*second_pool, "privacy.runs_receipts_after"), "2") << "the first's erasure lowers none of the second's receipts";
  }
  EXPECT_EQ(kv::get_setting(*first_pool, "privacy.runs_in_progress"), R"(["erasure"])") << "the second's end ends none of the first's";
  (void)api::session_commands::begin_search(second.app());
  ASSERT_TRUE(second.call("api_search_moments", {{"query", "budget"}}));
  EXPECT_FALSE(first_search->is_cancelled());
  EXPECT_EQ(audio::held_audio::keeper_of(second.app())->seconds_waiting(), 0.0);
  EXPECT_NEAR(audio::held_audio::keeper_of(first.app())->seconds_waiting_for(folder), 1.0, 1e-6);

  (void)api::session_commands::begin_search(first.app());
  EXPECT_TRUE(first_search->is_cancelled()) << "the first's next search stops its own";
}

}  // namespace
}  // namespace app_lib
