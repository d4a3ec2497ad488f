#include "startup/run.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>

#include <fmt/format.h>

#include "shell/app_menu.h"
#include "audio/recording/held_audio.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_stop.h"
#include "console_utils/console_utils.h"
#include "context/app_context.h"
#include "ipc/command_table.h"
#include "ipc/register_all.h"
#include "startup/lifecycle.h"
#include "log/log.h"
#include "startup/managed_states.h"
#include "platform/allocator.h"
#include "platform/instance_lock.h"
#include "platform/secret_store.h"
#include "shell/app_notices.h"
#include "shell/problem_window.h"
#include "startup/setup.h"
#include "webhooks/dispatcher.h"
#include "shell/desktop_shell.h"
#include "shell/notification_plugin.h"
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

// The log also goes to a file in the data folder, which the log console follows.
void log_to_file(const std::filesystem::path& data) {
  if (auto logged = brisel_core::log::add_file(console_utils::console_utils::log_file(data), kLogFileBytes); !logged) {
    brisel_core::log::warn("app_lib", "The log is not written to a file: {}", logged.error());
  }
}

// The web engine reserves over 5 GB of address space as it starts (5.1 GiB free was too little,
// 5.3 enough), and ends the process at once (SIGABRT, without a word) when it cannot. A limit on
// the address space (ulimit -v, prlimit --as) that leaves less than this free is said in plain
// words instead.
constexpr std::uint64_t kAddressSpaceToStart = std::uint64_t{5248} << 20;

// The address space this process has mapped now, from /proc/self/status; 0 when unknown.
std::uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

std::string in_gigabytes(std::uint64_t bytes) { return fmt::format("{:.1f} GB", double(bytes) / 1e9); }

std::optional<shell::ProblemNotice> short_of_memory() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::uint64_t used = address_space_in_use();
  const std::uint64_t allowed = limit.rlim_cur;
  brisel_core::log::debug("app_lib", "Address space: {} allowed, {} in use", allowed, used);
  if (allowed > used && allowed - used >= kAddressSpaceToStart) return std::nullopt;
  brisel_core::log::error("app_lib", "There is not enough memory to start: this session lets Brisel use {} of address space, and it needs about {}",
                          in_gigabytes(allowed), in_gigabytes(used + kAddressSpaceToStart));
  shell::ProblemNotice notice{
      .title = "Brisel cannot start",
      .headline = "There is not enough memory for Brisel to start.",
      .lines = {"This session lets a program use at most " + in_gigabytes(allowed) + " of memory (address space), and Brisel needs about " +
                    in_gigabytes(used + kAddressSpaceToStart) + " to show its pages.",
                "Raise the limit (ulimit -v, or the setting that sets it for this session) and start Brisel again. Your meetings were not touched."},
      .folder = std::nullopt,
      .go_on = std::nullopt,
      .closes_after = std::nullopt,
  };
  std::fprintf(stderr, "%s\n", shell::problem_text(notice).c_str());
  std::fflush(stderr);
  return notice;
}

// How long the window of a copy refused the data folder stays when nobody closes it.
constexpr std::chrono::seconds kRefusalShownFor{60};

// The data folder is this process's alone before anything reads or writes it; a copy that
// finds it taken changes nothing there, its log included, and says so. Where the lock cannot be
// held at all, the user is asked whether to start anyway.
std::optional<shell::ProblemNotice> claim_data_folder(shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return short_of_memory();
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
        // Nothing waits on an answer: the window goes by itself after a while, with the copy.
        .closes_after = kRefusalShownFor,
    };
    std::fprintf(stderr, "%s\n", shell::problem_text(notice).c_str());
    std::fflush(stderr);
    return notice;
  }
  if (!held) {
    brisel_core::log::warn("app_lib", "The data folder cannot be kept to this process: {}", held.error());
    shell::ProblemNotice notice{
        .title = "Brisel cannot make sure it is the only copy",
        .headline = "Brisel cannot make sure it is the only copy using these meetings.",
        .lines = {"The lock that keeps a second copy of Brisel (from another login or session) away from this user's meetings "
                  "cannot be held here: " + held.error() + ".",
                  "If Brisel may be running elsewhere for this user, quit and use that copy. Started anyway, this copy leaves "
                  "alone what the other copy may be using: recordings still under way, temporary files and unfinished work."},
        .folder = std::nullopt,
        .go_on = "Start anyway",
        .closes_after = std::nullopt,
    };
    std::fprintf(stderr, "%s\n", shell::problem_text(notice).c_str());
    std::fflush(stderr);
    return notice;
  }
  log_to_file(*data);
  return short_of_memory();
}

// The user started this copy although the data folder's lock cannot be held.
void start_without_lock(shell::AppHandle& app) {
  platform::instance_lock::run_without_lock();
  if (auto data = app.app_data_dir()) log_to_file(*data);
  if (auto short_of = short_of_memory()) {
    (void)shell::run_problem_window(*short_of);
    std::_Exit(1);
  }
  brisel_core::log::warn("app_lib", "Started without the data folder's lock, as the user chose: what another copy may be using is left alone");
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
  // A notice told before the window shows waits for the pages; one told later reaches them too.
  shell::app_notices::set_listener([] { app.emit("app-notice", nullptr); });

  // Without a data folder the stores refuse every file rather than write somewhere else.
  auto stores = std::make_shared<shell::Stores>(app.app_data_dir());
  shell::Plugins plugins = shell::default_plugins(app, stores);
  // A restart (after an update) waits while a recording runs or is being stopped and saved.
  shell::set_restart_guard([] {
    const auto& running = audio::recording_commands::running_flags(app);
    return running.recording.load() || running.stopping.load();
  });

  static ipc::CommandTable commands;
  try {
    if (auto managed = app.state().manage(stores); !managed) stop_building(managed.error());
    if (auto managed = register_managed_states(app.state()); !managed) stop_building(managed.error());
    // Notifications: the desktop's notification service, which the back end finds in the state.
    if (auto managed = app.state().manage<shell::NotificationPlugin>(shell::desktop_notification_plugin()); !managed) {
      stop_building(managed.error());
    }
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
      .claim_waived = start_without_lock,
      .lost_pages = {.recording = [](shell::AppHandle& a) { return recording_calls(a).is_recording(a); },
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
  audio::recording_stop::keep_running_recording_for_recovery(app);
  // And audio a stopped recording's disk had no room for gets its last chance.
  audio::held_audio::write_at_exit(app);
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
