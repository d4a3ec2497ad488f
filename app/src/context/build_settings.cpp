/*
 * Chooses between a setting's compiled value and an environment variable; until the process-wide
 * switch is on, or when the variable is unset or malformed, the compiled value stands.
 */
#include "context/build_settings.h"

#include <atomic>
#include <cstdlib>

#include "text/unicode.h"

namespace app_lib::context::build_settings {
namespace {

std::atomic<bool> environment_allowed{false};

}  // namespace

void allow_environment() { environment_allowed = true; }

std::string setting(const char* compiled, const char* variable) {
  if (environment_allowed) {
    if (const char* value = std::getenv(variable); value && brisel_core::text::is_valid_utf8(value)) return value;
  }
  return compiled;
}

}  // namespace app_lib::context::build_settings
