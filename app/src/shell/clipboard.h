// The toolkit's CLIPBOARD selection (and, to empty it, PRIMARY), served on the main thread while
// the calling thread waits. The toolkit's desktop answers the clipboard's calls with it
// (shell/desktop.h); with a desktop only.
#pragma once

#include <chrono>
#include <cstddef>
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
// How many times programs have taken the text `write_desktop_clipboard` put there last. Any thread.
std::size_t desktop_clipboard_takes_so_far();
// Waits until the program that made `window` (an X window id; this program too) has taken the
// text `write_desktop_clipboard` put there last, in a take after the first `after`, or for
// `bound`; whether it did. Another program's take (a clipboard manager's copy) does not count.
// Not on the main thread, which serves the clipboard.
bool wait_desktop_clipboard_taken_by(std::uint32_t window, std::size_t after, std::chrono::milliseconds bound);
// Whether the clipboard still holds the text `write_desktop_clipboard` put there last. Any thread.
bool desktop_clipboard_still_ours();
// Empties the CLIPBOARD and PRIMARY selections that a window of this program owns and whose text
// `names` picks; whether it emptied either.
bool clear_own_desktop_clipboard_if(AppHandle& app, const std::function<bool(const std::string&)>& names);

}  // namespace app_lib::shell
