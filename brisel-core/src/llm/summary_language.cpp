#include "llm/summary_language.h"

#include <cld2/public/compact_lang_det.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "database/repositories/meeting.h"
#include "llm/text.h"
#include "log/log.h"
#include "recording/metadata_file.h"
#include "text/unicode.h"

namespace CLD2 {
// Declared in the library's internal header; exported by libcld2.
const char* LanguageCode(Language lang);
}  // namespace CLD2

namespace brisel_core::llm::summary_language {
namespace {

constexpr std::string_view kTarget = "brisel_core::llm::summary_language";
constexpr std::size_t kMinLetters = 20;
constexpr double kMinConfidence = 0.25;

std::string trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::string();
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

enum class ReadState { Missing, Failed };

// The whole file as text; Missing when it does not exist.
std::expected<std::string, ReadState> read_text(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::unexpected(ReadState::Missing);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(ReadState::Failed);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(ReadState::Failed);
  return text.str();
}

// Letters: characters with the Unicode Alphabetic property. Bytes that are not UTF-8 are skipped.
std::size_t letter_count(std::string_view text) {
  std::size_t letters = 0;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++letters;
  }
  return letters;
}

}  // namespace

std::expected<std::string, std::string> normalise_supported_summary_language(std::string_view value) {
  std::string code = brisel_core::text::ascii_lower(trim(value));
  std::ranges::replace(code, '_', '-');
  if (code.empty()) return std::unexpected(std::string("Unsupported summary language: empty"));
  if (!text::language_name_from_code(code)) return std::unexpected("Unsupported summary language: " + std::string(value));
  if (code == "zh-tw") return code;
  if (code == "zh-cn") return std::string("zh");
  return code.substr(0, code.find('-'));
}

std::expected<void, std::string> write_language_field_to_metadata(const std::filesystem::path& folder, std::string_view key,
                                                                  const std::optional<std::string>& value) {
  const auto file = folder / recording::metadata_file::kMetadataFile;
  // Checked before the lock: a refused value writes nothing.
  std::optional<std::string> code;
  if (value) {
    auto normal = normalise_supported_summary_language(*value);
    if (!normal) return std::unexpected(normal.error());
    code = std::move(*normal);
  }
  // Whether the change itself refused: its text is then the answer, where a failure of the write
  // is answered with the file's name.
  bool refused = false;
  auto written = recording::metadata_file::update(folder, [&](nlohmann::ordered_json& current) -> std::expected<void, std::string> {
    // The shared writer starts from an empty object when the file is unreadable; a language
    // write must not replace a file it could not read, so it reads the file itself, under the lock.
    nlohmann::json object = nlohmann::json::object();
    const auto refuse = [&](std::string text) -> std::expected<void, std::string> {
      refused = true;
      return std::unexpected(std::move(text));
    };
    auto text = read_text(file);
    if (!text && text.error() == ReadState::Failed) return refuse("Failed to read " + file.string());
    if (text) {
      object = nlohmann::json::parse(*text, nullptr, false);
      if (object.is_discarded()) return refuse("Failed to parse metadata.json");
      if (!object.is_object()) return refuse("Failed to parse metadata.json: root value must be a JSON object");
    }
    if (code) {
      object[std::string(key)] = *code;
    } else {
      object.erase(std::string(key));
    }
    // Members in byte order of their keys.
    current = nlohmann::ordered_json::object();
    for (auto& [k, v] : object.items()) current[k] = nlohmann::ordered_json::parse(v.dump());
    return {};
  });
  if (!written) {
    if (refused) return std::unexpected(written.error());
    return std::unexpected("Failed to write " + file.string());
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> read_language_field_from_metadata(const std::filesystem::path& folder,
                                                                                        std::string_view key) {
  const auto file = folder / recording::metadata_file::kMetadataFile;
  auto text = read_text(file);
  if (!text) {
    if (text.error() == ReadState::Missing) return std::optional<std::string>();
    return std::unexpected("Failed to read " + file.string());
  }
  auto object = nlohmann::json::parse(*text, nullptr, false);
  if (object.is_discarded()) return std::unexpected(std::string("Failed to parse metadata.json"));
  if (!object.is_object()) return std::optional<std::string>();
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::optional<std::string>();
  const std::string stored = trim(it->get<std::string>());
  if (stored.empty()) return std::optional<std::string>();
  auto code = normalise_supported_summary_language(stored);
  if (!code) return std::unexpected(code.error());
  return std::optional<std::string>(std::move(*code));
}

std::string_view json_text(SummaryLanguageDetectionReason reason) {
  switch (reason) {
    case SummaryLanguageDetectionReason::Detected: return "detected";
    case SummaryLanguageDetectionReason::Tie: return "tie";
    case SummaryLanguageDetectionReason::LowConfidence: return "low_confidence";
    case SummaryLanguageDetectionReason::Unsupported: return "unsupported";
    case SummaryLanguageDetectionReason::Empty: return "empty";
  }
  return "empty";
}

std::string_view value_name(SummaryLanguageDetectionReason reason) {
  switch (reason) {
    case SummaryLanguageDetectionReason::Detected: return "Detected";
    case SummaryLanguageDetectionReason::Tie: return "Tie";
    case SummaryLanguageDetectionReason::LowConfidence: return "LowConfidence";
    case SummaryLanguageDetectionReason::Unsupported: return "Unsupported";
    case SummaryLanguageDetectionReason::Empty: return "Empty";
  }
  return "Empty";
}

std::optional<DetectedText> detect_text(std::string_view text) {
  // The detector trusts its input to be UTF-8: a stray lead byte makes it read that character's
  // bytes past the end of the text. It only ever sees valid UTF-8.
  const std::string valid = brisel_core::text::replace_invalid_utf8(text);
  CLD2::Language language3[3];
  int percent3[3] = {0, 0, 0};
  int text_bytes = 0;
  bool reliable = false;
  const auto top =
      CLD2::DetectLanguageSummary(valid.data(), static_cast<int>(valid.size()), true, language3, percent3, &text_bytes, &reliable);
  if (top == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  std::string code = CLD2::LanguageCode(top);
  code = code.substr(0, code.find('-'));  // "zh-Hant" is Chinese
  if (code == "iw") code = "he";
  if (code == "nb" || code == "nn") code = "no";
  // The share of the text in the top language, halved when the detector does not vouch for it.
  double confidence = percent3[0] / 100.0;
  if (!reliable) confidence /= 2;
  return DetectedText{std::move(code), confidence};
}

SummaryLanguageDetection detect_summary_language(const std::vector<std::string>& texts) {
  std::map<std::string, std::size_t> weights;
  bool low_confidence = false;
  bool unsupported = false;
  for (const auto& raw : texts) {
    const std::string text = trim(raw);
    if (text.empty()) continue;
    const std::size_t letters = letter_count(text);
    if (letters < kMinLetters) continue;
    auto found = detect_text(text);
    if (!found || found->confidence < kMinConfidence) {
      low_confidence = true;
    } else if (found->code.size() != 2 || !text::language_name_from_code(found->code)) {
      unsupported = true;
    } else {
      weights[found->code] += letters;
    }
  }
  if (!weights.empty()) {
    std::size_t best = 0;
    for (const auto& [code, weight] : weights) best = std::max(best, weight);
    std::optional<std::string> winner;
    int holders = 0;
    for (const auto& [code, weight] : weights) {
      if (weight == best) {
        ++holders;
        winner = code;
      }
    }
    if (holders == 1) return {winner, SummaryLanguageDetectionReason::Detected};
    return {std::nullopt, SummaryLanguageDetectionReason::Tie};
  }
  if (low_confidence) return {std::nullopt, SummaryLanguageDetectionReason::LowConfidence};
  if (unsupported) return {std::nullopt, SummaryLanguageDetectionReason::Unsupported};
  return {std::nullopt, SummaryLanguageDetectionReason::Empty};
}

std::optional<std::string> detect_summary_language_from_text(std::string_view transcript) {
  auto detection = detect_summary_language({std::string(transcript)});
  if (detection.language) {
    log::info(kTarget, "Detected transcript summary language for normalization: {}", *detection.language);
    return detection.language;
  }
  log::info(kTarget, "Transcript summary language unknown for normalization: {}", value_name(detection.reason));
  return std::nullopt;
}

std::optional<std::string> read_detected_summary_language(database::Pool& pool, std::string_view meeting_id) {
  auto meeting = database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) {
    log::warn(kTarget, "Failed to read meeting metadata for detected summary language (meeting_id={}): {}", meeting_id,
              meeting.error().display());
    return std::nullopt;
  }
  if (!*meeting) {
    log::warn(kTarget, "Meeting not found while reading detected summary language: {}", meeting_id);
    return std::nullopt;
  }
  const auto& folder = (*meeting)->folder_path;
  if (!folder || trim(*folder).empty()) return std::nullopt;
  auto stored = read_detected_summary_language_from_metadata(*folder);
  if (!stored) {
    log::warn(kTarget, "Failed to read detected summary language metadata for meeting_id={}: {}", meeting_id, stored.error());
    return std::nullopt;
  }
  return *stored;
}

}  // namespace brisel_core::llm::summary_language
