// The window list from a real X server (the test's display) with openbox managing the windows:
// which windows are listed, in which order, with which owner and title.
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

  xcb_window_t window() {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0,
                      nullptr);
    return w;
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
// keeping the window list.
class WindowList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb gave no display";
    ASSERT_TRUE(display_.manager_started());
    // The process's display is this test's until its end; the next test finds the one from before.
    if (const char* before = std::getenv("DISPLAY")) display_before_ = before;
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    display_set_ = true;
    client_ = std::make_unique<Client>();
    ASSERT_TRUE(client_->ok());
    ASSERT_TRUE(client_->wait_until_managed());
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
  test_support::PrivateDisplay display_{test_support::PrivateDisplay::Manager::Openbox};
  std::unique_ptr<Client> client_;
};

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

TEST(WindowListWithoutDisplay, IsEmpty) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":4711", 1);
  EXPECT_TRUE(enumerate_windows().empty());
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace app_lib::platform::x11_windows
