/*
 * Loads the watch switches by looking up each setting on its own and turning its stored text into
 * a bool, with a separate fallback per switch.
 */
#include "watch/watch.h"

#include "settings/kv.h"
#include "text/unicode.h"

namespace brisel_core::watch {

bool parse_flag(std::optional<std::string_view> value, bool fallback) {
  if (!value) return fallback;
  // Matching is case-sensitive: " on " is accepted after trimming, while "ON" falls through to the
  // fallback.
  const std::string_view word = text::trim_unicode_space(*value);
  if (word == "1" || word == "on" || word == "true") return true;
  if (word == "0" || word == "off" || word == "false") return false;
  return fallback;
}

WatchSettings load_settings(database::Pool& pool) {
  const auto upload = settings::kv::get_setting(pool, kUploadFromWatchKey);
  const auto reminders = settings::kv::get_setting(pool, kShowRemindersKey);
  return WatchSettings{
      .upload_from_watch = parse_flag(upload ? std::optional<std::string_view>(*upload) : std::nullopt, false),
      .show_reminders = parse_flag(reminders ? std::optional<std::string_view>(*reminders) : std::nullopt, true),
  };
}

}  // namespace brisel_core::watch
