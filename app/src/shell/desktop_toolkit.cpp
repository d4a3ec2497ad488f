/*
 * Implements the Desktop interface by forwarding its calls to free functions that do the work with
 * the toolkit and the X display. The class keeps no state besides a reference to the application,
 * so whatever must last between calls, such as the shortcut grabs, lives behind those functions.
 * Callers get it as a shared pointer to Desktop from the factory at the end and cannot name the
 * class.
 */
#include "shell/desktop_toolkit.h"

#include "dictation/native_hotkey/platform.h"
#include "dictation/xtest_keys.h"
#include "platform/x11_windows.h"
#include "shell/clipboard.h"
#include "shell/file_dialog.h"
#include "shell/global_shortcut_grab.h"
#include "shell/message_dialog.h"
#include "shell/problem_window.h"
#include "tray/indicator.h"
#include "tray/tray_presence.h"

namespace app_lib::shell {
namespace {

class ToolkitDesktop final : public Desktop {
 public:
  explicit ToolkitDesktop(AppHandle& app) : app_(app) {}

  std::optional<std::filesystem::path> pick_file(const std::string& title, const std::string& filter_name,
                                                 const std::vector<std::string>& extensions) override {
    // Without a desktop the answer is the same as for a cancelled dialog or one refused because
    // another is open, so a caller cannot tell these apart.
    if (!app_.has_desktop()) return std::nullopt;
    return open_file_dialog(app_, title, filter_name, extensions);
  }
  std::string show_message(const MessageRequest& request) override {
    // The request still gets an answer without a desktop, so the caller needs no separate case for
    // it.
    if (!app_.has_desktop()) return dismissed_answer(request);
    return open_message_dialog(app_, request);
  }
  bool show_problem_window(const ProblemNotice& notice) override { return run_problem_window(notice); }
  std::expected<std::shared_ptr<tray::desktop::TrayIcon>, std::string> make_tray_icon() override {
    return tray::indicator::make_indicator(app_);
  }
  bool tray_shown() override { return tray::tray_host::tray_shown_on_desktop(); }
  bool taskbar_shown() override { return tray::tray_host::taskbar_shown_on_desktop(); }
  std::expected<void, std::string> grab_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override {
    // The grab list is the main thread's and has no lock, so this call must already be there;
    // register_global_shortcut sees to that.
    return grab_global_shortcut(accelerator, std::move(handler));
  }
  std::expected<void, std::string> release_shortcuts() override {
    // Grabs are kept per process, not per object: this also drops those made through another
    // ToolkitDesktop. The release reports no failure, hence the unconditional success.
    release_global_shortcuts();
    return {};
  }
  std::optional<std::string> read_clipboard() override { return read_desktop_clipboard(app_); }
  std::expected<void, std::string> write_clipboard(const std::string& text) override { return write_desktop_clipboard(app_, text); }
  bool clear_own_clipboard_if(const std::function<bool(const std::string&)>& names) override {
    return clear_own_desktop_clipboard_if(app_, names);
  }
  std::expected<std::uint64_t, std::string> put_on_clipboard(const std::string& text) override { return put_on_desktop_clipboard(app_, text); }
  std::size_t clipboard_takes_of(std::uint64_t written) override { return desktop_clipboard_takes_of(written); }
  bool wait_clipboard_taken_by(std::uint64_t written, std::uint32_t window, std::size_t after, std::chrono::milliseconds bound) override {
    return wait_desktop_clipboard_taken_by(written, window, after, bound);
  }
  bool clipboard_holds(std::uint64_t written) override { return desktop_clipboard_holds(written); }
  std::expected<std::unique_ptr<dictation::text_insert::KeySimulator>, std::string> open_key_simulator() override {
    return dictation::text_insert::desktop::open_xtest_keys();
  }
  std::expected<void, std::string> listen_to_keys(dictation::native_hotkey::KeySender keys) override {
    return dictation::native_hotkey::platform::spawn_listener(std::move(keys));
  }
  bool keys_reachable(const std::vector<std::string>& names) override { return dictation::native_hotkey::platform::keys_reachable(names); }
  std::vector<platform::x11_windows::WindowInfo> list_windows() override { return platform::x11_windows::enumerate_windows(); }
  std::expected<std::uint32_t, std::string> keyboard_focus() override { return platform::x11_windows::keyboard_focus(); }

 private:
  AppHandle& app_;
};

}  // namespace

std::shared_ptr<Desktop> make_toolkit_desktop(AppHandle& app) { return std::make_shared<ToolkitDesktop>(app); }

}  // namespace app_lib::shell
