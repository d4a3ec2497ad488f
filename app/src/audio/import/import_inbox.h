// Files handed to the program from outside (the desktop opening a file with it, or a launch with
// file arguments) are taken into a private inbox: the first importable one is copied, on a thread
// of its own, into a fresh folder under the cache folder's "import-inbox", and the pages are told
// so they can offer to import it. The copy lives until the import from it ends, the pages discard
// it, or the next start sweeps the inbox.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::import_inbox {

// Takes in the first acceptable local file of `urls` and returns at once; the copy runs on its
// own thread and ends with "import-file-opened" (the copy's path) or "import-file-rejected".
void handle_opened(shell::AppHandle& app, const std::vector<std::string>& urls);

// `import-inbox` in the cache folder, or nothing without a cache folder.
std::optional<std::filesystem::path> inbox_root(shell::AppHandle& app);

// An audio, video or transcript extension (compared in lower case). A name without a full stop,
// or whose only full stop is its first character, has none.
bool accepts_file_name(std::string_view name);

// The copy's name: path separators, colons and control characters become "_", white space at the
// ends and full stops at the start go, and an empty result becomes "import".
std::string safe_file_name(std::string_view name);

// Copies `source` into a new folder of its own inside `inbox`; the copy's path, or the system's
// reason. Only regular files are copied, and only as far as the file system holding the inbox has
// room: a copy that would not fit is refused before it starts, and one that outgrows the room
// while it runs (a file still being written) is removed.
std::expected<std::filesystem::path, std::string> bring_in(const std::filesystem::path& inbox, const std::filesystem::path& source);
// As above with the room given, in bytes, in place of the file system's free space.
std::expected<std::filesystem::path, std::string> bring_in(const std::filesystem::path& inbox, const std::filesystem::path& source,
                                                           std::optional<std::uint64_t> room);

// The application's slot through which the pages take the copy most recently taken in, each path once.
void set_pending(shell::AppHandle& app, std::string path);
std::optional<std::string> take_pending(shell::AppHandle& app);

// Removes the folder of one inbox copy, and never anything outside the inbox. Compares the normal
// forms of the paths by their parts ("." parts and repeated or trailing separators dropped, a path
// with ".." refused); links are not resolved.
void discard_if_inbox(shell::AppHandle& app, std::string_view path);

// Removes the whole inbox; the first step of start-up.
void sweep(shell::AppHandle& app);

// Removes the inbox copies (each with its folder) whose file name `which` picks, every copy when
// it is empty; the copy waiting for the pages goes from the slot with its file. What a removal of
// the user's data calls: delete-everything empties the inbox, an erasure takes the copies named
// after the person. Answers how many copies could not be removed.
std::uint64_t remove_copies(shell::AppHandle& app, const std::function<bool(std::string_view name)>& which = {});

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::import_inbox
