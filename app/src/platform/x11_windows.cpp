#include "platform/x11_windows.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

namespace app_lib::platform::x11_windows {
namespace {

// XCB rather than Xlib: a request's error comes back with its reply, so a window that goes away
// while it is read costs nothing and no process-wide error handler (the toolkit owns that) is
// touched.
using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// XCB allocates replies with malloc, so they must be released with free and not delete.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The 1 asks for existing atoms only: a name no client has registered gives XCB_ATOM_NONE instead
// of being created. A failed request gives the same result.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
  Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// `client_list` is read from the root window and the other properties from each window; `hidden`
// is a value inside `wm_state`, and `utf8_string` is a property type.
struct Atoms {
  xcb_atom_t client_list, wm_state, hidden, wm_pid, net_wm_name, utf8_string;
};

// The property's value, or none when the window has no such property (or is gone).
Owned<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return {nullptr, &std::free};
  // The length counts 32-bit units, so 1 << 20 allows 4 MiB; anything beyond that is cut off.
  auto cookie = xcb_get_property(c, 0, window, name, type, 0, 1u << 20);
  Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
  // When the property exists with another type than the one asked for, the server sends its real
  // type and no data, which the length test catches.
  if (reply && (reply->type == XCB_ATOM_NONE || xcb_get_property_value_length(reply.get()) == 0)) reply.reset();
  return reply;
}

// The view borrows the reply's memory and must not outlive it; the data need not end in a zero
// byte.
std::string_view bytes(xcb_get_property_reply_t* reply) {
  return {static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

// Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9 (é) becomes
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

bool shown(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms) {
  Owned<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr),
                                                      &std::free);
  // Viewable means that the window and all its ancestors are mapped. A window that has gone gives
  // no reply and counts as not shown.
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
  if (auto state = property(c, window, atoms.wm_state, XCB_ATOM_ATOM)) {
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    // The length is in bytes, so 8 bytes hold two atoms. A window without this property passes as
    // not hidden.
    const int count = xcb_get_property_value_length(state.get()) / static_cast<int>(sizeof(xcb_atom_t));
    for (int i = 0; i < count; ++i) {
      if (values[i] == atoms.hidden) return false;
    }
  }
  return true;
}

// The kernel keeps at most 15 characters in comm, so longer program names arrive shortened.
std::optional<std::string> process_name(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> owner_of(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms) {
  // WM_CLASS holds the instance name and then the class name, each ending in a zero byte.
  if (auto wm_class = property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    std::string_view value = bytes(wm_class.get());
    const auto first_end = value.find('\0');
    if (first_end != std::string_view::npos) {
      // For "term\0Terminal\0" the first zero is at 4, the rest from 5 is "Terminal\0", and the
      // cut below leaves "Terminal". An empty class falls through to the process id.
      std::string_view cls = value.substr(first_end + 1);
      if (auto end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);
      if (!cls.empty()) return latin1_to_utf8(cls);
    }
  }
  // At least four bytes must be there before the value is read as a 32-bit number.
  if (auto pid = property(c, window, atoms.wm_pid, XCB_ATOM_CARDINAL); pid && xcb_get_property_value_length(pid.get()) >= 4) {
    return process_name(*static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get())));
  }
  return std::nullopt;
}

std::optional<std::string> title_of(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms) {
  if (auto name = property(c, window, atoms.net_wm_name, atoms.utf8_string)) return std::string(bytes(name.get()));
  // Any type is accepted because clients store WM_NAME under different ones; the reply's type then
  // picks the decoding.
  if (auto name = property(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)) {
    // WM_NAME is Latin-1 text unless the client marked it UTF-8; compound text keeps its
    // ASCII part readable, which is what the titles tested here are made of.
    if (name->type == atoms.utf8_string) return std::string(bytes(name.get()));
    return latin1_to_utf8(bytes(name.get()));
  }
  return std::nullopt;
}

template <typename Reply>
Owned<Reply> owned(Reply* reply) {
  return {reply, &std::free};
}

}  // namespace

std::vector<WindowInfo> enumerate_windows() {
  std::vector<WindowInfo> windows;
  // xcb_connect reports failure through the error check and not by a null pointer, and even a
  // failed connection has to be disconnected, which the smart pointer does.
  Connection c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  if (!c || xcb_connection_has_error(c.get())) return windows;
  // The screen data belongs to the connection and is not freed separately; only the first screen
  // is read.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  if (!screen) return windows;
  // The values are matched by position, so they must keep the order in which Atoms declares its
  // members.
  const Atoms atoms{atom(c.get(), "_NET_CLIENT_LIST"), atom(c.get(), "_NET_WM_STATE"),    atom(c.get(), "_NET_WM_STATE_HIDDEN"),
                    atom(c.get(), "_NET_WM_PID"),      atom(c.get(), "_NET_WM_NAME"),     atom(c.get(), "UTF8_STRING")};
  auto list = property(c.get(), screen->root, atoms.client_list, XCB_ATOM_WINDOW);
  if (!list) return windows;
  // `ids` points into `list`, which therefore has to live until the loop ends.
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
  const int count = xcb_get_property_value_length(list.get()) / static_cast<int>(sizeof(xcb_window_t));
  for (int i = 0; i < count; ++i) {
    if (!shown(c.get(), ids[i], atoms)) continue;
    WindowInfo info{owner_of(c.get(), ids[i], atoms), title_of(c.get(), ids[i], atoms)};
    if (!info.owner_name && !info.window_title) continue;
    windows.push_back(std::move(info));
  }
  return windows;
}

std::expected<std::uint32_t, std::string> keyboard_focus() {
  Connection c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  if (!c || xcb_connection_has_error(c.get())) return std::unexpected(std::string("cannot open the X display"));
  auto* x = c.get();
  const auto focus = owned(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  if (!focus) return std::unexpected(std::string("the X server did not say where the keyboard focus is"));
  const xcb_window_t window = focus->focus;
  if (window == XCB_NONE) return std::unexpected(std::string("no window has the keyboard focus"));
  // A program that grabbed the keyboard (an open menu, a launcher, a lock screen) takes every key,
  // wherever the focus is: the server answers only a grab of one's own, so one is tried on the
  // root window and let go at once. Refused (or answered oddly), the keys would reach that program.
  // The server is held around the try, so another program asking for the keyboard meanwhile is
  // served after it, never refused because of it.
  const xcb_window_t screen_root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  xcb_grab_server(x);
  const auto grab = owned(xcb_grab_keyboard_reply(
      x, xcb_grab_keyboard(x, 0, screen_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
  if (grab && grab->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(x, XCB_CURRENT_TIME);
  xcb_ungrab_server(x);
  xcb_flush(x);
  if (!grab || grab->status != XCB_GRAB_STATUS_SUCCESS) {
    return std::unexpected(std::string("another program holds the keyboard (an open menu or a lock screen), so no window takes the keys"));
  }
  if (window == XCB_INPUT_FOCUS_POINTER_ROOT) return std::unexpected(std::string("no window has the keyboard focus (it follows the pointer)"));
  const auto attributes = owned(xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr));
  if (!attributes) return std::unexpected(std::string("the window that had the keyboard focus is gone"));
  // The top-level window holding the focus: the last one below the root.
  xcb_window_t top = window;
  xcb_window_t root = XCB_NONE;
  for (;;) {
    const auto tree = owned(xcb_query_tree_reply(x, xcb_query_tree(x, top), nullptr));
    if (!tree) return std::unexpected(std::string("the window that had the keyboard focus is gone"));
    root = tree->root;
    if (top == root) return std::unexpected(std::string("the keyboard focus is on the desktop's background, not on a window"));
    if (tree->parent == root || tree->parent == XCB_NONE) break;
    top = tree->parent;
  }
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::unexpected(std::string("the window with the keyboard focus is not shown"));
  const auto top_attributes = owned(xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, top), nullptr));
  const auto place = owned(xcb_get_geometry_reply(x, xcb_get_geometry(x, top), nullptr));
  const auto screen = owned(xcb_get_geometry_reply(x, xcb_get_geometry(x, root), nullptr));
  if (!top_attributes || !place || !screen) return std::unexpected(std::string("the window that had the keyboard focus is gone"));
  const int left = place->x, upper = place->y;
  const int right = left + place->width + 2 * place->border_width, lower = upper + place->height + 2 * place->border_width;
  const bool on_screen = right > 0 && lower > 0 && left < screen->width && upper < screen->height;
  if (top_attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || !on_screen) {
    return std::unexpected(std::string("no application window has the keyboard focus (the window manager holds it)"));
  }
  return window;
}

std::uint32_t client_of(std::uint32_t window) {
  static const std::uint32_t mask = [] {
    Connection c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (!c || xcb_connection_has_error(c.get())) return std::uint32_t{0};
    return xcb_get_setup(c.get())->resource_id_mask;
  }();
  return window & ~mask;
}

}  // namespace app_lib::platform::x11_windows
