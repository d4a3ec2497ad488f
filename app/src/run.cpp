/*
 * Assembles the application's parts and hands them to the desktop shell, whose return value
 * becomes the exit status of the process. The handle comes early because the plugins, managed
 * states and stores depend on it or its folders; set-up and the lifecycle hooks are only passed
 * along as handlers for the shell. The context is built on a separate thread, which is joined
 * before the shell takes the pages. Normal completion and the handled failures end the process
 * here instead of returning to the caller.
 */
#include "run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "context/app_context.h"
#include "ipc/command_table.h"
#include "lifecycle.h"
#include "managed_states.h"
#include "setup.h"
#include "shell/desktop_shell.h"
#include "shell/plugins.h"

namespace app_lib {
namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with an 8 MiB stack; the process ends
// with code 101 when that thread cannot be made or the build fails.
context::AppContext build_context_on_own_thread() {
  // Lives on this function's stack while the new thread writes to it, so the join must come before
  // any read of it and before this function returns.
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
        // An exception leaving a thread's start function would end the process through
        // std::terminate, so it becomes a flag that is read after the join.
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

}  // namespace

int run(int argc, char** argv) {
  static shell::Runtime runtime;
  static shell::AppHandle app(runtime, shell::AppPaths::from_environment());

  auto data_dir = app.app_data_dir();
  auto stores = std::make_shared<shell::Stores>(data_dir ? *data_dir : std::filesystem::path("."));
  shell::Plugins plugins = shell::default_plugins(app, stores);
  app.state().manage(stores);

  register_managed_states(app.state());

  static ipc::CommandTable commands;
  ipc::register_all_commands(commands);

  shell::ShellHandlers handlers{
      .setup = [](shell::AppHandle& a) { setup::run(a); },
      .window_event = lifecycle::on_window_event,
      .run_event = lifecycle::on_run_event,
      .second_instance = lifecycle::on_second_instance,
  };

  context::AppContext context = build_context_on_own_thread();

  int status = 0;
  try {
    shell::DesktopShell desktop(app, commands, std::move(context.pages), std::move(plugins), std::move(handlers));
    status = desktop.run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    std::exit(101);
  }
  // Tasks still running belong to a process that is ending; do not wait for them.
  std::fflush(nullptr);
  // _Exit runs no static destructors, so the handle's destructor, which would wait for running
  // linked work, is skipped. It need not flush open streams either, hence the fflush before it.
  std::_Exit(status);
}

}  // namespace app_lib
