// The dictation status window as the desktop shell builds it on a real X display: placed at the
// bottom centre, shown without taking the focus, and letting clicks beside its panel through to
// the window below while clicks on the panel reach its page.
//
// Each case runs a desktop shell of its own on the program's one toolkit thread, and leaves the
// status window's flags as it found them.
#include "dictation/hud.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <future>
#include <thread>

#include "context/access_table.h"
#include "ipc/command_table.h"
#include "shell/desktop_shell.h"
#include "shell/plugins.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/toolkit_thread.h"

#include <gdk/gdkx.h>
// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace {
namespace hud_gui_test {

using namespace app_lib;
using nlohmann::json;
using test_support::eventually;
namespace hud = dictation::hud;

// A panel at (20, 30) of 100 x 50 points; a press on the page is sent back as an event.
constexpr const char* kPage = R"HTML(<!doctype html><html><body style="margin:0;background:transparent">
<div style="position:absolute;left:20px;top:30px;width:100px;height:50px;background:#c00"></div>
<script>document.addEventListener('mousedown', e => window.__BRISEL_INTERNALS__.invoke('plugin:event|emit',
  {event: 'hud-test-click', payload: {x: e.clientX, y: e.clientY}}));</script></body></html>)HTML";

// The main window's page: green from edge to edge.
constexpr const char* kMainPage = R"HTML(<!doctype html><html><body style="margin:0;background:#00c000"></body></html>)HTML";
constexpr unsigned long kGreen = 0x00c000, kRed = 0xcc0000;

// The desktop shell on the toolkit thread, which is its main thread. The shell is made, run and
// ended there; its windows end with it.
class ShellThread {
 public:
  explicit ShellThread(test_support::CommandHarness& h) : h_(h) {
    auto ready = std::make_shared<std::promise<bool>>();
    auto started = ready->get_future();
    loop_ = test_support::ToolkitThread::get().post([this, ready] {
      shell::PageSource pages = [](std::string_view path, std::string_view) -> std::expected<shell::PageResponse, std::string> {
        const std::string_view page(path.find(hud::kLabel) != std::string_view::npos ? kPage : kMainPage);
        return shell::PageResponse{std::vector<std::uint8_t>(page.begin(), page.end()), "text/html", std::nullopt};
      };
      shell::ShellHandlers handlers;
      bool set_up = false;
      handlers.setup = [ready, &set_up](shell::AppHandle&) {
        set_up = true;
        ready->set_value(true);
      };
      auto plugins = shell::default_plugins(h_.app(), std::make_shared<shell::Stores>(h_.data_dir()));
      // One shell at a time: no single-instance claim on the session bus.
      std::erase_if(plugins, [](const auto& plugin) { return plugin->name() == "single-instance"; });
      auto shell = std::make_unique<shell::DesktopShell>(h_.app(), h_.table(), context::AccessAuthority::configured(), pages,
                                                         std::move(plugins), std::move(handlers));
      char name[] = "hud-test";
      char* argv[] = {name, nullptr};
      (void)shell->run(1, argv);
      if (!set_up) ready->set_value(false);
    });
    ok_ = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready && started.get();
  }
  ~ShellThread() {
    h_.app().exit(0);
    loop_.wait();
  }
  bool ok() const { return ok_; }

  template <typename F>
  auto on_main(F fn) -> decltype(fn()) {
    auto done = std::make_shared<std::promise<decltype(fn())>>();
    auto answer = done->get_future();
    h_.app().run_on_main([done, fn]() mutable { done->set_value(fn()); });
    return answer.get();
  }
  GtkWidget* hud_window() {
    return on_main([this] { return static_cast<GtkWidget*>(h_.app().native_window(hud::kLabel)); });
  }

 private:
  test_support::CommandHarness& h_;
  std::future<void> loop_;
  bool ok_ = false;
};

// Where the status window goes on this screen (scale 1, no panels): centred, 6 points above the
// bottom edge.
struct Placement {
  double left = 0;
  int top = 0;
};
Placement expected_placement() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {};
  const int width = DisplayWidth(display, DefaultScreen(display)), height = DisplayHeight(display, DefaultScreen(display));
  XCloseDisplay(display);
  return {(width - 195) / 2.0, height - 362 - 6};
}

// A plain X window of another client, under the whole status window and 100 pixels around it,
// that records the clicks it gets.
class WindowBelow {
 public:
  WindowBelow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const Placement at = expected_placement();
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), int(at.left) - 100, at.top - 100, 395, 562, 0, 0, 0);
    XSelectInput(display_, window_, ButtonPressMask | ExposureMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~WindowBelow() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void focus() {
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  bool focused() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
  }
  void click_at(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }
  // Presses that reached this window so far.
  int presses() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress) ++presses_;
    }
    return presses_;
  }

 private:
  Display* display_;
  Window window_ = 0;
  int presses_ = 0;
};

// What the X server shows and knows, read by a client of its own, which can also stand in for a
// compositing manager by owning the screen's compositing-manager selection.
class ServerView {
 public:
  using Rects = std::vector<std::array<int, 4>>;

  ServerView() : display_(XOpenDisplay(nullptr)) {}
  ~ServerView() {
    if (!display_) return;
    release_compositing();
    XCloseDisplay(display_);
  }

  // The colour shown at (x, y) of the screen, as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
  }
  // The rectangles of a window's bounding shape in its own coordinates, each {x, y, width, height}.
  Rects bounding_shape(Window window) {
    Rects out;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display_, window, ShapeBounding, &count, &ordering);
    for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects) XFree(rects);
    return out;
  }
  void claim_compositing() {
    owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), owner_, CurrentTime);
    XSync(display_, False);
  }
  void release_compositing() {
    if (!owner_) return;
    XDestroyWindow(display_, std::exchange(owner_, 0));
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window owner_ = 0;
};

class HudWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(below.ok()) << "needs a display";
    ASSERT_TRUE(desktop.ok()) << "the shell did not start";
    h.app().events().listen("hud-test-click", [this](const json& payload) {
      std::lock_guard lock(mutex);
      clicks.push_back(payload);
    });
    h.app().events().listen(std::string(shell::EventBus::kPageLoaded), [this](const json& payload) {
      std::lock_guard lock(mutex);
      if (payload.value("label", "") == hud::kLabel) hud_loaded = true;
    });
    // The main window stays out of the way of the clicks.
    ASSERT_TRUE(h.app().hide_window("main"));
    hud::create_hud_window(h.app());
    ASSERT_TRUE(eventually([&] { return h.app().has_window(hud::kLabel); }));
  }
  // The process-wide wishes for the window go back to none.
  void TearDown() override {
    (void)h.call("set_meeting_hud_active", {{"active", false}});
    hud::hide(h.app());
  }
  bool visible() {
    GtkWidget* window = desktop.hud_window();
    return desktop.on_main([window] { return gdk_window_is_viewable(gtk_widget_get_window(window)) != FALSE; });
  }
  // The status window's top left on the screen.
  std::pair<int, int> hud_origin() {
    GtkWidget* window = desktop.hud_window();
    return desktop.on_main([window] {
      gint x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
      return std::pair<int, int>(x, y);
    });
  }
  std::vector<json> page_clicks() {
    std::lock_guard lock(mutex);
    return clicks;
  }

  test_support::CommandHarness h;
  WindowBelow below;
  ServerView server;
  ShellThread desktop{h};
  std::mutex mutex;
  std::vector<json> clicks;
  bool hud_loaded = false;
};

TEST_F(HudWindow, PlacedAtTheBottomCentreAndCreatedOnce) {
  hud::show_idle(h.app());
  ASSERT_TRUE(eventually([&] { return visible(); }));
  EXPECT_NEAR(hud_origin().first, expected_placement().left, 0.5);
  EXPECT_EQ(hud_origin().second, expected_placement().top);
  GtkWidget* first = desktop.hud_window();
  hud::create_hud_window(h.app());
  desktop.on_main([] { return 0; });
  EXPECT_EQ(desktop.hud_window(), first);
}

TEST_F(HudWindow, ShownWithoutTakingTheFocusAndHiddenByTheFlags) {
  below.focus();
  ASSERT_TRUE(eventually([&] { return below.focused(); }));
  EXPECT_FALSE(visible()) << "created hidden";
  hud::show_listening(h.app());
  ASSERT_TRUE(eventually([&] { return visible(); }));
  EXPECT_TRUE(below.focused());
  // What the shell answers any thread about its windows' visibility.
  EXPECT_TRUE(eventually([&] { return h.app().is_window_visible(hud::kLabel) == std::expected<bool, std::string>(true); }));
  EXPECT_EQ(h.app().is_window_visible("main"), (std::expected<bool, std::string>(false)));
  EXPECT_FALSE(h.app().is_window_visible("no-such-window").has_value());

  ASSERT_EQ(h.call("set_meeting_hud_active", {{"active", true}}), json(nullptr));
  hud::hide(h.app());
  desktop.on_main([] { return 0; });
  EXPECT_TRUE(visible()) << "a meeting still wants it";
  ASSERT_EQ(h.call("set_meeting_hud_active", {{"active", false}}), json(nullptr));
  EXPECT_TRUE(eventually([&] { return !visible(); }));
}

TEST_F(HudWindow, ClicksBesideThePanelReachTheWindowBelow) {
  hud::show_idle(h.app());
  ASSERT_TRUE(eventually([&] { return visible(); }));
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return hud_loaded; }));
  const auto [left, top] = hud_origin();

  // No hot rect yet: every click goes through.
  below.click_at(left + 60, top + 50);
  ASSERT_TRUE(eventually([&] { return below.presses() == 1; }));

  ASSERT_EQ(h.call("set_dictation_hud_hot_rect", {{"x", 20}, {"y", 30}, {"width", 100}, {"height", 50}}), json(nullptr));
  desktop.on_main([] { return 0; });
  below.click_at(left + 60, top + 50);
  ASSERT_TRUE(eventually([&] { return page_clicks().size() == 1; }));
  EXPECT_EQ(page_clicks()[0], json({{"x", 60}, {"y", 50}}));
  below.click_at(left + 60, top + 200);
  EXPECT_TRUE(eventually([&] { return below.presses() == 2; }));

  ASSERT_EQ(h.call("set_dictation_hud_passthrough", {{"passthrough", true}}), json(nullptr));
  below.click_at(left + 61, top + 51);
  EXPECT_TRUE(eventually([&] { return page_clicks().size() == 2; })) << "leaving the panel keeps its hot rect";
  EXPECT_EQ(below.presses(), 2);
}

TEST_F(HudWindow, WithoutACompositorOnlyThePanelIsDrawn) {
  const auto composited = [&] { return desktop.on_main([] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; }); };
  ASSERT_FALSE(composited()) << "a display without a compositing manager";
  // The main window (1240 x 812) behind the status window, 150 points beside its left edge and
  // above its top; the status window above it.
  GtkWidget* main_window = desktop.on_main([this] { return static_cast<GtkWidget*>(h.app().native_window("main")); });
  const Placement at = expected_placement();
  desktop.on_main([main_window, at] {
    gtk_widget_show(main_window);
    gtk_window_move(GTK_WINDOW(main_window), int(at.left) - 150, at.top - 150);
    return 0;
  });
  ASSERT_TRUE(eventually([&] {
    return desktop.on_main([main_window] {
      gint x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(main_window), &x, &y);
      return std::pair<int, int>(x, y);
    }) == std::pair<int, int>(int(at.left) - 150, at.top - 150);
  })) << "the main window moved under the status window";
  hud::show_idle(h.app());
  ASSERT_TRUE(eventually([&] { return visible(); }));
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return hud_loaded; }));
  ASSERT_EQ(h.call("set_dictation_hud_hot_rect", {{"x", 20}, {"y", 30}, {"width", 100}, {"height", 50}}), json(nullptr));
  GtkWidget* window = desktop.hud_window();
  const Window hud = desktop.on_main([window] { return GDK_WINDOW_XID(gtk_widget_get_window(window)); });
  const auto [left, top] = hud_origin();
  const ServerView::Rects panel{{20, 30, 100, 50}};
  const ServerView::Rects whole{desktop.on_main([window] {
    GdkWindow* w = gtk_widget_get_window(window);
    return std::array<int, 4>{0, 0, gdk_window_get_width(w), gdk_window_get_height(w)};
  })};

  EXPECT_TRUE(eventually([&] { return server.bounding_shape(hud) == panel; })) << ::testing::PrintToString(server.bounding_shape(hud));
  // Beside the panel, within both windows: the main window's page shows.
  EXPECT_TRUE(eventually([&] { return server.pixel(left + 150, top + 50) == kGreen; })) << std::hex << server.pixel(left + 150, top + 50);
  EXPECT_TRUE(eventually([&] { return server.pixel(left + 60, top + 50) == kRed; })) << std::hex << server.pixel(left + 60, top + 50);

  // A compositing manager takes over the screen: the page's own transparency shows what is below.
  server.claim_compositing();
  ASSERT_TRUE(eventually([&] { return composited(); }));
  EXPECT_TRUE(eventually([&] { return server.bounding_shape(hud) == whole; })) << ::testing::PrintToString(server.bounding_shape(hud));
  // It goes, and the panel is all that is drawn again; a new hot rect moves the shape.
  server.release_compositing();
  ASSERT_TRUE(eventually([&] { return !composited(); }));
  EXPECT_TRUE(eventually([&] { return server.bounding_shape(hud) == panel; })) << ::testing::PrintToString(server.bounding_shape(hud));
  ASSERT_EQ(h.call("set_dictation_hud_hot_rect", {{"x", 10}, {"y", 300}, {"width", 44}, {"height", 18}}), json(nullptr));
  EXPECT_TRUE(eventually([&] { return server.bounding_shape(hud) == ServerView::Rects{{10, 300, 44, 18}}; }));
  // With what the page paints there (the idle bar's rounded pill), only that is drawn, its
  // corners cut; the whole panel still takes the pointer.
  ASSERT_EQ(h.call("set_dictation_hud_hot_rect", {{"x", 10}, {"y", 300}, {"width", 44}, {"height", 18},
                                                  {"outline", {{{"x", 16}, {"y", 306}, {"width", 32}, {"height", 6}, {"radius", 3}}}}}),
            json(nullptr));
  const ServerView::Rects pill{{17, 306, 30, 1}, {16, 307, 32, 4}, {17, 311, 30, 1}};
  EXPECT_TRUE(eventually([&] { return server.bounding_shape(hud) == pill; })) << ::testing::PrintToString(server.bounding_shape(hud));
}

}  // namespace hud_gui_test
}  // namespace
