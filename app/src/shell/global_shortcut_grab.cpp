/*
 * Holds the process's key grabs on the X root window and turns the events of grabbed keys into
 * handler calls. Registering translates the accelerator to X codes, grabs the key once per lock
 * state and, only if no grab was refused, adds an entry to a static list. An event filter,
 * installed with the first entry, looks key events up in that list and calls the handler directly.
 */
#include "shell/global_shortcut_grab.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <vector>

namespace app_lib::shell {
namespace {

// The lock modifiers a grab must ignore: Caps Lock, Num Lock (Mod2 on common layouts) and both.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Drops the lock bits from an event's state before it is compared: Alt with both locks on arrives
// as 8|2|16 = 26 and is reduced to 8, the Alt bit.
constexpr unsigned kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct Grab {
  // X modifier bits.
  unsigned modifiers = 0;
  KeyCode keycode = 0;
  ShortcutHandler handler;
  // Set from the press to the release: a held key's repeated presses are not reported again.
  bool down = false;
};

// The grabs, the main thread's alone.
struct Grabs {
  GdkDisplay* display = nullptr;
  bool filter_installed = false;
  std::vector<std::unique_ptr<Grab>> grabs;
};
Grabs& grabs() {
  static Grabs g;
  return g;
}
// A copy of the list's size, so the count can be read on other threads without touching the list.
std::atomic<std::size_t> grab_count{0};

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = event->xkey;
  for (auto& grab : grabs().grabs) {
    if (key.keycode != grab->keycode) continue;
    if (event->type == KeyPress) {
      // A mismatch moves on to the next entry, since another grab may use the same key with other
      // modifiers.
      if ((key.state & kRelevantModifiers) != grab->modifiers) continue;
      if (grab->down) return GDK_FILTER_REMOVE;
      grab->down = true;
      grab->handler(ShortcutState::Pressed);
      return GDK_FILTER_REMOVE;
    }
    // The modifiers may already be up when the key comes up: the release belongs to the press.
    if (!grab->down) continue;
    grab->down = false;
    grab->handler(ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

void ungrab(Display* xdisplay, const Grab& grab) {
  // The server matches modifiers exactly, so each variant that was grabbed is released by itself:
  // for Alt these are 8, 10, 24 and 26.
  for (unsigned variant : kLockVariants) {
    XUngrabKey(xdisplay, grab.keycode, grab.modifiers | variant, DefaultRootWindow(xdisplay));
  }
}

std::expected<void, std::string> register_now(const Accelerator& accelerator, ShortcutHandler handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::unexpected(std::string("no X display is open"));
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const DisplayShortcut codes = display_shortcut(accelerator);
  const KeyCode keycode = codes.keysym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay, codes.keysym);
  // A keycode of 0 must not reach XGrabKey, which takes it as AnyKey and would grab the whole
  // keyboard.
  if (keycode == 0) return std::unexpected(std::string("no key of this keyboard gives it"));
  // Without detectable auto-repeat a held key would come up and down again many times a second.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(xdisplay, True, &supported);
  auto grab = std::make_unique<Grab>(Grab{codes.modifiers, keycode, std::move(handler), false});
  gdk_x11_display_error_trap_push(display);
  for (unsigned variant : kLockVariants) {
    XGrabKey(xdisplay, keycode, codes.modifiers | variant, DefaultRootWindow(xdisplay), False, GrabModeAsync, GrabModeAsync);
  }
  // A refused grab comes back later as an X error; this round trip makes it arrive while the trap
  // is still set.
  XSync(xdisplay, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    // One refused variant fails the whole shortcut, so the others are given back; they would
    // otherwise stay grabbed with no entry to report or release them.
    gdk_x11_display_error_trap_push(display);
    ungrab(xdisplay, *grab);
    XSync(xdisplay, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return std::unexpected(std::string("another program holds this key combination"));
  }
  auto& g = grabs();
  g.display = display;
  if (!g.filter_installed) {
    // Without a window the filter sees all X events GDK receives, including those reported on the
    // root window. It stays installed after a release and then finds an empty list.
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
    g.filter_installed = true;
  }
  g.grabs.push_back(std::move(grab));
  grab_count = g.grabs.size();
  return {};
}

void unregister_all_now() {
  auto& g = grabs();
  if (g.display && !g.grabs.empty()) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(g.display);
    gdk_x11_display_error_trap_push(g.display);
    for (const auto& grab : g.grabs) ungrab(xdisplay, *grab);
    XSync(xdisplay, False);
    gdk_x11_display_error_trap_pop_ignored(g.display);
  }
  // A key still held now gets no Released call, because its entry is gone when it comes up.
  g.grabs.clear();
  grab_count = 0;
}

}  // namespace

DisplayShortcut display_shortcut(const Accelerator& accelerator) {
  DisplayShortcut out;
  if (accelerator.modifiers & Accelerator::Shift) out.modifiers |= ShiftMask;
  if (accelerator.modifiers & Accelerator::Control) out.modifiers |= ControlMask;
  if (accelerator.modifiers & Accelerator::Alt) out.modifiers |= Mod1Mask;
  if (accelerator.modifiers & Accelerator::Super) out.modifiers |= Mod4Mask;
  out.keysym = XStringToKeysym(accelerator.key.c_str());
  return out;
}

std::expected<void, std::string> grab_global_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  return register_now(accelerator, std::move(handler));
}

void release_global_shortcuts() { unregister_all_now(); }

std::size_t registered_global_shortcuts() { return grab_count.load(); }

}  // namespace app_lib::shell
