// Whether an audio file on disk really holds its audio: a file counts only by what decodes from
// it, not by its name, its size or what its container states. A file cut short by a full disk
// keeps its name and often its header; only decoding it shows what is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace app_lib::audio::audio_check {

// The samples (per channel) the file's audio stream decodes to, to its end; none when it cannot be
// opened, has no audio stream, or fails to read or decode before its end.
std::optional<std::uint64_t> decoded_samples(const std::filesystem::path& file);

}  // namespace app_lib::audio::audio_check
