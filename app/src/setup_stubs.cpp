#include "setup_stubs.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include "audio/recording_preferences.h"
#include "log/log.h"
#include "shell/store.h"
#include "text/path_text.h"

namespace {

// One line per stand-in that is called, so a log shows which areas were skipped.
void absent(const char* target, const char* what) { brisel_core::log::debug(target, "{} is not part of this build", what); }

}  // namespace


namespace app_lib::meeting_detector {
void start(shell::AppHandle&) { absent("app_lib::meeting_detector", "The meeting detector"); }
void stop(shell::AppHandle&) {}
}  // namespace app_lib::meeting_detector

namespace app_lib::calendar_reminder::poller {
void start(shell::AppHandle&) { absent("app_lib::calendar_reminder::poller", "The calendar reminder poller"); }
}  // namespace app_lib::calendar_reminder::poller



