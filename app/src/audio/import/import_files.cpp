#include "audio/import/import_files.h"

#include <date/tz.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "audio/codec/decoder.h"
#include "audio/import/import.h"
#include "importing/transcript.h"
#include "log/log.h"
#include "partial/duration.h"
#include "text/unicode.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using brisel_core::database::DateTimeUtc;
namespace text = brisel_core::text;

std::string joined(auto const& list) {
  std::string out;
  for (std::string_view item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The part after the last dot of the file name, lower-cased; empty when there is none or it is
// not UTF-8.
std::string lower_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() <= 1) return {};
  extension.erase(0, 1);
  if (!text::is_valid_utf8(extension)) return {};
  return text::to_lower(extension);
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read error"));
  return bytes;
}

std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The length a RIFF/WAVE header states for sample-per-block codings (PCM, float, A-law, mu-law):
// the data chunk's size in blocks over the sample rate. Read here rather than by the libraries,
// whose reader walks every chunk after the data to the end of the file: on a long file with a
// zero-filled tail that is billions of reads before anything is answered.
std::optional<double> wav_header_duration(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  std::uint32_t rate = 0;
  std::uint32_t block_align = 0;
  std::uint32_t coding = 0;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    const std::uint32_t size = little_endian(head + 4, 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fmt_chunk[16];
      if (size < sizeof fmt_chunk || !in.read(reinterpret_cast<char*>(fmt_chunk), sizeof fmt_chunk)) return std::nullopt;
      coding = little_endian(fmt_chunk, 2);
      rate = little_endian(fmt_chunk + 4, 4);
      block_align = little_endian(fmt_chunk + 12, 2);
      in.seekg(static_cast<std::streamoff>(size - sizeof fmt_chunk + (size & 1)), std::ios::cur);
    } else if (std::memcmp(head, "data", 4) == 0) {
      constexpr std::uint32_t kPcm = 1, kFloat = 3, kAlaw = 6, kMulaw = 7, kExtensible = 0xFFFE;
      const bool per_sample = coding == kPcm || coding == kFloat || coding == kAlaw || coding == kMulaw || coding == kExtensible;
      // 0 and 0xFFFFFFFF are what writers that never went back to fill in the size leave.
      if (!per_sample || rate == 0 || block_align == 0 || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      // A file cut short keeps the size of the whole: only the samples it holds count.
      std::error_code ec;
      const auto file_size = fs::file_size(path, ec);
      const auto at = in.tellg();
      const std::uint64_t held = ec || at < 0 ? size : std::min<std::uint64_t>(size, file_size - static_cast<std::uint64_t>(at));
      return static_cast<double>(held / block_align) / rate;
    } else {
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    if (!in) return std::nullopt;
  }
  return std::nullopt;
}

// The length of a recording: the header's, else (no length stated, or one the file does not hold)
// a whole decode's.
std::expected<double, std::string> media_duration(const fs::path& path, std::string_view extension) {
  std::optional<double> seconds = extension == "wav" ? wav_header_duration(path) : std::nullopt;
  if (!seconds) seconds = brisel_core::partial::probe_audio_duration(path);
  if (seconds && std::isfinite(*seconds) && *seconds >= 0) {
    brisel_core::log::debug(kTarget, "Got duration from metadata: {:.2f}s (fast path)", *seconds);
    return *seconds;
  }
  brisel_core::log::warn(kTarget, "Metadata extraction failed: {}, falling back to full decode",
                         "the container header states no length the file holds");
  auto decoded = decoder::decode_audio_file_with_progress(path);
  if (!decoded) return std::unexpected(decoded.error());
  return decoded->duration_seconds;
}

// "%Y-%m-%d": a year of one or more digits, a month and a day of one or two, naming a real day.
std::optional<date::year_month_day> calendar_date(std::string_view text) {
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t begin = at;
    while (at < text.size() && at - begin < (k == 0 ? 6 : 2) && text[at] >= '0' && text[at] <= '9') {
      parts[k] = parts[k] * 10 + (text[at] - '0');
      ++at;
    }
    if (at == begin) return std::nullopt;
    if (k < 2) {
      if (at >= text.size() || text[at] != '-') return std::nullopt;
      ++at;
    }
  }
  if (at != text.size()) return std::nullopt;
  const date::year_month_day day{date::year(parts[0]), date::month(static_cast<unsigned>(parts[1])),
                                 date::day(static_cast<unsigned>(parts[2]))};
  if (!day.ok()) return std::nullopt;
  return day;
}

// The zone local times are read in, as the C library reads them: TZ when it names a zone of the
// system's data (a leading ':' or the data folder's path allowed), else /etc/localtime; null when
// neither can be read, and local time is then UTC.
const date::time_zone* local_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";
    if (name.starts_with(kZoneFolder)) name.remove_prefix(kZoneFolder.size());
    try {
      return date::locate_zone(name);
    } catch (const std::exception& e) {
      brisel_core::log::warn(kTarget, "TZ names no known zone ({}); using the system's zone", e.what());
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception& e) {
    brisel_core::log::warn(kTarget, "Local time zone unknown ({}); reading the date as UTC", e.what());
    return nullptr;
  }
}

}  // namespace

void to_json(nlohmann::json& j, const AudioFileInfo& info) {
  j = nlohmann::json{{"path", info.path},
                     {"filename", info.filename},
                     {"duration_seconds", info.duration_seconds},
                     {"size_bytes", info.size_bytes},
                     {"format", info.format}};
}

bool is_audio_extension(std::string_view extension) {
  const std::string lower = text::to_lower(extension);
  return std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), lower) != AUDIO_EXTENSIONS.end();
}

std::expected<AudioFileInfo, std::string> validate_audio_file(const fs::path& path) {
  const std::string shown = text::replace_invalid_utf8(path.string());
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return std::unexpected("File does not exist: " + shown);

  const std::string extension = lower_extension(path);
  const bool transcript = brisel_core::importing::transcript::is_transcript_extension(extension);
  if (!transcript && !is_audio_extension(extension)) {
    return std::unexpected("Unsupported format: ." + extension + ". Supported: " + joined(AUDIO_EXTENSIONS) + ", " +
                           joined(TRANSCRIPT_EXTENSIONS));
  }

  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected("Cannot read file: " + ec.message());
  if (size == 0) {
    return std::unexpected(std::string(
        "The file is empty (0 bytes). If it lives in iCloud or another cloud folder, wait for it to finish downloading and try again."));
  }
  if (size > kMaxImportBytes) {
    return std::unexpected(fmt::format("File too large: {:.2f}GB. Maximum supported size is {}GB",
                                       static_cast<double>(size) / static_cast<double>(1ULL << 30), kMaxImportBytes >> 30));
  }

  AudioFileInfo info;
  info.path = shown;
  const std::string stem = path.stem().string();
  info.filename = !stem.empty() && text::is_valid_utf8(stem) ? stem : "Imported Audio";
  info.size_bytes = size;
  info.format = text::to_upper(extension);

  if (transcript) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected("Cannot read file: " + bytes.error());
    auto parsed = brisel_core::importing::transcript::parse_transcript(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    info.duration_seconds = parsed->duration_seconds();
  } else {
    auto seconds = media_duration(path, extension);
    if (!seconds) return std::unexpected(seconds.error());
    info.duration_seconds = *seconds;
  }
  return info;
}

std::expected<fs::path, std::string> named_file(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::unexpected("File does not exist: " + text::replace_invalid_utf8(text));
  return fs::path(text);
}

std::expected<std::optional<DateTimeUtc>, std::string> parse_meeting_date(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  const std::string trimmed(text::trim_unicode_space(*given));
  if (trimmed.empty()) return std::nullopt;
  if (auto instant = brisel_core::database::parse_rfc3339(trimmed)) return *instant;

  const auto day = calendar_date(trimmed);
  if (!day) return std::unexpected("'" + trimmed + "' is not a date (expected YYYY-MM-DD)");
  const auto not_local = [&] { return std::unexpected("'" + trimmed + "' is not a valid local date"); };
  // Outside these years noon of the day has no instant in the stored range.
  if (day->year() < date::year(1678) || day->year() > date::year(2261)) return not_local();

  const date::local_seconds noon = date::local_days(*day) + std::chrono::hours(12);
  date::sys_seconds instant;
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) {
    instant = date::sys_seconds(noon.time_since_epoch());
  } else {
    const date::local_info info = zone->get_info(noon);
    if (info.result == date::local_info::nonexistent) return not_local();
    // Unique, or the earlier of two: the offset in force before the change.
    instant = date::sys_seconds(noon.time_since_epoch()) - info.first.offset;
  }
  return DateTimeUtc(std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()));
}

std::expected<std::string, std::string> picked_path(const std::string& choice) {
  // A URL has a scheme of at least two letters; "C:" or a plain path does not.
  const auto colon = choice.find(':');
  const bool url = colon != std::string::npos && colon > 1 && choice.compare(colon, 3, "://") == 0 &&
                   std::all_of(choice.begin(), choice.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                   });
  if (!url) return text::replace_invalid_utf8(choice);
  GError* error = nullptr;
  gchar* file = g_filename_from_uri(choice.c_str(), nullptr, &error);
  if (file == nullptr) {
    std::string reason = error ? error->message : "not a local file";
    if (error) g_error_free(error);
    return std::unexpected("Could not open the chosen file: " + reason);
  }
  std::string path = text::replace_invalid_utf8(file);
  g_free(file);
  return path;
}

}  // namespace app_lib::audio::import
