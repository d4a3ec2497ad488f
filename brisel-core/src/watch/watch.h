// The two switches of a companion watch, kept as text under "watch.*" keys of app_settings.
#pragma once

#include <optional>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::watch {

inline constexpr const char* kUploadFromWatchKey = "watch.upload_from_watch";
inline constexpr const char* kShowRemindersKey = "watch.show_reminders";
inline constexpr const char* kAnnounceLineKey = "watch.announce_line";

struct WatchSettings {
  bool upload_from_watch = false;
  bool show_reminders = true;
  bool operator==(const WatchSettings&) const = default;
};

// "1", "on", "true" and "0", "off", "false" (exactly, after trimming Unicode white space); any
// other value, or none, gives `fallback`.
bool parse_flag(std::optional<std::string_view> value, bool fallback);

// Both switches; a missing row or a failed read gives the switch's default.
WatchSettings load_settings(database::Pool& pool);

}  // namespace brisel_core::watch
