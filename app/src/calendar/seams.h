// What the calendar connections reach outside the database: the clock of the sign-in's wait, the
// providers' addresses and the limit of each request. Tests register their own as managed state
// (a manual clock, a stand-in provider on 127.0.0.1, short limits); otherwise the defaults.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "calendar/endpoints.h"
#include "calendar/oauth.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::calendar {

struct CalendarSeams {
  std::shared_ptr<brisel_core::sync::Clock> clock;  // null: the process-wide clock
  std::string endpoints_base;                       // empty: the providers' own addresses
  std::chrono::milliseconds request_timeout = brisel_core::calendar::oauth::kRequestTimeout;

  // A fresh endpoint record.
  brisel_core::calendar::endpoints::Endpoints endpoints() const;
  brisel_core::sync::Clock& clock_or_system() const;
  // The registered seams, else the defaults.
  static CalendarSeams of(shell::AppHandle& app);
};

// The value of the environment variable `name`; none when unset or not valid UTF-8. Read at each
// use, never cached: the credentials may change between two sign-ins.
std::optional<std::string> credential(const char* name);

}  // namespace app_lib::calendar
