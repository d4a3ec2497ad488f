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

#include "dictation/native_hotkey/raw_input.h"
#include "sync/clock.h"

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

// The valuators of a pointer device that scroll (a wheel, two fingers on a touchpad).
std::set<int> scrolling_valuators(Display* display, int device) {
  std::set<int> out;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, device, &count);
  for (int d = 0; info && d < count; ++d) {
    for (int c = 0; c < info[d].num_classes; ++c) {
      if (info[d].classes[c]->type == XIScrollClass) out.insert(reinterpret_cast<XIScrollClassInfo*>(info[d].classes[c])->number);
    }
  }
  if (info) XIFreeDeviceInfo(info);
  return out;
}

// Raw key and button events and the raw moves of scroll valuators, of every master device (their
// slaves' too, XTest's among them), and the changes of the devices, which renew the valuators.
std::expected<int, std::string> select_raw_input(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    return std::unexpected(std::string("the X display has no XInput extension"));
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) {
    return std::unexpected(std::string("the X display does not offer XInput 2"));
  }
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> raw{};
  for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion}) XISetMask(raw.data(), type);
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> devices{};
  XISetMask(devices.data(), XI_HierarchyChanged);
  XISetMask(devices.data(), XI_DeviceChanged);
  XIEventMask masks[] = {{XIAllMasterDevices, static_cast<int>(raw.size()), raw.data()},
                         {XIAllDevices, static_cast<int>(devices.size()), devices.data()}};
  XISelectEvents(display, DefaultRootWindow(display), masks, 2);
  XSync(display, False);
  return opcode;
}

// Reads raw events until woken. Each name goes down with its first key and up with its last, and
// so do the other keys together and the buttons together; a step of the wheel is a press and a
// release of the buttons' name. Motion alone is not reported.
void listen(DisplayPtr display, int opcode, int wake_fd, KeySender keys) {
  Keymap keymap = Keymap::read(display.get());
  // Asks the keyboard which keys it holds now (only when a key has been down for a while).
  auto still_down = [&](int code) {
    char bits[32] = {};
    XQueryKeymap(display.get(), bits);
    return code < 256 && (bits[code / 8] & (1 << (code % 8))) != 0;
  };
  RawInput input([&](int code) { return name_of(keymap.base(code)); },
                 [&](int device) { return scrolling_valuators(display.get(), device); }, still_down);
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
      if (cookie->evtype == XI_HierarchyChanged || cookie->evtype == XI_DeviceChanged) {
        input.devices_changed();
      } else {
        for (auto& change : input.take(cookie->evtype, *static_cast<const XIRawEvent*>(cookie->data), std::chrono::steady_clock::now())) {
          keys.send(std::move(change));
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
  auto opcode = select_raw_input(display.get());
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
