/*
 * Locates a meeting's audio in two passes: fixed file names first, then a scan of the folder by
 * extension. Filesystem errors are not reported on their own; they lead to the next candidate or
 * to the common not-found text.
 */
#include "audio_files/audio_files.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "text/unicode.h"

namespace brisel_core::audio_files {

namespace {

// The order is the precedence: with both "audio.mp4" and "audio.wav" present, the first wins.
constexpr std::array<std::string_view, 10> kKnownNames = {"audio.mp4", "audio.m4a",     "audio.wav", "audio.mp3",  "audio.flac",
                                                          "audio.ogg", "recording.mp4", "audio.mkv", "audio.webm", "audio.wma"};

constexpr std::array<std::string_view, 20> kAudioExtensions = {"mp4", "m4a", "m4b", "mov", "3gp", "wav",  "mp3",  "ogg",  "oga",  "aac",
                                                               "aif", "caf", "amr", "3ga", "mkv", "wma", "flac", "opus", "aiff", "webm"};

bool has_audio_extension(const std::filesystem::path& path) {
  // Lower-casing lets "Talk.MP3" match "mp3", so the entries of the table must stay in lower case
  // and without a dot.
  std::string extension = text::ascii_lower(text::replace_invalid_utf8(path.extension().string()));
  if (extension.empty()) return false;
  extension.erase(0, 1);  // the dot
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) != kAudioExtensions.end();
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_audio_file(const std::filesystem::path& meeting_folder) {
  for (const auto name : kKnownNames) {
    auto candidate = meeting_folder / name;
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  std::error_code ec;
  // Listing order is unspecified, so with several matching files the one returned may differ
  // between systems.
  std::filesystem::directory_iterator it(meeting_folder, ec);
  if (!ec) {
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (has_audio_extension(it->path())) return it->path();
    }
  }
  return std::unexpected("No audio file found in: " + meeting_folder.string());
}

}  // namespace brisel_core::audio_files
