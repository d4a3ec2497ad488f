// The user's recording preferences and the default recordings folder.
#pragma once

#include <filesystem>

namespace app_lib::audio::recording_preferences {

// "brisel-recordings" in the user's videos folder; without one, in the documents folder; without
// either, "./brisel-recordings" under the working directory. Neither creates nor checks it.
std::filesystem::path get_default_recordings_folder();

}  // namespace app_lib::audio::recording_preferences
