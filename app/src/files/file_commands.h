// The shell's file commands: writing a transcript file and reading an audio file for the pages.
// Files are read and written only inside the recordings folders and the application data folder.
#pragma once

#include <cstdint>

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::file_commands {

// The largest file read_audio_file answers: its bytes travel as a JSON array of numbers, built
// on the main thread.
inline constexpr std::uint64_t kMaxAudioFileBytes = 16u * 1024 * 1024;

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::file_commands
