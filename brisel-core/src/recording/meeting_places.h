// Where on disk a meeting's recording can lie. Besides its folder, audio that the folder could not
// take when the recording stopped (its disk was full) waits in a folder of its own in the data
// folder, until the meeting's audio is finished and it is joined into the meeting's "audio.mp4".
// Until then it is part of the meeting: whatever removes the meeting's files removes it too.
#pragma once

#include <filesystem>
#include <vector>

namespace brisel_core::recording::meeting_places {

// <data>/held-audio: every meeting's held-audio folder is directly inside it.
std::filesystem::path held_audio_root(const std::filesystem::path& data_dir);

// <data>/held-audio/<the folder's file name>-<16 hexadecimal digits of a hash of its full path>:
// the name tells a person whose audio it is, the hash keeps two folders of the same name apart.
// Creates nothing.
std::filesystem::path held_audio_dir(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);

// Every place of the meeting's recording on disk, whether it exists or not: the folder itself,
// then its held-audio folder.
std::vector<std::filesystem::path> file_places(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);

}  // namespace brisel_core::recording::meeting_places
