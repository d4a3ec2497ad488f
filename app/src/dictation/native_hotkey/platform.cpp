#include "dictation/native_hotkey/platform.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace app_lib::dictation::native_hotkey::platform {
namespace {

// The Fn keysym (XF86XK_Fn); the header's own macro is undefined again at its end.
constexpr KeySym kFnKeysym = 0x10081000 + 0x1d0;

// The name a keysym reports, or null for keys that are not reported.
const char* name_of(KeySym sym) {
  switch (sym) {
    case XK_Control_L:
    case XK_Control_R: return "Control";
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R: return "Alt";
    case XK_Shift_L:
    case XK_Shift_R: return "Shift";
    case XK_Super_L:
    case XK_Super_R: return "Super";
    case kFnKeysym: return "Fn";
    case XK_space: return "Space";
    default: return nullptr;
  }
}

// Every keysym that reports a name.
constexpr std::array<KeySym, 12> kReported = {XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R,
                                              XK_Shift_L,   XK_Shift_R,   XK_Super_L, XK_Super_R, kFnKeysym, XK_space};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Every keysym of every keycode: [keycode][level].
struct Keymap {
  int min_keycode = 0;
  int per_keycode = 0;
  std::vector<KeySym> syms;

  static Keymap read(Display* display) {
    Keymap map;
    int max_keycode = 0;
    XDisplayKeycodes(display, &map.min_keycode, &max_keycode);
    const int count = max_keycode - map.min_keycode + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_keycode), count, &map.per_keycode);
    if (syms) {
      map.syms.assign(syms, syms + static_cast<std::size_t>(count) * map.per_keycode);
      XFree(syms);
    }
    return map;
  }
  // The first level's keysym, which names the physical key.
  KeySym base(int keycode) const {
    const int index = (keycode - min_keycode) * per_keycode;
    if (per_keycode <= 0 || keycode < min_keycode || index >= int(syms.size())) return NoSymbol;
    return syms[index];
  }
  bool has(KeySym wanted) const { return std::find(syms.begin(), syms.end(), wanted) != syms.end(); }
};

// One listener thread: its wake pipe ends it.
struct Running {
  int wake[2] = {-1, -1};
  std::thread thread;
};
std::mutex running_mutex;
std::vector<std::unique_ptr<Running>> running;

std::expected<int, std::string> select_raw_keys(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    return std::unexpected(std::string("the X display has no XInput extension"));
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) {
    return std::unexpected(std::string("the X display does not offer XInput 2"));
  }
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XISetMask(bits.data(), XI_RawKeyPress);
  XISetMask(bits.data(), XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
  return opcode;
}

// Reads raw key events until woken; each name goes down with its first key and up with its last,
// and so do the other keys together.
void listen(DisplayPtr display, int opcode, int wake_fd, KeySender keys) {
  Keymap keymap = Keymap::read(display.get());
  std::map<std::string, std::set<int>> down;
  pollfd fds[2] = {{ConnectionNumber(display.get()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    while (XPending(display.get())) {
      XEvent event;
      XNextEvent(display.get(), &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        keymap = Keymap::read(display.get());
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      if (event.type != GenericEvent || cookie->extension != opcode || !XGetEventData(display.get(), cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        {
          // Keys outside the six go together under one name: the dispatcher only needs to know
          // that some other key is down beside a chord.
          const char* name = name_of(keymap.base(raw->detail));
          auto& codes = down[name ? std::string(name) : std::string(kOtherKey)];
          const bool was_down = !codes.empty();
          if (cookie->evtype == XI_RawKeyPress) {
            codes.insert(raw->detail);
          } else {
            codes.erase(raw->detail);
          }
          if (was_down != !codes.empty()) {
            keys.send(RawKeyEvent{name ? std::string(name) : std::string(kOtherKey), !was_down, std::chrono::steady_clock::now()});
          }
        }
      }
      XFreeEventData(display.get(), cookie);
    }
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

}  // namespace

std::expected<void, std::string> spawn_listener(KeySender keys) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::unexpected(std::string("cannot open the X display"));
  auto opcode = select_raw_keys(display.get());
  if (!opcode) return std::unexpected(opcode.error());
  auto entry = std::make_unique<Running>();
  if (pipe(entry->wake) != 0) return std::unexpected(std::string("cannot create the listener's wake pipe"));
  const int wake_fd = entry->wake[0];
  try {
    entry->thread = std::thread([display = std::move(display), opcode = *opcode, wake_fd, keys = std::move(keys)]() mutable {
      listen(std::move(display), opcode, wake_fd, std::move(keys));
    });
  } catch (const std::system_error& e) {
    close(entry->wake[0]);
    close(entry->wake[1]);
    return std::unexpected("cannot start the listener thread: " + std::string(e.what()));
  }
  std::lock_guard lock(running_mutex);
  running.push_back(std::move(entry));
  return {};
}

bool keys_reachable(const std::vector<std::string>& names) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  const Keymap keymap = Keymap::read(display.get());
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(kReported.begin(), kReported.end(), [&](KeySym sym) {
      const char* reported = name_of(sym);
      return reported && name == reported && keymap.has(sym);
    });
  });
}

void stop_listeners() {
  std::vector<std::unique_ptr<Running>> stopping;
  {
    std::lock_guard lock(running_mutex);
    stopping.swap(running);
  }
  for (auto& entry : stopping) {
    const char byte = 1;
    (void)!write(entry->wake[1], &byte, 1);
    if (entry->thread.joinable()) entry->thread.join();
    close(entry->wake[0]);
    close(entry->wake[1]);
  }
}

}  // namespace app_lib::dictation::native_hotkey::platform
