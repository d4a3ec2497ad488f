/*
 * Stands in for the desktop where there is none, keeping no state between calls. Calls that return
 * an expected value fail with a text the caller can show; the others give the empty, zero or false
 * answer.
 */
#include "shell/desktop.h"

#include "dictation/native_hotkey.h"
#include "dictation/text_insert.h"

namespace app_lib::shell {

std::optional<std::filesystem::path> NullDesktop::pick_file(const std::string&, const std::string&, const std::vector<std::string>&) {
  return std::nullopt;
}

// The caller still gets an answer that fits its request, the one for a dismissed message, though
// nobody was asked.
std::string NullDesktop::show_message(const MessageRequest& request) { return dismissed_answer(request); }

bool NullDesktop::show_problem_window(const ProblemNotice&) { return false; }

std::expected<std::shared_ptr<tray::desktop::TrayIcon>, std::string> NullDesktop::make_tray_icon() {
  return std::unexpected(std::string("there is no desktop to hold the tray icon"));
}

bool NullDesktop::tray_shown() { return false; }

bool NullDesktop::taskbar_shown() { return false; }

// The handler is dropped uncalled, so a caller must take the error as the sign that the shortcut
// will never fire.
std::expected<void, std::string> NullDesktop::grab_shortcut(const Accelerator&, ShortcutHandler) {
  return std::unexpected(std::string("there is no desktop"));
}

std::expected<void, std::string> NullDesktop::release_shortcuts() { return std::unexpected(std::string("there is no desktop")); }

std::optional<std::string> NullDesktop::read_clipboard() { return std::nullopt; }

// The predicate is never called, since there is no text to show it.
bool NullDesktop::clear_own_clipboard_if(const std::function<bool(const std::string&)>&) { return false; }

std::expected<void, std::string> NullDesktop::write_clipboard(const std::string&) {
  return std::unexpected(std::string("no clipboard on this display"));
}

// No write number is ever handed out, which is why the three calls below can answer 0 or false for
// any number.
std::expected<std::uint64_t, std::string> NullDesktop::put_on_clipboard(const std::string&) {
  return std::unexpected(std::string("no clipboard on this display"));
}

std::size_t NullDesktop::clipboard_takes_of(std::uint64_t) { return 0; }

// Returns at once instead of using up the time bound, as no take can come.
bool NullDesktop::wait_clipboard_taken_by(std::uint64_t, std::uint32_t, std::size_t, std::chrono::milliseconds) { return false; }

bool NullDesktop::clipboard_holds(std::uint64_t) { return false; }

std::expected<std::unique_ptr<dictation::text_insert::KeySimulator>, std::string> NullDesktop::open_key_simulator() {
  return std::unexpected(std::string("there is no desktop"));
}

std::expected<void, std::string> NullDesktop::listen_to_keys(dictation::native_hotkey::KeySender) {
  return std::unexpected(std::string("there is no desktop"));
}

bool NullDesktop::keys_reachable(const std::vector<std::string>&) { return false; }

// An error rather than window id 0, so that no caller mistakes the answer for a window.
std::expected<std::uint32_t, std::string> NullDesktop::keyboard_focus() { return std::unexpected(std::string("there is no desktop")); }

std::vector<platform::x11_windows::WindowInfo> NullDesktop::list_windows() { return {}; }

}  // namespace app_lib::shell
