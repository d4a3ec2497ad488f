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
// Puts `text` on the clipboard, as `write_desktop_clipboard` does; answers the write's number, by
// which the calls below follow that text alone (a later write of this program's own is another).
std::expected<std::uint64_t, std::string> put_on_desktop_clipboard(AppHandle& app, const std::string& text);
// How many times programs have taken the text of write `written`. Any thread.
std::size_t desktop_clipboard_takes_of(std::uint64_t written);
// Waits until the program that made `window` (an X window id; this program too) has taken the
// text of write `written`, in a take after its first `after`, or for `bound`; whether it did.
// Another program's take (a clipboard manager's copy) does not count; the wait ends once another
// text is on the clipboard. Not on the main thread, which serves the clipboard.
bool wait_desktop_clipboard_taken_by(std::uint64_t written, std::uint32_t window, std::size_t after, std::chrono::milliseconds bound);
// Whether the clipboard still holds the text of write `written`. Any thread.
bool desktop_clipboard_holds(std::uint64_t written);
// Empties the CLIPBOARD and PRIMARY selections that a window of this program owns and whose text
// `names` picks; whether it emptied either.
bool clear_own_desktop_clipboard_if(AppHandle& app, const std::function<bool(const std::string&)>& names);

}  // namespace app_lib::shell
