// The process entry of the desktop application.
#include <cstdlib>
#include <optional>
#include <string>

#include "log/log.h"
#include "log_filter.h"
#include "run.h"

int main(int argc, char** argv) {
  const char* raw = std::getenv(brisel::kLogFilterVariable);
  const std::string filter = brisel::effective_log_filter(raw ? std::optional<std::string>(raw) : std::nullopt);
  setenv(brisel::kLogFilterVariable, filter.c_str(), 1);
  brisel_core::log::init(filter);
  brisel_core::log::info("brisel", "Starting application...");
  return app_lib::run(argc, argv);
}
