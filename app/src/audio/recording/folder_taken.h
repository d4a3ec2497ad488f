// The library's answer to "is this name free for a meeting's folder" (meeting_places::FolderTaken):
// asked by every picker of a meeting folder's name (a recording's first folder and its "_2", the
// storable name given to a folder the user renamed, the folder a recording goes on in, an
// import's folder) besides the disk's own answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "audio/recording/followed_record.h"
#include "recording/meeting_places.h"

namespace brisel_core::database {
class Pool;
}

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::folder_taken {

// A name is taken when a meeting's row names it (meetings.folder_path), a removal not finished
// yet marks it (meeting_removals), or the followed record in `data_dir` names it as a recording's
// folder or one of its names, other than the recording `own_record` (its own earlier names are
// its own to take again). Asked live at each pick, from any thread; a library that cannot be read
// answers taken, so the next name is tried rather than one that may be another meeting's.
brisel_core::recording::meeting_places::FolderTaken in_library(std::shared_ptr<brisel_core::database::Pool> pool,
                                                                std::optional<std::filesystem::path> data_dir,
                                                                std::string own_record = {});

// The application's library, and with `with_records` its data folder's followed record (a
// recording's places add that themselves, leaving out their own entry). Nothing when the library
// is not open.
brisel_core::recording::meeting_places::FolderTaken of_app(shell::AppHandle& app, bool with_records = true);

// As `in_library`, for the start alone, which is the only writer of the followed record while it
// looks (the sole copy, before the pages): `record` is the record as the start keeps it, read once
// and kept current by the start, so that each of thousands of folders is not a read of the file.
brisel_core::recording::meeting_places::FolderTaken in_start(brisel_core::database::Pool& pool, const std::vector<followed_record::Entry>& record,
                                                              std::string own_record);
// The same, for the followed record alone.
bool followed_elsewhere(const std::filesystem::path& data_dir, const std::filesystem::path& folder, const std::string& own_record);

// Both answers: taken when either says so (an empty one says nothing).
brisel_core::recording::meeting_places::FolderTaken either(brisel_core::recording::meeting_places::FolderTaken first,
                                                            brisel_core::recording::meeting_places::FolderTaken second);

}  // namespace app_lib::audio::folder_taken
