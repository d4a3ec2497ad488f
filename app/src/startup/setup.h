// The set-up hook: brings every area of the application up, in one fixed order, once the event
// loop is ready. The order is part of the contract: areas started later rely on what earlier
// steps set up (the models folders before the engines, the database before its recovery).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "preferences/app_preferences.h"
#include "database/pool.h"
#include "shell/app_handle.h"

namespace app_lib::setup {

using Hook = std::function<void(shell::AppHandle&)>;
using FallibleHook = std::function<std::expected<void, std::string>(shell::AppHandle&)>;
using PoolHook = std::function<void(shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>)>;

// What the hook calls on the main thread, in the order it calls them. A step of the kind "task"
// is a starter: it starts its work on the run time and returns at once. Each defaults to the
// area's own function; a test replaces them to watch the order.
struct StartupSteps {
  // Whether this copy holds the data folder's lock. One started without it ("Start anyway") may
  // share the data folder with another copy that is recording or writing: the steps marked
  // "sole" below, which remove or rewrite what another copy may be using, are skipped then, and
  // the user is told so (tell_without_lock).
  std::function<bool()> holds_lock;
  Hook tell_without_lock;                  // main, when the lock is not held
  Hook sweep_inbox;                        // main, sole
  Hook sweep_store_leftovers;              // main, sole: the settings stores' cut-off saves
  std::function<void(std::string)> set_client_version;  // main
  std::function<void()> install_cloud_hooks;            // main
  Hook start_cloud_resume;                 // task: one resume pass after 4 s
  Hook start_daily_sweep;                  // task
  FallibleHook install_app_menu;           // main
  FallibleHook create_tray;                // main
  Hook start_deferred_notifications;       // task
  Hook set_whisper_models_dir;             // main; stops start-up without a data folder
  Hook sweep_transient_files;              // main, sole
  Hook start_whisper_engine;               // task
  Hook set_parakeet_models_dir;            // main; stops start-up without a data folder
  Hook start_parakeet_engine;              // task
  Hook start_model_manager;                // task
  Hook start_diarization_prefetch;         // task
  FallibleHook open_database;              // blocks
  PoolHook start_webhook_resume;           // task, with a database only
  // Removals an earlier run's end cut off become notices (sole: another copy's may be running).
  PoolHook take_cut_off_runs;              // main, with a database only, sole
  std::function<std::vector<std::string>(brisel_core::database::Pool&)> reconcile_outcomes;  // blocks, sole
  std::function<void(shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>, std::vector<std::string>)>
      start_recovery;                      // task, with a database only, sole: the separations' and write-ups' recovery
  Hook start_integrity_check;              // task, with a database only: the idle-time check of the file
  Hook start_local_api;                    // task, always
  Hook set_templates_dir;                  // main
  Hook init_dictation;                     // main
  std::function<app_preferences::AppPreferences(shell::AppHandle&)> load_app_preferences;  // main
  Hook show_idle_hud;                      // when always_show_hud
  std::function<void(shell::AppHandle&, bool)> apply_show_in_dock;  // main
  std::function<std::string(shell::AppHandle&)> load_theme_preference;
  std::function<void(shell::AppHandle&, const std::string&)> apply_window_theme;
  Hook start_meeting_detector;             // task, when auto_detect_meetings
  Hook start_reminder_poller;              // main
  Hook listen_for_notifications;           // main

  // The areas' own functions, but for the application menu's, which the desktop's library holds
  // and the program's start puts in.
  static StartupSteps defaults();
};

// Runs the hook on the main thread. When it cannot go on (no data folder, a database that does not
// open) it logs why, writes it to standard error and ends the application with a failure code;
// nothing after that step runs.
void run(shell::AppHandle& app, const StartupSteps& steps = StartupSteps::defaults());

// True once start-up was stopped: the exit that follows is no normal exit, and nothing more is
// logged after the reason.
bool start_up_stopped();

// Puts `<data folder>/models` into an engine's models slot, creating the folder when nothing
// exists at that path. Returns false when the folder could not be created (the slot is untouched).
bool set_models_dir(const std::filesystem::path& app_data_dir, shell::FolderSlot& slot, const char* log_target,
                    const char* message_prefix);

// Notes the meetings whose outcome attempt a previous run left pending within the last day, then
// marks every pending attempt failed; returns the noted meetings (empty on failure).
std::vector<std::string> reconcile_interrupted_outcomes(brisel_core::database::Pool& pool);

// Tells the user, once, that this copy started without the data folder's lock and what its start
// left undone for that (app_notices).
void tell_without_lock(shell::AppHandle& app);

// Hands `<resources>/templates` to the outcome templates.
void set_templates_dir(shell::AppHandle& app);

}  // namespace app_lib::setup
