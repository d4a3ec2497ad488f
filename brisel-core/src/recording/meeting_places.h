// Where on disk a meeting's recording can lie. Besides its folder, audio that the folder could not
// take when the recording stopped (its disk was full) waits in a folder of its own in the data
// folder, until the meeting's audio is finished and it is joined into the meeting's "audio.mp4";
// and an online meeting's microphone and system audio wait apart for its speaker separation.
// Until then they are part of the meeting: whatever removes the meeting's files removes them too.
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

// <data>/tmp_diarization/<the folder's file name>: the microphone's and the system's audio apart
// (mic_only.wav, sys_only.wav), written while an online meeting records, for its speaker
// separation, which removes them when it is done. Creates nothing.
std::filesystem::path per_source_audio_dir(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);
std::filesystem::path per_source_audio_root(const std::filesystem::path& data_dir);

// Every place of the meeting's recording on disk, whether it exists or not: the folder itself,
// then its held-audio folder, then its per-source audio. Without a data folder, the folder alone.
std::vector<std::filesystem::path> file_places(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);

// The places beside the folder go with the meeting: removed when its files are removed, moved when
// an erasure gives its folder a new name (so a separation still finds its per-source audio). Both
// answer the places that are still there afterwards, and log nothing (the names may hold a person
// being erased).
std::vector<std::filesystem::path> remove_places_beside(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);
std::vector<std::filesystem::path> move_places_beside(const std::filesystem::path& data_dir, const std::filesystem::path& old_folder,
                                                      const std::filesystem::path& new_folder);

}  // namespace brisel_core::recording::meeting_places
