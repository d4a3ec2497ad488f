// Finding the FFmpeg program that encodes and joins a recording's checkpoints (and converts the
// files the audio decoder cannot read). Searched once per process; the answer, "not found"
// included, stands until the process ends.
//
// On this platform FFmpeg comes from the system's packages: nothing is downloaded, no shell
// start-up file is edited, and neither the working directory nor a relative PATH entry is
// searched, so that a file dropped in whatever folder the program was started from is never run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::audio::ffmpeg {

// The located FFmpeg, searched on the first call (callers meanwhile wait for the same answer).
std::optional<std::filesystem::path> find_ffmpeg_path();

// The places the search looks at, in its order.
struct SearchPlaces {
  std::optional<std::filesystem::path> executable_dir;  // the running program's folder
  std::optional<std::string> path_variable;            // PATH
  std::optional<std::filesystem::path> home;           // HOME
};

// The places of this process.
SearchPlaces current_places();

// The search: "ffmpeg" as a regular file beside the program; an executable regular file "ffmpeg"
// in an absolute PATH folder; anything named "ffmpeg" in $HOME/.local/bin; anything named
// "ffmpeg" in the program's "../Resources" folder. Logs at debug level, and at error level when
// nothing is found.
std::optional<std::filesystem::path> search_ffmpeg(const SearchPlaces& places);

// The search over this process's places; runs as the initialiser of the process-wide answer.
std::optional<std::filesystem::path> find_ffmpeg_path_internal();

}  // namespace app_lib::audio::ffmpeg
