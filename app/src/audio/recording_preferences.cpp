#include "audio/recording_preferences.h"

#include <glib.h>

namespace app_lib::audio::recording_preferences {

std::filesystem::path get_default_recordings_folder() {
  // The desktop's user folders (XDG user dirs); the videos folder stands where macOS has Movies.
  for (const auto which : {G_USER_DIRECTORY_VIDEOS, G_USER_DIRECTORY_DOCUMENTS}) {
    if (const gchar* dir = g_get_user_special_dir(which); dir && *dir) return std::filesystem::path(dir) / "brisel-recordings";
  }
  return std::filesystem::path(".") / "brisel-recordings";
}

}  // namespace app_lib::audio::recording_preferences
