// The window list from a real X server (the test's display) with openbox managing the windows:
// which windows are listed, in which order, with which owner and title. And the window typed keys
// go to: one an application shows, never none, the root or a window manager's own.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/x11_windows.h"
#include "support/eventually.h"
#include "support/private_display.h"

namespace app_lib::platform::x11_windows {
namespace {

using test_support::eventually;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// A client of the test's display that makes windows with the properties a test gives them.
class Client {
 public:
  Client() : c_(xcb_connect(nullptr, nullptr)) { screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }
  ~Client() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  xcb_window_t window() { return window(screen_->root, 10, 10, 200, 100, false); }
  xcb_window_t window(xcb_window_t parent, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, bool override_redirect) {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t values[] = {override_redirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    return w;
  }
  xcb_window_t root() const { return screen_->root; }
  // Sets the input focus and waits until the server has it.
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_NONE, w, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // Takes every key, as an open menu or a lock screen does; whether the server gave the grab.
  bool grab_keyboard(xcb_window_t w) {
    auto* reply = xcb_grab_keyboard_reply(c_, xcb_grab_keyboard(c_, 0, w, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool taken = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    return taken;
  }
  void ungrab_keyboard() {
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // Asks the window manager for workspace `number`, as a pager does.
  void go_to_workspace(std::uint32_t number) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = screen_->root;
    event.type = atom(c_, "_NET_CURRENT_DESKTOP");
    event.data.data32[0] = number;
    xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }
  void text(xcb_window_t w, const char* property, const char* type, const std::string& value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(c_, property), atom(c_, type), 8, static_cast<std::uint32_t>(value.size()),
                        value.data());
  }
  void pid(xcb_window_t w, std::uint32_t pid) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  void map(xcb_window_t w) {
    xcb_map_window(c_, w);
    xcb_flush(c_);
  }

  // Asks the window manager to minimise the window (ICCCM's WM_CHANGE_STATE to IconicState).
  void iconify(xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom(c_, "WM_CHANGE_STATE");
    event.data.data32[0] = 3;  // IconicState
    xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }
  // Whether the window manager manages `w`: it is in the root's client list.
  bool listed(xcb_window_t w) {
    auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, screen_->root, atom(c_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096),
                                         nullptr);
    bool found = false;
    if (reply) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
      for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) found = found || ids[i] == w;
    }
    std::free(reply);
    return found;
  }
  // Waits until the window manager manages new windows: a probe window, mapped again until it is
  // listed (one mapped before the manager redirects is never managed), then destroyed.
  bool wait_until_managed() {
    const xcb_window_t probe = window();
    const bool managed = eventually([&] {
      xcb_unmap_window(c_, probe);
      map(probe);
      return eventually([&] { return listed(probe); }, std::chrono::milliseconds(500));
    });
    xcb_destroy_window(c_, probe);
    xcb_flush(c_);
    return managed && eventually([&] { return !listed(probe); });
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

// A display of this test alone (so no other test's windows show up in the list), with openbox
// keeping the window list, or with no window manager.
class OwnDisplay : public ::testing::Test {
 protected:
  explicit OwnDisplay(test_support::PrivateDisplay::Manager manager) : display_(manager), managed_(manager != test_support::PrivateDisplay::Manager::None) {}
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb gave no display";
    if (managed_) {
      ASSERT_TRUE(display_.manager_started());
    }
    // The process's display is this test's until its end; the next test finds the one from before.
    if (const char* before = std::getenv("DISPLAY")) display_before_ = before;
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    display_set_ = true;
    client_ = std::make_unique<Client>();
    ASSERT_TRUE(client_->ok());
    if (managed_) {
      ASSERT_TRUE(client_->wait_until_managed());
    }
  }
  void TearDown() override {
    client_.reset();
    if (!display_set_) return;
    if (display_before_) {
      ::setenv("DISPLAY", display_before_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  bool display_set_ = false;
  std::optional<std::string> display_before_;
  test_support::PrivateDisplay display_;
  bool managed_;
  std::unique_ptr<Client> client_;
};

class WindowList : public OwnDisplay {
 protected:
  WindowList() : OwnDisplay(test_support::PrivateDisplay::Manager::Openbox) {}
};

class WithoutWindowManager : public OwnDisplay {
 protected:
  WithoutWindowManager() : OwnDisplay(test_support::PrivateDisplay::Manager::None) {}
};

// The window the keys would go to, or the error's words.
std::string typed_into() {
  auto focus = keyboard_focus();
  return focus ? std::to_string(*focus) : focus.error();
}

std::string shown(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; }

std::vector<std::string> listed() {
  std::vector<std::string> out;
  for (const auto& w : enumerate_windows()) out.push_back(shown(w.owner_name) + " " + shown(w.window_title));
  return out;
}

TEST_F(WindowList, ListsShownWindowsInOrderWithOwnerAndTitle) {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);

  auto zoom = client_->window();
  client_->text(zoom, "WM_CLASS", "STRING", std::string("zoom\0zoom\0", 10));
  client_->text(zoom, "_NET_WM_NAME", "UTF8_STRING", "Zoom Meeting");
  client_->text(zoom, "WM_NAME", "STRING", "stale name");
  auto browser = client_->window();
  client_->text(browser, "WM_CLASS", "STRING", std::string("Navigator\0firefox\0", 18));
  client_->text(browser, "_NET_WM_NAME", "UTF8_STRING", "Meet - Møde i Århus — Mozilla Firefox");
  auto untitled = client_->window();
  client_->text(untitled, "WM_CLASS", "STRING", std::string("google-chrome\0Google-chrome\0", 28));
  auto by_pid = client_->window();
  client_->text(by_pid, "WM_NAME", "STRING", "Caf\xE9");
  client_->pid(by_pid, static_cast<std::uint32_t>(::getpid()));
  auto never_mapped = client_->window();
  client_->text(never_mapped, "_NET_WM_NAME", "UTF8_STRING", "Zoom Meeting");
  auto minimised = client_->window();
  client_->text(minimised, "WM_CLASS", "STRING", std::string("zoom\0zoom\0", 10));
  client_->text(minimised, "_NET_WM_NAME", "UTF8_STRING", "Zoom Webinar");

  for (auto w : {zoom, browser, untitled, by_pid, minimised}) client_->map(w);
  ASSERT_TRUE(eventually([&] { return listed().size() == 5; })) << ::testing::PrintToString(listed());
  client_->iconify(minimised);
  ASSERT_TRUE(eventually([&] { return listed().size() == 4; })) << ::testing::PrintToString(listed());

  EXPECT_EQ(listed(), (std::vector<std::string>{
                          "'zoom' 'Zoom Meeting'",
                          "'firefox' 'Meet - Møde i Århus — Mozilla Firefox'",
                          "'Google-chrome' -",
                          "'" + comm + "' 'Café'",
                      }));
}

// After a switch to an empty workspace openbox gives the focus to a window of its own, off the
// screen: keys typed then reach no application, and the answer says so.
TEST_F(WindowList, TheKeyboardFocusOnAnEmptyWorkspaceIsNoWindowToTypeInto) {
  const auto window = client_->window();
  const auto field = client_->window(window, 5, 5, 100, 20, false);
  client_->map(field);
  client_->map(window);
  ASSERT_TRUE(eventually([&] { return client_->listed(window); }));
  // The field inside the managed window has the focus: keys go there.
  ASSERT_TRUE(eventually([&] {
    client_->focus(field);
    return typed_into() == std::to_string(field);
  })) << typed_into();
  client_->go_to_workspace(1);
  EXPECT_TRUE(eventually([&] { return typed_into() == "no application window has the keyboard focus (the window manager holds it)"; }))
      << typed_into();
  client_->go_to_workspace(0);
}

// With no window manager nothing takes the focus back: each place it can be, as the server has it.
TEST_F(WithoutWindowManager, TheKeyboardFocusIsAWindowOnlyWhenAnApplicationWindowOnScreenHasIt) {
  const auto shown = client_->window();
  const auto field = client_->window(shown, 5, 5, 100, 20, false);
  const auto off_screen = client_->window(client_->root(), -100, -100, 1, 1, true);
  const auto beside_the_screen = client_->window(client_->root(), 1024, 0, 50, 50, true);
  for (auto w : {field, shown, off_screen, beside_the_screen}) client_->map(w);
  const struct {
    const char* name;
    xcb_window_t focus;
    std::string answer;
  } cases[] = {
      {"a shown window", shown, std::to_string(shown)},
      {"a field inside it", field, std::to_string(field)},
      {"none", XCB_NONE, "no window has the keyboard focus"},
      {"the pointer's", XCB_INPUT_FOCUS_POINTER_ROOT, "no window has the keyboard focus (it follows the pointer)"},
      {"the root", client_->root(), "the keyboard focus is on the desktop's background, not on a window"},
      {"a 1x1 window off the screen", off_screen, "no application window has the keyboard focus (the window manager holds it)"},
      {"a window just past the screen's edge", beside_the_screen, "no application window has the keyboard focus (the window manager holds it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->focus(c.focus);
    EXPECT_EQ(typed_into(), c.answer);
  }
  // A popup holding the keyboard takes the keys, though the shown window keeps the focus; once it
  // lets go, the window takes them again.
  client_->focus(field);
  const auto popup = client_->window(client_->root(), 10, 10, 200, 100, true);
  client_->map(popup);
  ASSERT_TRUE(client_->grab_keyboard(popup));
  EXPECT_EQ(typed_into(), "another program holds the keyboard (an open menu or a lock screen), so no window takes the keys");
  client_->ungrab_keyboard();
  EXPECT_EQ(typed_into(), std::to_string(field));
}

TEST(WindowListWithoutDisplay, IsEmpty) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":4711", 1);
  EXPECT_TRUE(enumerate_windows().empty());
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace app_lib::platform::x11_windows
