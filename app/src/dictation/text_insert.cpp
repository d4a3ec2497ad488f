#include "dictation/text_insert.h"

#include <future>
#include <thread>

#include "log/log.h"
#include "shell/desktop.h"
#include "sync/clock.h"
#include "text/unicode.h"

namespace app_lib::dictation::text_insert {
namespace {

constexpr std::string_view kTarget = "app_lib::dictation::text_insert::desktop";
constexpr auto kBeforePaste = std::chrono::milliseconds(50);

// The shortcut, step by step, into `target` alone: the desktop is held from before the first key
// to after the last, so the window that was checked is the one the keys reach. A desktop that
// cannot be held for `target` types nothing (a `Focus` failure); otherwise the first failing key
// step ends it. Destroying the simulator lets go of a key still held, then of the desktop.
std::expected<void, PasteFailure> paste(const Desktop& desktop, std::uint32_t target) {
  using Step = PasteFailure::Step;
  auto simulator = desktop.open_simulator();
  if (!simulator) return std::unexpected(PasteFailure{"Failed to initialize input simulator: " + simulator.error(), Step::Keys, true});
  auto& keys = **simulator;
  if (auto r = keys.hold_for(target); !r) return std::unexpected(PasteFailure{"No window can take the paste: " + r.error(), Step::Focus, true});
  if (auto r = keys.press_modifier(); !r) return std::unexpected(PasteFailure{"Failed to press modifier key: " + r.error(), Step::Keys, true});
  if (auto r = keys.click_v(); !r) return std::unexpected(PasteFailure{"Failed to send 'v' key: " + r.error(), Step::Keys, true});
  if (auto r = keys.release_modifier(); !r) return std::unexpected(PasteFailure{"Failed to release modifier key: " + r.error(), Step::Keys, true});
  return {};
}

}  // namespace

std::expected<void, PasteFailure> insert_text_at_cursor(const std::string& text, const Desktop& desktop) {
  using Step = PasteFailure::Step;
  if (!desktop.is_trusted()) {
    return std::unexpected(PasteFailure{
        "Brisel needs Accessibility permission to type dictated text. Enable it in System Settings -> Privacy & Security -> "
        "Accessibility, then try dictation again.",
        Step::Permission, false});
  }
  if (text.empty()) return {};
  auto clipboard = desktop.open_clipboard();
  if (!clipboard) return std::unexpected(PasteFailure{"Failed to access clipboard: " + clipboard.error(), Step::Clipboard, false});
  // Only text is kept: an image or files on the clipboard are replaced for good.
  const auto previous = (*clipboard)->read_text();
  if (auto written = (*clipboard)->write_text(text); !written) {
    return std::unexpected(PasteFailure{"Failed to set clipboard text: " + written.error(), Step::Clipboard, false});
  }
  desktop.wait(kBeforePaste);
  // Keys typed while no window takes them go nowhere (the focus on the window manager's own window
  // after a switch to an empty workspace): none are typed, and the words stay on the clipboard.
  const auto target = desktop.focused_window();
  if (!target) return std::unexpected(PasteFailure{"No window can take the paste: " + target.error(), Step::Focus, true});
  // Only a take after the keys are typed is the paste's: a program that reads each new text as it
  // comes (a clipboard history of its own) took the words before it saw the keys.
  const auto takes_before = (*clipboard)->takes_so_far();
  // Nothing typed, or a key step failed: the words stay on the clipboard for the user to paste.
  if (auto pasted = paste(desktop, *target); !pasted) return std::unexpected(pasted.error());
  // The application reads the clipboard after the key events, when it gets to them: the earlier
  // text comes back only once that application has taken the words, however long it took (up to
  // the bound), so that a busy one never pastes the earlier text instead. Only its own take counts:
  // a clipboard manager copies every new text whenever it likes.
  if (!(*clipboard)->wait_taken_by(*target, takes_before, kTakenWithin)) {
    // The words are on the clipboard still, unless a program has put its own text there meanwhile
    // (a clipboard manager that keeps them by holding a copy of its own leaves them there).
    const bool on_clipboard = (*clipboard)->still_ours() || (*clipboard)->read_text() == text;
    return std::unexpected(PasteFailure{"The window with the keyboard focus took nothing from the clipboard", Step::NotTaken, on_clipboard});
  }
  // What a program put on the clipboard meanwhile (the user copied something) is not replaced.
  if (previous && (*clipboard)->still_ours()) {
    if (auto restored = (*clipboard)->write_text(*previous); !restored) {
      brisel_core::log::warn(kTarget, "Dictation: failed to restore previous clipboard contents: {}", restored.error());
    }
  }
  brisel_core::log::info(kTarget, "Dictation: inserted {} chars at cursor via paste", brisel_core::text::count_chars(text));
  return {};
}

}  // namespace app_lib::dictation::text_insert

namespace app_lib::dictation::text_insert::desktop {
namespace {

// The desktop's clipboard, through the application's desktop; opened only with a desktop.
class SystemClipboard final : public Clipboard {
 public:
  // Keeps a reference, so app must outlive the object. The methods use app_.desktop() untested:
  // whoever creates one checks has_desktop() first.
  explicit SystemClipboard(shell::AppHandle& app) : app_(app) {}

  std::optional<std::string> read_text() override { return app_.desktop()->read_clipboard(); }

  std::expected<void, std::string> write_text(const std::string& text) override {
    auto written = app_.desktop()->put_on_clipboard(text);
    if (!written) return std::unexpected(written.error());
    written_ = *written;
    return {};
  }

  // Each follows the text this clipboard wrote last: a later write elsewhere in the program (a
  // Copy in the pages) is another text.
  std::size_t takes_so_far() override { return app_.desktop()->clipboard_takes_of(written_); }

  bool wait_taken_by(std::uint32_t window, std::size_t after, std::chrono::milliseconds bound) override {
    return app_.desktop()->wait_clipboard_taken_by(written_, window, after, bound);
  }

  bool still_ours() override { return app_.desktop()->clipboard_holds(written_); }

 private:
  shell::AppHandle& app_;
  std::uint64_t written_ = 0;  // none written yet
};

}  // namespace

Desktop x11_desktop(shell::AppHandle& app) {
  Desktop desktop;
  // X11 has no accessibility gate on synthetic keys.
  desktop.is_trusted = [] { return true; };
  desktop.open_clipboard = [&app]() -> std::expected<std::unique_ptr<Clipboard>, std::string> {
    if (!app.has_desktop()) return std::unexpected(std::string("no display"));
    return std::make_unique<SystemClipboard>(app);
  };
  desktop.open_simulator = [&app] { return app.desktop()->open_key_simulator(); };
  desktop.focused_window = [&app] { return app.desktop()->keyboard_focus(); };
  desktop.wait = [](std::chrono::milliseconds span) { brisel_core::sync::system_clock()->sleep_for(span); };
  return desktop;
}

std::expected<void, PasteFailure> insert_text_at_cursor(shell::AppHandle& app, const std::string& text) {
  return text_insert::insert_text_at_cursor(text, x11_desktop(app));
}

std::expected<void, std::string> write_clipboard_text(shell::AppHandle& app, const std::string& text) {
  // Unlike a paste, this neither reads nor restores the earlier text, and sends no keys.
  if (!app.has_desktop()) return std::unexpected(std::string("Failed to access clipboard: no display"));
  return SystemClipboard(app).write_text(text);
}

}  // namespace app_lib::dictation::text_insert::desktop
