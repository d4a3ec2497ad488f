// The length of a recording as its container header states it.
#pragma once

#include <filesystem>
#include <optional>

namespace brisel_core::partial {

// The duration that the container header of an audio or video file states, in seconds, without
// decoding anything. None for WebM, Matroska and WMA files (whose headers cannot be trusted for
// it), for a file that cannot be opened or probed, where the header states no length, and where
// the file does not hold the packets up to the length it states (a file cut short).
std::optional<double> probe_audio_duration(const std::filesystem::path& path);

}  // namespace brisel_core::partial
