#include "settings/consent.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>

#include "settings/kv.h"
#include "text/unicode.h"

namespace brisel_core::settings::consent {
namespace {

constexpr std::array<ConsentRule, 3> kRules{{
    {"DK", "da", false},
    {"DE", "de", true},
    {"FR", "fr", false},
}};
constexpr ConsentRule kDefaultRule{"", "en", false};

// The region when nothing names one.
constexpr std::string_view kFallbackRegion = "DK";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

ConsentSettings ConsentSettings::make(std::string region, std::string source) {
  const ConsentRule rule = rule_for(region);
  return ConsentSettings{std::move(region), rule.strict, std::string(rule.language), std::move(source)};
}

void to_json(nlohmann::json& out, const ConsentSettings& settings) {
  out = nlohmann::json{{"region", settings.region}, {"strict", settings.strict}, {"language", settings.language}, {"source", settings.source}};
}

std::optional<std::string> normalize_region(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  // Two bytes, both ASCII letters: a single two-byte character such as "Ö" fails here.
  if (trimmed.size() != 2 || !is_ascii_letter(trimmed[0]) || !is_ascii_letter(trimmed[1])) return std::nullopt;
  return std::string{ascii_upper(trimmed[0]), ascii_upper(trimmed[1])};
}

std::optional<std::string> region_from_locale(std::string_view locale) {
  // The code set and the modifier go: da_DK.UTF-8 -> da_DK, sr_RS@latin -> sr_RS.
  locale = locale.substr(0, locale.find_first_of(".@"));
  const auto first_separator = locale.find_first_of("_-");
  if (first_separator == std::string_view::npos) return std::nullopt;
  // After the language, the first part that is two letters is the country (a script such as
  // "Hant" is skipped).
  std::string_view rest = locale.substr(first_separator + 1);
  while (true) {
    const auto end = rest.find_first_of("_-");
    if (auto region = normalize_region(rest.substr(0, end))) return region;
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end + 1);
  }
}

std::optional<std::string> detect_region() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) continue;
    // A variable that names no country (LC_ALL=C) does not end the search.
    if (auto region = region_from_locale(value)) return region;
  }
  return std::nullopt;
}

ConsentRule rule_for(std::string_view region) {
  const std::string_view trimmed = text::trim_unicode_space(region);
  if (trimmed.size() != 2) return kDefaultRule;
  const std::string upper{ascii_upper(trimmed[0]), ascii_upper(trimmed[1])};
  for (const auto& rule : kRules) {
    if (rule.region == upper) return rule;
  }
  return kDefaultRule;
}

bool parse_announce(const std::optional<std::string>& stored) {
  if (!stored) return true;
  const std::string_view value = text::trim_unicode_space(*stored);
  return value != "0" && value != "off" && value != "false";
}

ConsentSettings load(database::Pool& pool) {
  // A failed read, an empty row and a stored value that is not a region all mean "not chosen".
  if (auto stored = kv::get_setting(pool, kRegionKey)) {
    if (auto region = normalize_region(*stored)) return ConsentSettings::make(std::move(*region), "user");
  }
  return ConsentSettings::make(detect_region().value_or(std::string(kFallbackRegion)), "detected");
}

bool load_announce(database::Pool& pool) { return parse_announce(kv::get_setting(pool, kAnnounceKey)); }

std::expected<std::string, StoreRegionError> store_region(database::Pool& pool, std::string_view region) {
  auto normalized = normalize_region(region);
  if (!normalized) return std::unexpected(StoreRegionError{StoreRegionError::Kind::NotACountryCode, std::string(region)});
  if (auto written = kv::set_setting(pool, kRegionKey, *normalized); !written) {
    return std::unexpected(StoreRegionError{StoreRegionError::Kind::Database, written.error().display()});
  }
  return std::move(*normalized);
}

database::DbResult<void> store_announce(database::Pool& pool, bool announce) {
  return kv::set_setting(pool, kAnnounceKey, announce ? "true" : "false");
}

}  // namespace brisel_core::settings::consent
