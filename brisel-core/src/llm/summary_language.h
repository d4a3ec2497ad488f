// The meeting's summary language: the two keys of the meeting folder's metadata.json that hold it
// ("summary_language", the user's choice; "detected_summary_language", found in the transcript),
// always in one normalised code form, and the detection of a transcript's language.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::llm::summary_language {

inline constexpr std::string_view kSummaryLanguageKey = "summary_language";
inline constexpr std::string_view kDetectedSummaryLanguageKey = "detected_summary_language";

// Trimmed, ASCII-lowercased, "_" to "-"; "zh-tw" stays, "zh-cn" becomes "zh", otherwise the part
// before the first "-". Fails with "Unsupported summary language: empty" or "Unsupported summary
// language: <value as given>".
std::expected<std::string, std::string> normalise_supported_summary_language(std::string_view value);

// Sets (or, without a value, removes) `key` in the folder's metadata.json, keeping every other
// key, under the folder's metadata lock and through a temporary file. A file that cannot be read
// or is not a JSON object is an error, and is left as it is.
std::expected<void, std::string> write_language_field_to_metadata(const std::filesystem::path& folder, std::string_view key,
                                                                  const std::optional<std::string>& value);
// The stored code, normalised; none for a missing file, a non-object root, or a missing, non-text
// or blank value. An unsupported stored code is an error.
std::expected<std::optional<std::string>, std::string> read_language_field_from_metadata(const std::filesystem::path& folder,
                                                                                        std::string_view key);

inline std::expected<void, std::string> write_summary_language_to_metadata(const std::filesystem::path& f, const std::optional<std::string>& v) {
  return write_language_field_to_metadata(f, kSummaryLanguageKey, v);
}
inline std::expected<std::optional<std::string>, std::string> read_summary_language_from_metadata(const std::filesystem::path& f) {
  return read_language_field_from_metadata(f, kSummaryLanguageKey);
}
inline std::expected<void, std::string> write_detected_summary_language_to_metadata(const std::filesystem::path& f,
                                                                                    const std::optional<std::string>& v) {
  return write_language_field_to_metadata(f, kDetectedSummaryLanguageKey, v);
}
inline std::expected<std::optional<std::string>, std::string> read_detected_summary_language_from_metadata(const std::filesystem::path& f) {
  return read_language_field_from_metadata(f, kDetectedSummaryLanguageKey);
}

enum class SummaryLanguageDetectionReason { Detected, Tie, LowConfidence, Unsupported, Empty };
std::string_view json_text(SummaryLanguageDetectionReason reason);  // "detected", "tie", ...
std::string_view value_name(SummaryLanguageDetectionReason reason);  // "Detected", "LowConfidence", ...

struct SummaryLanguageDetection {
  std::optional<std::string> language;  // only with Detected
  SummaryLanguageDetectionReason reason = SummaryLanguageDetectionReason::Empty;
};

// The texts' language: each text of at least 20 letters (Unicode Alphabetic) is detected and
// weighs its letter count for its language; a detection below 0.25 confidence counts as low
// confidence, one outside the supported table as unsupported. Never fails.
SummaryLanguageDetection detect_summary_language(const std::vector<std::string>& texts);

// What the detector says of one text: its two-letter code and a confidence in 0..1, or nothing.
struct DetectedText {
  std::string code;
  double confidence = 0;
};
std::optional<DetectedText> detect_text(std::string_view text);

// Detection over the whole transcript text, logged; none when no language is detected.
std::optional<std::string> detect_summary_language_from_text(std::string_view transcript);

// The meeting's stored detected language; none on any problem (logged).
std::optional<std::string> read_detected_summary_language(database::Pool& pool, std::string_view meeting_id);

}  // namespace brisel_core::llm::summary_language
