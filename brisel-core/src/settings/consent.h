// The recording-consent rule of the place where the user records: the region (chosen, or derived
// from the locale environment), the language of the announcement, whether everyone must agree
// before anything is kept, and whether to announce at all. Nothing is cached: the two settings
// keys and the environment are read afresh at every call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::settings::consent {

// The settings keys, in app_settings.
inline constexpr std::string_view kRegionKey = "consent.region";
inline constexpr std::string_view kAnnounceKey = "announce_before_recording";

// One row of the fixed rule table.
struct ConsentRule {
  std::string_view region;    // "DK", "DE", "FR", or empty for every other region
  std::string_view language;  // "da", "de", "fr" or "en"
  bool strict = false;        // everyone must agree first
};

// What the pages are told before a recording.
struct ConsentSettings {
  std::string region;  // as given by the caller, e.g. "DE" or "US"
  bool strict = false;
  std::string language;
  std::string source;  // "user" or "detected"

  // The region's rule applied to `region`, which is kept as passed.
  static ConsentSettings make(std::string region, std::string source);
};

// {"region","strict","language","source"}: the answer the pages read.
void to_json(nlohmann::json& out, const ConsentSettings& settings);

// Two ASCII letters in upper case, after trimming Unicode white space; nothing otherwise.
std::optional<std::string> normalize_region(std::string_view text);

// The country part of a locale such as da_DK.UTF-8, zh-Hant-TW or sr_RS@latin; nothing for
// en, C, POSIX or C.UTF-8.
std::optional<std::string> region_from_locale(std::string_view locale);

// The first of LC_ALL, LC_MESSAGES and LANG (set, valid UTF-8) whose value names a country.
std::optional<std::string> detect_region();

// The table row for `region` (trimmed, ASCII case ignored); the default row for anything else.
ConsentRule rule_for(std::string_view region);

// Whether to announce, from the stored value: only "0", "off" and "false" (trimmed, exact case)
// mean no; nothing stored means yes.
bool parse_announce(const std::optional<std::string>& stored);

// The stored choice when it is a region, else the detected one, else "DK" (source "detected").
ConsentSettings load(database::Pool& pool);

// Whether to announce before recording; a failed read counts as nothing stored.
bool load_announce(database::Pool& pool);

// Why a region was not stored.
struct StoreRegionError {
  enum class Kind { NotACountryCode, Database } kind;
  std::string text;  // the argument as sent, or the database failure's display text
};

// Normalises and stores the region; an invalid one is refused before anything is written.
std::expected<std::string, StoreRegionError> store_region(database::Pool& pool, std::string_view region);

// Stores "true" or "false".
database::DbResult<void> store_announce(database::Pool& pool, bool announce);

}  // namespace brisel_core::settings::consent
