// The toolkit's CLIPBOARD selection (and, to empty it, PRIMARY), served on the main thread while
// the calling thread waits. The toolkit's desktop answers the clipboard's calls with it
// (shell/desktop.h); with a desktop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::shell {

// The clipboard's text, or none when it holds no text.
std::optional<std::string> read_desktop_clipboard(AppHandle& app);
// Puts `text` on the clipboard; the error when the display has none.
std::expected<void, std::string> write_desktop_clipboard(AppHandle& app, const std::string& text);
// How many times a program (this one too) has taken a text `write_desktop_clipboard` put on the
// clipboard; counts up for the process's life. Any thread.
std::uint64_t desktop_clipboard_times_taken();
// Waits until that count is past `seen`, or for `bound`; whether it got past. Not on the main
// thread, which serves the clipboard.
bool wait_desktop_clipboard_taken_after(std::uint64_t seen, std::chrono::milliseconds bound);
// Empties the CLIPBOARD and PRIMARY selections that a window of this program owns and whose text
// `names` picks; whether it emptied either.
bool clear_own_desktop_clipboard_if(AppHandle& app, const std::function<bool(const std::string&)>& names);

}  // namespace app_lib::shell
