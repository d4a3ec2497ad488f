/*
 * Resolves the replaceable parts of the calendar code, with defaults where nothing is registered
 * or set.
 */
#include "calendar/seams.h"

#include <cstdlib>

#include "text/unicode.h"

namespace app_lib::calendar {

brisel_core::calendar::endpoints::Endpoints CalendarSeams::endpoints() const {
  if (endpoints_base.empty()) return {};
  return brisel_core::calendar::endpoints::Endpoints(endpoints_base);
}

// The reference does not keep the clock alive, so the seams should outlive its use.
brisel_core::sync::Clock& CalendarSeams::clock_or_system() const { return clock ? *clock : *brisel_core::sync::system_clock(); }

CalendarSeams CalendarSeams::of(shell::AppHandle& app) {
  // Copies the registered record, while the clock itself stays shared.
  if (auto registered = app.state().get<CalendarSeams>()) return *registered;
  return {};
}

std::optional<std::string> credential(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !brisel_core::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace app_lib::calendar
