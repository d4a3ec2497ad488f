// Starting and stopping dictation with modifier keys alone: the key listener (platform.h) feeds the
// chord dispatcher, which keeps the keys held, compares them with the hold and hands-free chords,
// and hands presses and releases to the dictation controller. The dispatcher also serves the
// settings page's shortcut capture. `install` brings the listener up at start-up and on retry and
// falls back to the conventional global shortcut when it cannot run.
//
// Process-wide: `HANDLE` (the running dispatcher's control sender, present exactly while one runs)
// and `STATUS` (which mechanism is active), each behind its own lock, never both held at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dictation/paste_choice.h"
#include "dictation/preferences.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::dictation::native_hotkey {

enum class Backend { Native, Fallback };
enum class PermissionStatus { Granted, Denied, NotDetermined, NotApplicable };

// The fallback shortcut's grab, once one was tried: the shortcut that serves (`registered`), or the
// one that was asked for and why the desktop refused it.
struct ShortcutStatus {
  std::string text;
  bool registered = false;
  std::optional<std::string> reason;
  bool operator==(const ShortcutStatus&) const = default;
};

struct BackendStatus {
  Backend backend = Backend::Fallback;
  PermissionStatus permission = PermissionStatus::NotApplicable;
  // None while no fallback shortcut is meant to serve (the listener's chords alone).
  std::optional<ShortcutStatus> shortcut;
  bool operator==(const BackendStatus&) const = default;
};
// {"backend": "native"|"fallback", "permission": "granted"|..., "shortcut": null or
// {"text", "registered", "reason" (null when registered)}}
void to_json(nlohmann::json& out, const BackendStatus& status);

// The name under which the listener reports every key outside the six: down from the first such
// key down to the last one up. It names no key of a chord: another key joining the hold chord is
// an ordinary shortcut (Control+Alt+T, Control+Alt+Left), never a dictation.
inline constexpr std::string_view kOtherKey = "(other key)";
// The same for the pointer's buttons: down from the first button down to the last one up; a step
// of the wheel is a press and a release. A chord held with a click, a drag or the wheel is a
// gesture of the program under the pointer (a move, a zoom), never a dictation.
inline constexpr std::string_view kPointerButton = "(pointer button)";

// One change of one of the six keys, or of the other keys or the buttons together, from the
// listener thread.
struct RawKeyEvent {
  std::string key;
  bool pressed = false;
  brisel_core::sync::SteadyTime at{};
};

enum class CaptureTarget { Hold, HandsFree };

struct Mailbox;
struct ControlMsg;

// The listener's end of the key channel. Copies are further senders; the channel closes when the
// last one goes, which stops the dispatcher. Sends never wait.
class KeySender {
 public:
  explicit KeySender(std::shared_ptr<Mailbox> mailbox);
  KeySender(const KeySender&) = default;
  KeySender(KeySender&&) noexcept = default;
  KeySender& operator=(const KeySender&) = default;
  KeySender& operator=(KeySender&&) noexcept = default;
  // False when the dispatcher is gone.
  bool send(RawKeyEvent event) const;

 private:
  struct Lane;
  std::shared_ptr<Lane> lane_;
};

// The dispatcher's end: key events and control messages arrive in one place, so it waits once.
class Inbox {
 public:
  explicit Inbox(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  Inbox(Inbox&&) noexcept = default;
  ~Inbox();
  Mailbox& mailbox() { return *mailbox_; }

 private:
  std::shared_ptr<Mailbox> mailbox_;
};

// The control end (kept in `HANDLE`).
class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<Mailbox> mailbox);
  bool send(ControlMsg message) const;

 private:
  struct Lane;
  std::shared_ptr<Lane> lane_;
};

struct Channels {
  KeySender keys;
  ControlSender control;
  Inbox inbox;
};
Channels make_channels();

// What the dispatcher and the installation are built on: the registered `NativeHotkeySeams` of
// the application state, or `defaults()` (the application's desktop's listener, the controller, the
// system clock).
struct NativeHotkeySeams {
  // Starts a listener sending into `keys`; blocks until it is ready. The error is the listener's.
  // The X11 one needs a desktop: without one nothing would ever stop it.
  std::function<std::expected<void, std::string>(shell::AppHandle&, KeySender keys)> spawn_listener;
  // What a settled arming and a let-go chord do: start `on_hotkey_pressed` / `on_hotkey_released`
  // as detached tasks.
  std::function<void(shell::AppHandle&)> spawn_pressed;
  std::function<void(shell::AppHandle&)> spawn_released;
  // What the chord pressed again to end a hands-free dictation does: start `on_hotkey_released`
  // with `where`, which the dispatcher decides once that chord is let go (pasted) or turns out to
  // begin a shortcut (the words stay on the clipboard).
  std::function<void(shell::AppHandle&, std::shared_ptr<PasteChoice> where)> spawn_ended;
  // What another key joining the arming or held chord does to a dictation it started: start
  // `on_hotkey_cancelled` as a detached task.
  std::function<void(shell::AppHandle&)> spawn_cancelled;
  // Whether some key of the display gives each of these names. A hold chord with a key the
  // display lacks (Fn, on most keyboards) can never fire, so the fallback shortcut is registered
  // beside the listener.
  std::function<bool(shell::AppHandle&, const std::vector<std::string>& names)> keys_reachable;
  std::shared_ptr<brisel_core::sync::Clock> clock;

  static NativeHotkeySeams defaults();
};
const NativeHotkeySeams& native_hotkey_seams(shell::AppHandle& app);

std::set<std::string> as_set(const std::vector<std::string>& names);
// Sorted in ascending byte order.
std::vector<std::string> as_chord(const std::set<std::string>& names);

// The dispatcher: runs on the calling thread until the key lane or the control lane closes, then
// clears `HANDLE` (when it is still this dispatcher's) and sets `STATUS` to fallback.
// `installation` tells its `HANDLE` apart from a newer one.
void run_dispatcher(shell::AppHandle& app, Inbox inbox, std::vector<std::string> hold, std::vector<std::string> hands_free,
                    std::uint64_t installation);

// A clone of `HANDLE`'s sender, or "Native dictation listener is not active".
std::expected<ControlSender, std::string> control_sender();
// Sends the chords to a running dispatcher; nothing without one.
void update_chords(std::vector<std::string> hold, std::vector<std::string> hands_free);
// Starts a fresh capture; waits for the dispatcher's answer.
std::expected<void, std::string> start_capture(CaptureTarget target);
// Ends the capture; with `commit`, the settled chord, if one settled.
std::expected<std::optional<preferences::KeyChord>, std::string> finish_capture(bool commit);

BackendStatus status();

// Starts the listener and the dispatcher, or registers the fallback shortcut when the listener
// cannot run. The outcome shows in `STATUS` and `HANDLE`.
void install(shell::AppHandle& app);
// Installs again unless a dispatcher runs; answers `status`.
BackendStatus retry(shell::AppHandle& app);

// Whether the fallback shortcut is to be registered now: the fallback mechanism is active, or the
// listener runs on a display that lacks a key of the hold chord.
bool fallback_wanted(shell::AppHandle& app);

// Registers `text` as the fallback shortcut and records the outcome in `STATUS`. With
// `defaults_give_way`, a default (or the earlier default) that the desktop refuses gives way to
// the defaults after it, and the first one granted serves. The error is the asked-for text's.
std::expected<void, std::string> serve_fallback_shortcut(shell::AppHandle& app, const std::string& text, bool defaults_give_way);

}  // namespace app_lib::dictation::native_hotkey
