#include "startup/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "shell/app_menu.h"
#include "audio/recording/held_audio.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_stop.h"
#include "console_utils/console_utils.h"
#include "context/app_context.h"
#include "ipc/command_table.h"
#include "startup/lifecycle.h"
#include "log/log.h"
#include "startup/managed_states.h"
#include "platform/allocator.h"
#include "platform/instance_lock.h"
#include "platform/secret_store.h"
#include "shell/problem_window.h"
#include "startup/setup.h"
#include "webhooks/dispatcher.h"
#include "shell/desktop_shell.h"
#include "shell/plugins.h"
#include "shell/runtime_timers.h"
#include "recording_session/recording_control.h"
#include "tray/desktop.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib {
namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;
// The log file is moved aside at this size; one older file is kept.
constexpr size_t kLogFileBytes = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with an 8 MiB stack; the process ends
// with code 101 when that thread cannot be made or the build fails.
context::AppContext build_context_on_own_thread() {
  struct Job {
    std::optional<context::AppContext> context;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* job = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "brisel-context");
        try {
          job->context = context::build();
        } catch (...) {
          job->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    std::exit(101);
  }
  return std::move(*job.context);
}

// Building the application cannot go on: the reason goes to standard error, the code is 101.
[[noreturn]] void stop_building(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

// The data folder is this process's alone before anything reads or writes it; a copy that
// finds it taken changes nothing there, its log included, and says so.
std::optional<shell::ProblemNotice> claim_data_folder(shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  auto held = platform::instance_lock::hold(*data);
  if (held && !*held) {
    shell::ProblemNotice notice{
        .title = "Brisel is already running",
        .headline = "Brisel is already running for this user.",
        .lines = {"Another copy of Brisel, started from another login or session, has this user's meetings open. "
                  "Use that copy, or quit it and then start Brisel again.",
                  "This copy has changed nothing and will now close."},
        .folder = std::nullopt,
        .go_on = std::nullopt,
    };
    std::fprintf(stderr, "%s\n", shell::problem_text(notice).c_str());
    std::fflush(stderr);
    return notice;
  }
  if (!held) brisel_core::log::warn("app_lib", "The data folder cannot be kept to this process: {}", held.error());
  // The log also goes to a file, which the log console follows.
  if (auto logged = brisel_core::log::add_file(console_utils::console_utils::log_file(*data), kLogFileBytes); !logged) {
    brisel_core::log::warn("app_lib", "The log is not written to a file: {}", logged.error());
  }
  return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
  // Before any other thread starts: the environment is only written here, and the allocator's
  // arenas are set before threads open their own.
  whisper_engine::whisper_engine::prepare_whisper_environment();
  platform::limit_allocator_arenas();
  static shell::Runtime runtime;
  // The shared clock's timers run on the run time from here on, like every other timer.
  static shell::InstalledTimers timers = shell::install_runtime_timers(runtime);
  static shell::AppHandle app(runtime, shell::AppPaths::from_environment());

  // Without a data folder the stores refuse every file rather than write somewhere else.
  auto stores = std::make_shared<shell::Stores>(app.app_data_dir());
  shell::Plugins plugins = shell::default_plugins(app, stores);
  // A restart (after an update) waits while a recording runs or is being stopped and saved.
  shell::set_restart_guard([] {
    return audio::recording_commands::IS_RECORDING.load() || audio::recording_commands::IS_RECORDING_STOPPING.load();
  });

  static ipc::CommandTable commands;
  try {
    if (auto managed = app.state().manage(stores); !managed) stop_building(managed.error());
    if (auto managed = register_managed_states(app.state()); !managed) stop_building(managed.error());
    // Keys and tokens: the desktop's secret service, reached only when a key is read or saved.
    if (auto managed = app.state().manage<brisel_core::secrets::SecretStore>(platform::secret_store::open()); !managed) {
      stop_building(managed.error());
    }
    webhooks::install_dispatch(app);
    ipc::register_all_commands(commands);
  } catch (const ipc::RegistrationError& e) {
    stop_building(std::string("a command is declared wrongly: ") + e.what());
  }

  shell::ShellHandlers handlers{
      .setup =
          [](shell::AppHandle& a) {
            auto steps = setup::StartupSteps::defaults();
            steps.install_app_menu = app_menu::install;
            setup::run(a, steps);
          },
      .window_event = lifecycle::on_window_event,
      .run_event = lifecycle::on_run_event,
      .second_instance = lifecycle::on_second_instance,
      .claim = claim_data_folder,
      .lost_pages = {.recording = [](shell::AppHandle& a) { return recording_calls(a).is_recording(); },
                     .stop_and_save = tray::desktop::stop_recording_now},
  };

  context::AppContext context = build_context_on_own_thread();

  std::expected<int, std::string> status = 0;
  try {
    shell::DesktopShell desktop(app, commands, *context.access, std::move(context.pages), std::move(plugins), std::move(handlers));
    status = desktop.run(argc, argv);
  } catch (const std::exception& e) {
    status = std::unexpected(std::string(e.what()));
  }
  if (!status) stop_building("failed to build the application: " + status.error());
  // A recording still running is not stopped, but what it holds in memory would be lost with the
  // process: it goes to disk for the next start's recovery.
  audio::recording_stop::keep_running_recording_for_recovery();
  // And audio a stopped recording's disk had no room for gets its last chance.
  audio::held_audio::write_at_exit();
  std::fflush(nullptr);
  if (shell::restart_requested()) {
    // The exit clean-up has run; the program starts itself again in this process (after an
    // update, the installed program at its path: /proc/self/exe is still the old one).
    const auto installed = shell::restart_program();
    ::execv(installed ? installed->c_str() : "/proc/self/exe", argv);
    std::fprintf(stderr, "could not restart the application: %s\n", std::strerror(errno));
  }
  // Tasks still running belong to a process that is ending; do not wait for them.
  std::_Exit(*status);
}

}  // namespace app_lib
