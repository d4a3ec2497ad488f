// Pasting a text at the cursor of whatever window has the keyboard focus: the text goes on the
// clipboard, Control+V is typed as synthetic key events, and the clipboard's earlier text is put
// back once that window has taken the text. The keys are typed with the desktop held still for the
// window checked, so they reach it or none are typed. When no window takes typed keys, or the keys
// cannot be typed, or the window never takes the text, the text stays on the clipboard instead,
// for the user to paste. Blocks for 50 ms and until the window takes the text (at most
// `kTakenWithin`): run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::dictation::text_insert {

// The system clipboard's plain text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; none when it holds no text (nothing, an image, files) or cannot be read.
  virtual std::optional<std::string> read_text() = 0;
  // Replaces the clipboard's content with `text`.
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  // How many times programs have taken the text this clipboard wrote last, so far.
  virtual std::size_t takes_so_far() = 0;
  // Waits until the program that made `window` has taken the text this clipboard wrote last, in a
  // take after the first `after` (another program's take, a clipboard manager's, does not count),
  // or for `bound`; whether it did. Ends once another text is on the clipboard.
  virtual bool wait_taken_by(std::uint32_t window, std::size_t after, std::chrono::milliseconds bound) = 0;
  // Whether the clipboard still holds the text this clipboard wrote last (no program, this one
  // included, has put another there).
  virtual bool still_ours() = 0;
};

// How long the window the keys were typed into has to take the text before it counts as not
// pasted (the words then stay on the clipboard): an application busy for a moment is waited for.
inline constexpr std::chrono::milliseconds kTakenWithin{3000};

// Synthetic key events. Destroying it releases a key it still holds, and lets the desktop go.
class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  // Holds the desktop still until the simulator is destroyed, so that the keys typed meanwhile
  // reach `window`: no other program can move the keyboard focus or take the keyboard in between
  // (the X server serves no other client). Fails, holding nothing, when `window` no longer has the
  // focus or another program holds the keyboard; the error says which, in plain words.
  virtual std::expected<void, std::string> hold_for(std::uint32_t window) = 0;
  virtual std::expected<void, std::string> press_modifier() = 0;
  // Presses and releases the key that types v.
  virtual std::expected<void, std::string> click_v() = 0;
  virtual std::expected<void, std::string> release_modifier() = 0;
};

// The desktop facilities one paste uses.
struct Desktop {
  // Whether the process may send keys to other applications.
  std::function<bool()> is_trusted;
  std::function<std::expected<std::unique_ptr<Clipboard>, std::string>()> open_clipboard;
  std::function<std::expected<std::unique_ptr<KeySimulator>, std::string>()> open_simulator;
  // The window typed keys would reach now, or why none would (shell/desktop.h `keyboard_focus`).
  std::function<std::expected<std::uint32_t, std::string>()> focused_window;
  std::function<void(std::chrono::milliseconds)> wait;
};

// Why a paste failed: the message (for the log and "dictation-error"), which step failed, and
// whether the text was left on the clipboard (which then holds it, not its earlier text). `Focus`:
// no window took typed keys, so none were typed; `NotTaken`: the keys reached the window, which
// took no text from the clipboard within `kTakenWithin` (it pastes nothing on Ctrl+V, or is stuck).
struct PasteFailure {
  enum class Step { Permission, Clipboard, Focus, Keys, NotTaken };
  std::string message;
  Step step = Step::Keys;
  bool on_clipboard = false;
  bool operator==(const PasteFailure&) const = default;
};

// Pastes `text` through `desktop`. An empty text succeeds without touching the clipboard. Once
// the clipboard took the text, it stays there unless the keys were typed into the window that had
// the focus and that window then took the text; only then is the paste done (logged as inserted)
// and the earlier text put back.
std::expected<void, PasteFailure> insert_text_at_cursor(const std::string& text, const Desktop& desktop);

}  // namespace app_lib::dictation::text_insert

namespace app_lib::dictation::text_insert::desktop {

// The X11 desktop: accessibility trust is granted; the clipboard is GTK's CLIPBOARD, served on the
// main thread while the calling thread waits; keys go through XTest. Both are the application's
// desktop's (shell/desktop.h): without a display the clipboard cannot be opened. Never call it on
// the main thread.
Desktop x11_desktop(shell::AppHandle& app);

// Pastes through the X11 desktop.
std::expected<void, PasteFailure> insert_text_at_cursor(shell::AppHandle& app, const std::string& text);

// Puts `text` on the clipboard (the pages' Copy buttons; their scripts cannot reach it).
std::expected<void, std::string> write_clipboard_text(shell::AppHandle& app, const std::string& text);

}  // namespace app_lib::dictation::text_insert::desktop
