// What the back end asks of the desktop beyond its windows: a file picked, a question answered,
// the problem window, the tray icon, the global shortcuts' grab, the clipboard, the keys typed and
// listened to, the list of application windows. The desktop shell
// owns the toolkit's implementation (shell/desktop_toolkit.h, on the desktop side) and puts it in
// the application's handle when it starts; until then, and in programs that run no desktop (the
// unit tests, the benches), the handle holds the null desktop, which answers as a desktop that
// has none of these. Tests put in a desktop of their own to play the user.
//
// The rule the code keeps: every call answers, whichever desktop is in the handle, so a caller
// asks the handle's desktop and never looks first for a toolkit or a display; what a program
// without a desktop gets is the null desktop's answer written beside each call. The toolkit's
// dialogs (pick_file, show_message) answer as the null desktop's while the shell has not lent the
// application its windows (AppHandle::has_desktop()).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11_windows.h"
#include "shell/global_shortcut.h"
#include "shell/message_request.h"
#include "shell/problem_notice.h"

namespace app_lib::tray::desktop {
class TrayIcon;
}
namespace app_lib::dictation::text_insert {
class KeySimulator;
}
namespace app_lib::dictation::native_hotkey {
class KeySender;
}

namespace app_lib::shell {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Shows the dialog for one file, titled `title` over the main window, with one filter named
  // `filter_name` that allows `extensions` (without the dot), and waits for the user. Nothing when the user cancels or another file
  // dialog is open. Null desktop: nothing. Never on the main thread, which runs the dialog.
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title, const std::string& filter_name,
                                                         const std::vector<std::string>& extensions) = 0;

  // Shows the message dialog over the main window and waits for the user; answers the label of
  // the pressed button, dismissed_answer when the dialog is closed any other way. Null desktop:
  // dismissed_answer. Never on the main thread.
  virtual std::string show_message(const MessageRequest& request) = 0;

  // Shows the problem window and waits until the user quits or closes it, or a quit signal comes,
  // in a loop of its own; the process's other windows are hidden meanwhile. True when the user
  // chose the notice's `go_on` button. Null desktop: shows nothing, false. Main thread only.
  virtual bool show_problem_window(const ProblemNotice& notice) = 0;

  // The tray's status item, made with no menu yet. Null desktop: "there is no desktop to hold the
  // tray icon". Main thread only.
  virtual std::expected<std::shared_ptr<tray::desktop::TrayIcon>, std::string> make_tray_icon() = 0;
  // Whether the desktop shows tray icons now. Null desktop: false. Main thread only.
  virtual bool tray_shown() = 0;
  // Whether a taskbar or dock lists the application windows, minimized ones among them: a panel
  // among the window manager's windows. Null desktop: false. Main thread only.
  virtual bool taskbar_shown() = 0;

  // Grabs `accelerator` on the display for the whole session; `handler` runs on the main thread
  // for each press and each release. The error says why the grab failed. Null desktop: "there is
  // no desktop". Main thread only (register_global_shortcut carries it there).
  virtual std::expected<void, std::string> grab_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
  // Lets go of every grab. Null desktop: "there is no desktop". Main thread only.
  virtual std::expected<void, std::string> release_shortcuts() = 0;

  // The clipboard's text, none when it holds none. Null desktop: none. Any thread.
  virtual std::optional<std::string> read_clipboard() = 0;
  // Puts `text` on the clipboard. Null desktop: "no clipboard on this display". Any thread.
  virtual std::expected<void, std::string> write_clipboard(const std::string& text) = 0;
  // Empties the clipboard and the primary selection, each only while this program itself holds it
  // and its text is one `names` picks (another program's stays as it is); answers whether it
  // emptied either. Null desktop: false. Any thread.
  virtual bool clear_own_clipboard_if(const std::function<bool(const std::string&)>& names) = 0;
  // Puts `text` on the clipboard as `write_clipboard` does and answers the write's number, which the
  // calls below follow (shell/clipboard.h). Null desktop: "no clipboard on this display". Any thread.
  virtual std::expected<std::uint64_t, std::string> put_on_clipboard(const std::string& text) = 0;
  // How many times programs have taken the text of write `written`. Null desktop: 0. Any thread.
  virtual std::size_t clipboard_takes_of(std::uint64_t written) = 0;
  // Waits until the program that made `window` (this one too) has taken the text of write
  // `written`, in a take after its first `after`, or for `bound`; whether it did. Null desktop:
  // false at once. Any thread but the main one.
  virtual bool wait_clipboard_taken_by(std::uint64_t written, std::uint32_t window, std::size_t after, std::chrono::milliseconds bound) = 0;
  // Whether the clipboard still holds the text of write `written`. Null desktop: false. Any thread.
  virtual bool clipboard_holds(std::uint64_t written) = 0;

  // Synthetic key events on the display (dictation/text_insert.h), on a connection of their own.
  // The error says why there are none. Null desktop: "there is no desktop". Any thread.
  virtual std::expected<std::unique_ptr<dictation::text_insert::KeySimulator>, std::string> open_key_simulator() = 0;
  // Starts the key listener sending into `keys` (dictation/native_hotkey/platform.h) and waits
  // until it listens; the error is the listener's. Null desktop: "there is no desktop". Any thread.
  virtual std::expected<void, std::string> listen_to_keys(dictation::native_hotkey::KeySender keys) = 0;
  // Whether some key of the display gives each of these key names. Null desktop: false. Any thread.
  virtual bool keys_reachable(const std::vector<std::string>& names) = 0;
  // The window typed keys go to now (platform/x11_windows.h `keyboard_focus`); the error says in
  // plain words why none takes them. Null desktop: "there is no desktop". Any thread.
  virtual std::expected<std::uint32_t, std::string> keyboard_focus() = 0;

  // The application windows shown on screen (platform/x11_windows.h). Null desktop: none. Any
  // thread.
  virtual std::vector<platform::x11_windows::WindowInfo> list_windows() = 0;
};

// The desktop of a program that has none: each call answers as its comment above says.
class NullDesktop : public Desktop {
 public:
  std::optional<std::filesystem::path> pick_file(const std::string& title, const std::string& filter_name,
                                                 const std::vector<std::string>& extensions) override;
  std::string show_message(const MessageRequest& request) override;
  bool show_problem_window(const ProblemNotice& notice) override;
  std::expected<std::shared_ptr<tray::desktop::TrayIcon>, std::string> make_tray_icon() override;
  bool tray_shown() override;
  bool taskbar_shown() override;
  std::expected<void, std::string> grab_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
  std::expected<void, std::string> release_shortcuts() override;
  std::optional<std::string> read_clipboard() override;
  std::expected<void, std::string> write_clipboard(const std::string& text) override;
  bool clear_own_clipboard_if(const std::function<bool(const std::string&)>& names) override;
  std::expected<std::uint64_t, std::string> put_on_clipboard(const std::string& text) override;
  std::size_t clipboard_takes_of(std::uint64_t written) override;
  bool wait_clipboard_taken_by(std::uint64_t written, std::uint32_t window, std::size_t after, std::chrono::milliseconds bound) override;
  bool clipboard_holds(std::uint64_t written) override;
  std::expected<std::unique_ptr<dictation::text_insert::KeySimulator>, std::string> open_key_simulator() override;
  std::expected<void, std::string> listen_to_keys(dictation::native_hotkey::KeySender keys) override;
  bool keys_reachable(const std::vector<std::string>& names) override;
  std::expected<std::uint32_t, std::string> keyboard_focus() override;
  std::vector<platform::x11_windows::WindowInfo> list_windows() override;
};

}  // namespace app_lib::shell
