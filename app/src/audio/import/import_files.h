// The files an import accepts: the extension lists of the import and attach dialogs, the check and
// description of a chosen file, the date a page gives an imported meeting, and the file a dialog
// hands back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/date_time.h"

namespace app_lib::audio::import {

// Lower case, in the order of the dialog filter and of the "Supported" list.
inline constexpr std::array<std::string_view, 20> AUDIO_EXTENSIONS = {"mp4", "m4a", "m4b", "mov", "3gp", "wav", "mp3",
                                                                      "flac", "ogg", "oga", "opus", "aac", "aiff", "aif",
                                                                      "caf", "amr", "3ga", "mkv", "webm", "wma"};
inline constexpr std::array<std::string_view, 3> TRANSCRIPT_EXTENSIONS = {"srt", "vtt", "txt"};

// The largest file an import takes: 20 GiB.
inline constexpr std::uint64_t kMaxImportBytes = 20ULL << 30;

// A validated file as the pages see it.
struct AudioFileInfo {
  std::string path;  // as passed, invalid UTF-8 replaced
  std::string filename;  // the stem, or "Imported Audio"
  double duration_seconds = 0.0;
  std::uint64_t size_bytes = 0;
  std::string format;  // the extension in upper case
};
void to_json(nlohmann::json& j, const AudioFileInfo& info);

// Whether `extension` (without the dot, any case) is one of AUDIO_EXTENSIONS.
bool is_audio_extension(std::string_view extension);

// Checks a recording or transcript file and describes it. The length of a recording comes from
// its container header; where the header cannot tell, the whole file is decoded. Blocks: it reads
// the file system and may decode the whole file.
std::expected<AudioFileInfo, std::string> validate_audio_file(const std::filesystem::path& path);

// The file the pages name, as the file system takes it: a name may hold any character but NUL,
// line breaks included (the import takes such a file as it is). An empty text or one holding NUL
// names no file: "File does not exist: {}".
std::expected<std::filesystem::path, std::string> named_file(const std::string& text);

// The meeting date given with an import: none for absent or blank text; an RFC 3339 time as that
// instant; a "YYYY-MM-DD" date as noon local time that day (the earlier instant when noon occurs
// twice). Fails with "'{}' is not a date (expected YYYY-MM-DD)" or "'{}' is not a valid local
// date" (the trimmed text). The local zone is the system's: TZ, else /etc/localtime, else UTC.
std::expected<std::optional<brisel_core::database::DateTimeUtc>, std::string> parse_meeting_date(const std::optional<std::string>& text);

// The file a dialog chose, a path or a URL, as a path text: a file URL is turned into its path;
// another URL fails with "Could not open the chosen file: {}".
std::expected<std::string, std::string> picked_path(const std::string& choice);

}  // namespace app_lib::audio::import
