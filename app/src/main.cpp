// The process entry of the desktop application.
#include <cstdlib>
#include <optional>
#include <string>

#include "context/build_settings.h"
#include "log/log.h"
#include "startup/log_filter.h"
#include "platform/open_files_limit.h"
#include "shell/web_engine_environment.h"
#include "startup/run.h"

// The order matters: the filter is settled and logging started before the first log line, and the
// application runs last, its result being the exit code.
int main(int argc, char** argv) {
  // Before anything reads the environment on another thread, and before a window draws.
  app_lib::shell::keep_shader_cache_off_disk();
#ifdef BRISEL_SETTINGS_FROM_ENVIRONMENT
  app_lib::context::build_settings::allow_environment();
#endif
  const char* raw = std::getenv(brisel::kLogFilterVariable);
  const std::string filter = brisel::effective_log_filter(raw ? std::optional<std::string>(raw) : std::nullopt);
  // Replaces the variable even when set, so later readers in this process see the same filter that
  // logging was given.
  setenv(brisel::kLogFilterVariable, filter.c_str(), 1);
  brisel_core::log::init(filter);
  brisel_core::log::info("brisel", "Starting application...");
  // A failure here only costs a warning and startup goes on; an unchanged limit logs nothing.
  if (auto raised = app_lib::platform::raise_open_files_limit(); !raised) {
    brisel_core::log::warn("brisel", "Could not raise the open-files limit: {}", raised.error());
  } else if (raised->now != raised->before) {
    brisel_core::log::info("brisel", "Open-files limit raised from {} to {}", raised->before, raised->now);
  }
  return app_lib::run(argc, argv);
}
