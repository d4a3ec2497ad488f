#include "startup/setup.h"
#include "startup/stop_scope.h"
#include "sync/process_state.h"

#include <atomic>
#include <cstdio>

#include "audio/diarization/models.h"
#include "audio/diarization/recovery.h"
#include "audio/diarization/transient_sink.h"
#include "audio/recording/recording_places.h"
#include "cloud/seams.h"
#include "database/repositories/summary.h"
#include "database/integrity_watch.h"
#include "database/setup.h"
#include "database/startup_problem.h"
#include "dictation/dictation.h"
#include "dictation/hud.h"
#include "audio/import/import_inbox.h"
#include "preferences/language_preference.h"
#include "llm/templates/loader.h"
#include "local_api/commands.h"
#include "log/log.h"
#include "notifications/notification_system.h"
#include "calendar_reminder/poller.h"
#include "meeting_detector/detector.h"
#include "notifications/events.h"
#include "preferences/onboarding.h"
#include "parakeet_engine/commands.h"
#include "record_flow/cloud_process.h"
#include "record_flow/transcribe_rest.h"
#include "sync/clock.h"
#include "retention/daily_sweep.h"
#include "retention/retention.h"
#include "shell/desktop.h"
#include "database/state.h"
#include "platform/instance_lock.h"
#include "privacy/notices.h"
#include "settings/meeting_removals.h"
#include "settings/privacy/erasure_folders.h"
#include "shell/app_notices.h"
#include "shell/store.h"
#include "summary/summary_engine/commands.h"
#include "tray/desktop.h"
#include "webhooks/commands.h"
#include "whisper_engine/commands.h"

namespace app_lib::setup {
namespace fs = std::filesystem;
namespace {

constexpr auto kTarget = "app_lib";
constexpr auto kClientVersion = "0.4.3";
constexpr std::chrono::seconds kCloudResumeDelay{4};
constexpr std::chrono::seconds kInterruptedWindow{86'400};

std::atomic<bool> STOPPED{false};
// A start-up stop ends the process; a case that stops a start-up holds a StopScope, and is told
// when it leaves the flag set.
const bool kStoppedEnrolled = brisel_core::process_state::enrol({
    .name = "the stop of start-up",
    .read = [] { return std::string(STOPPED.load() ? "stopped" : "not stopped"); },
    .save = [] { return [was = STOPPED.load()] { STOPPED = was; }; },
});

// An orderly stop: the reason goes to the log and to standard error, then the loop ends. The
// flag keeps the exit that follows from logging after the reason.
void stop_start_up(shell::AppHandle& app, const std::string& message) {
  STOPPED = true;
  // The reason is the log's last word: work still running in the background stays quiet.
  brisel_core::log::write_last(brisel_core::log::Level::Error, kTarget, message);
  // A database that cannot be opened is the user's to see, with where its files are; the
  // process ends once they have read it.
  auto notice = database::startup_problem::take(app);
  if (notice) std::fprintf(stderr, "%s\n", shell::problem_text(*notice).c_str());
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (notice && app.has_desktop() && app.on_main_thread()) (void)app.desktop()->show_problem_window(*notice);
  app.exit(1);
}

// A starter for work that may wait: it runs on the blocking pool through the application's link,
// and the hook does not wait.
Hook task(std::function<void(shell::AppHandle&)> work) {
  return [work = std::move(work)](shell::AppHandle& app) { app.link().spawn_blocking([work](shell::AppHandle& a) { work(a); }); };
}

// The deferred notifications step: notifications start only once onboarding is done.
void start_notifications_when_onboarded(shell::AppHandle& app) {
  if (onboarding::load_onboarding_status(app).completed) {
    start_notification_system_inner(app);
  } else {
    brisel_core::log::info(kTarget, "Onboarding not complete; notification setup deferred");
  }
}

// The Whisper and Parakeet models folder steps: both engines get the same `models` folder, each in
// its own slot.
Hook models_dir_setter(shell::FolderSlot& (*slot)(shell::AppHandle&), const char* log_target, const char* message_prefix) {
  return [slot, log_target, message_prefix](shell::AppHandle& app) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) return stop_start_up(app, "Failed to get app data dir: " + data_dir.error());
    set_models_dir(*data_dir, slot(app), log_target, message_prefix);
  };
}

}  // namespace

bool start_up_stopped() { return STOPPED; }

StopScope::StopScope() : before_(STOPPED.exchange(false)) {}

StopScope::~StopScope() { STOPPED = before_; }

bool set_models_dir(const fs::path& app_data_dir, shell::FolderSlot& slot, const char* log_target, const char* message_prefix) {
  const fs::path models = app_data_dir / "models";
  std::error_code ec;
  // Anything at that path counts as present, a plain file too.
  if (!fs::exists(fs::symlink_status(models, ec))) {
    fs::create_directories(models, ec);
    if (ec) {
      brisel_core::log::error(log_target, "Failed to create models directory: {}", ec.message());
      return false;
    }
  }
  brisel_core::log::info(log_target, "{}{}", message_prefix, models.string());
  slot.set(models);
  return true;
}

std::vector<std::string> reconcile_interrupted_outcomes(brisel_core::database::Pool& pool) {
  using brisel_core::database::repositories::summary::SummaryProcessesRepository;
  std::vector<std::string> interrupted;
  // The list is taken before the marking: only the last day's attempts are written again.
  if (auto recent = SummaryProcessesRepository::interrupted_recent_meeting_ids(pool, kInterruptedWindow)) {
    interrupted = std::move(*recent);
  } else {
    brisel_core::log::error(kTarget, "Failed to list interrupted summary attempts: {}", recent.error().display());
  }
  if (auto marked = SummaryProcessesRepository::fail_interrupted_attempts(pool)) {
    if (*marked > 0) brisel_core::log::info(kTarget, "Marked {} interrupted summary attempt(s) as failed on startup", *marked);
  } else {
    brisel_core::log::error(kTarget, "Failed to reconcile interrupted summary attempts: {}", marked.error().display());
  }
  return interrupted;
}

void set_templates_dir(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Initializing bundled templates directory...");
  auto resources = app.resource_dir();
  if (!resources) {
    brisel_core::log::warn(kTarget, "Failed to resolve resource directory for templates");
    return;
  }
  const fs::path templates = *resources / "templates";
  brisel_core::log::info(kTarget, "Setting bundled templates directory to: \"{}\"", templates.string());
  brisel_core::llm::templates::loader::set_bundled_templates_dir(templates);
}

void tell_without_lock(shell::AppHandle&) {
  brisel_core::log::warn(kTarget, "Started without the data folder's lock: the clean-ups and recoveries of start-up are left to a start that holds it");
  shell::app_notices::tell({.kind = std::string(shell::app_notices::kWithoutLock),
                            .about = "",
                            .title = "Brisel is running without making sure it is the only copy: the lock that keeps a second copy away cannot "
                                     "be held here.",
                            .text = "So that nothing another copy may be using is changed, this start did not clean up temporary files, "
                                    "resume unfinished write-ups, speaker separations and webhook deliveries, or finish audio left "
                                    "unfinished, and it leaves "
                                    "alone recordings that another copy may still be making. Start Brisel again where it can hold its "
                                    "lock, with no other copy running, to do these."});
}

StartupSteps StartupSteps::defaults() {
  StartupSteps s;
  s.holds_lock = [] { return !platform::instance_lock::running_without_lock(); };
  s.tell_without_lock = setup::tell_without_lock;
  s.sweep_inbox = import_inbox::sweep;
  s.sweep_store_leftovers = [](shell::AppHandle& app) {
    if (auto data = app.app_data_dir()) shell::remove_store_leftovers(*data);
  };
  s.take_cut_off_runs = [](shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool) { privacy::notices::take_cut_off_runs(app, *pool); };
  s.set_client_version = brisel_core::cloud::seams::set_client_version;
  s.install_cloud_hooks = record_flow::cloud_process::install;
  s.start_cloud_resume = [](shell::AppHandle& app) {
    app.runtime().after(kCloudResumeDelay, [link = app.link()] {
      link.spawn_blocking([](shell::AppHandle& app) {
        // Jobs of meetings deleted in an earlier run whose deletion the service did not confirm.
        record_flow::cloud_process::send_kept_deletions_later(app);
        record_flow::cloud_process::resume_pending(app);
      });
    });
  };
  s.start_daily_sweep = [](shell::AppHandle& app) { retention::start_daily_sweep(app); };
  // The menu is built by the desktop's library, which the program's start (run) names here; what
  // the back end alone answers is what the menu answers without a main window.
  s.install_app_menu = [](shell::AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("there is no main window to hold the menu"));
  };
  s.create_tray = tray::create_tray;
  s.start_deferred_notifications = task(start_notifications_when_onboarded);
  s.set_whisper_models_dir =
      models_dir_setter(whisper_engine::commands::models_dir, "app_lib::whisper_engine::commands", "Models directory set to: ");
  s.sweep_transient_files = [](shell::AppHandle& app) {
    if (auto data_dir = app.app_data_dir()) audio::transient_sink::sweep_stale_transient_files(*data_dir);
  };
  s.start_whisper_engine = task([](shell::AppHandle& app) {
    if (auto made = whisper_engine::commands::whisper_init(app); !made) {
      brisel_core::log::error(kTarget, "Failed to initialize Whisper engine on startup: {}", made.error());
    }
  });
  s.set_parakeet_models_dir = models_dir_setter(parakeet_engine::commands::models_dir, "app_lib::parakeet_engine::commands",
                                                "Parakeet models directory set to: ");
  s.start_parakeet_engine = task([](shell::AppHandle& app) {
    if (auto made = parakeet_engine::commands::parakeet_init(app); !made) {
      brisel_core::log::error(kTarget, "Failed to initialize Parakeet engine on startup: {}", made.error());
    }
  });
  s.start_model_manager = task(summary::summary_engine::commands::init_model_manager_at_startup);
  s.start_diarization_prefetch = task(audio::diarization::prefetch_diarization_models);
  s.open_database = [](shell::AppHandle& app) { return app.runtime().block_on([&app] { return database::setup::initialize_database_on_startup(app); }); };
  s.start_webhook_resume = webhooks::commands::spawn_startup_resume;
  s.reconcile_outcomes = reconcile_interrupted_outcomes;
  s.start_recovery = [](shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::vector<std::string> interrupted) {
    // Through the link, its waits ended by the application's end (startup_recovery).
    // The rest of a transcript the last run cut off goes on beside it, not after the separations'
    // waits.
    (void)app.link().spawn_blocking([pool](shell::AppHandle& handle) {
      record_flow::transcribe_rest::resume_cut_off_rests(handle, *pool, *brisel_core::sync::system_clock());
    });
    (void)app.link().spawn_blocking([pool = std::move(pool), interrupted = std::move(interrupted)](shell::AppHandle& handle) mutable {
      audio::diarization::startup_recovery(handle, std::move(pool), std::move(interrupted));
    });
  };
  s.start_integrity_check = [](shell::AppHandle& app) { database::integrity_watch::start(app); };
  s.start_local_api = task(local_api::commands::maybe_autostart);
  s.set_templates_dir = setup::set_templates_dir;
  s.init_dictation = dictation::init;
  s.load_app_preferences = app_preferences::load_app_preferences;
  s.show_idle_hud = dictation::hud::show_idle;
  s.apply_show_in_dock = app_preferences::apply_show_in_dock;
  s.load_theme_preference = app_preferences::load_theme_preference;
  s.apply_window_theme = app_preferences::apply_window_theme;
  s.start_meeting_detector = task(meeting_detector::start);
  s.start_reminder_poller = calendar_reminder::poller::start;
  s.listen_for_notifications = notifications::events::listen;
  return s;
}

void run(shell::AppHandle& app, const StartupSteps& steps) {
  // Decided once: what another copy may be using is cleaned up and recovered only by a copy that
  // holds the data folder's lock.
  const bool sole = !steps.holds_lock || steps.holds_lock();
  if (sole) {
    steps.sweep_inbox(app);
    steps.sweep_store_leftovers(app);
  } else {
    steps.tell_without_lock(app);
  }
  brisel_core::log::info(kTarget, "Application setup complete");
  steps.set_client_version(kClientVersion);
  steps.install_cloud_hooks();
  steps.start_cloud_resume(app);
  steps.start_daily_sweep(app);
  if (auto menu = steps.install_app_menu(app); !menu) brisel_core::log::error(kTarget, "Failed to install the application menu: {}", menu.error());
  if (auto tray = steps.create_tray(app); !tray) brisel_core::log::error(kTarget, "Failed to create system tray: {}", tray.error());
  steps.start_deferred_notifications(app);

  steps.set_whisper_models_dir(app);
  if (STOPPED) return;
  if (sole) steps.sweep_transient_files(app);
  steps.start_whisper_engine(app);
  // Each engine's folder is set before its start: the engine reads it when it is made.
  steps.set_parakeet_models_dir(app);
  if (STOPPED) return;
  steps.start_parakeet_engine(app);
  steps.start_model_manager(app);
  steps.start_diarization_prefetch(app);

  if (auto opened = steps.open_database(app); !opened) return stop_start_up(app, "Failed to initialize database: " + opened.error());
  // On a first launch these stay skipped for the whole run; the next start does them.
  if (auto state = app.state().get<state::AppState>()) {
    auto pool = state->pool();
    // An erasure the end of the last run cut off after a meeting folder's new name, before the held
    // and per-source audio followed it: they follow it now, before anything looks for them there
    // (sole: another copy's erasure may be moving them now).
    if (const auto data = app.app_data_dir(); data && sole) brisel_core::settings::privacy::erasure::finish_pending_moves(*pool, *data);
    // A removal the end of the last run cut off after a meeting's rows went, before its folder and
    // the places beside it did: no row names them any more, so they go now, before anything reads
    // the recordings folders or those places.
    if (const auto data = app.app_data_dir(); data && sole) {
      (void)brisel_core::settings::meeting_removals::finish_all(*pool, retention::recordings_roots(app), *data);
    }
    // A recording whose folder was moved or renamed before the last run was killed is found where
    // its folder went, by the name the pages' copy of it knows, before the pages look for it.
    if (const auto data = app.app_data_dir(); data && sole) (void)audio::recording_places::carry_over(*data, retention::recordings_roots(app), pool.get());
    // An erasure or delete-everything the end of the last run cut off is told once.
    if (sole) steps.take_cut_off_runs(app, pool);
    if (sole) {
      // Deliveries waiting for a retry may be waiting in another copy too, which sends them itself.
      steps.start_webhook_resume(app, pool);
      auto interrupted = app.runtime().block_on([&] { return steps.reconcile_outcomes(*pool); });
      steps.start_recovery(app, pool, std::move(interrupted));
    }
    steps.start_integrity_check(app);
  }
  steps.start_local_api(app);
  steps.set_templates_dir(app);
  steps.init_dictation(app);

  const auto preferences = steps.load_app_preferences(app);
  if (preferences.always_show_hud) steps.show_idle_hud(app);
  steps.apply_show_in_dock(app, preferences.show_in_dock);
  steps.apply_window_theme(app, steps.load_theme_preference(app));
  if (preferences.auto_detect_meetings) steps.start_meeting_detector(app);
  steps.start_reminder_poller(app);
  steps.listen_for_notifications(app);
}

}  // namespace app_lib::setup
