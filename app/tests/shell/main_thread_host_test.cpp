// The window-call contract with a main thread that is a real thread, as GTK's is: window work
// asked for from the pools, from commands and from the main thread itself (menu clicks, window
// events) all runs on the main thread, and nothing waits there for the main thread.

#include "shell/main_thread_host.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

#include "shell/app_menu.h"
#include "startup/lifecycle.h"
#include "recording_session/recording_control.h"
#include "shell/desktop_shell.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/fake_recording.h"
#include "support/threaded_window_host.h"
#include "tray/desktop.h"
#include "shell/page_moves.h"

namespace {
namespace main_thread_host_test {

using namespace app_lib;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::ThreadedWindowHost;

// Runs `fn` on a thread of the blocking pool and waits for it.
template <typename F>
auto on_pool(shell::Runtime& runtime, F fn) {
  using Result = decltype(fn());
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  runtime.spawn_blocking([fn = std::move(fn), done]() mutable {
    if constexpr (std::is_void_v<Result>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return result.get();
}

class WindowCalls : public ::testing::Test {
 protected:
  void SetUp() override { h.app().set_window_host(&windows); }
  void TearDown() override {
    h.runtime().shutdown();
    h.app().set_window_host(nullptr);
  }

  bool has_call(const std::string& call) {
    const auto calls = windows.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  test_support::CommandHarness h;
  ThreadedWindowHost windows;
};

TEST_F(WindowCalls, FromAnyThreadTheWindowWorkRunsOnTheMainThread) {
  struct Case {
    const char* call;
    std::function<void(shell::AppHandle&)> make;
  };
  const std::vector<Case> cases = {
      {"focus main", [](shell::AppHandle& app) { app.focus_main_window(); }},
      {"hide main", [](shell::AppHandle& app) { EXPECT_TRUE(app.hide_window("main")); }},
      {"script main: window.focus()", [](shell::AppHandle& app) { EXPECT_TRUE(app.evaluate_script("main", "window.focus()")); }},
      {"minimize main", [](shell::AppHandle& app) { EXPECT_TRUE(app.minimize_window("main")); }},
      {"theme dark", [](shell::AppHandle& app) { EXPECT_TRUE(app.set_window_theme("main", "dark")); }},
      {"taskbar hidden", [](shell::AppHandle& app) { EXPECT_TRUE(app.set_taskbar_visible(false)); }},
      {"exit 3", [](shell::AppHandle& app) { app.exit(3); }},
  };
  for (const auto& c : cases) {
    windows.clear();
    on_pool(h.runtime(), [&] { c.make(h.app()); });
    windows.run([&] { c.make(h.app()); });
    windows.settle();
    EXPECT_EQ(windows.calls(), (std::vector<std::string>{c.call, c.call})) << c.call;
    EXPECT_EQ(windows.off_main(), std::vector<std::string>{}) << c.call;
  }

  // A window that does not exist is answered on the calling thread, and nothing is queued.
  windows.clear();
  on_pool(h.runtime(), [&] {
    EXPECT_EQ(h.app().hide_window("nope"), std::unexpected(std::string("no window is labelled nope")));
    EXPECT_FALSE(h.app().evaluate_script("nope", "x"));
    EXPECT_FALSE(h.app().set_window_theme("nope", "dark"));
  });
  windows.settle();
  EXPECT_TRUE(windows.calls().empty());

  // A toolkit window is handed out on the main thread only; elsewhere it is no use, so the menu
  // bar cannot be built there either.
  EXPECT_EQ(on_pool(h.runtime(), [&] { return h.app().native_window("main"); }), nullptr);
  EXPECT_EQ(on_pool(h.runtime(), [&] { return app_menu::install(h.app()); }),
            std::unexpected(std::string("there is no main window to hold the menu")));
  void* on_main = nullptr;
  windows.run([&] { on_main = h.app().native_window("main"); });
  EXPECT_EQ(on_main, windows.native_main);
  EXPECT_EQ(windows.off_main(), std::vector<std::string>{});
}

// A tray icon whose every call is recorded with the thread it came on.
class RecordingIcon final : public tray::desktop::TrayIcon {
 public:
  explicit RecordingIcon(ThreadedWindowHost& windows) : windows_(windows) {}
  std::expected<void, std::string> set_menu(const tray::desktop::Menu& menu) override {
    windows_.record("tray menu " + (menu.empty() ? std::string() : menu[0].label));
    return {};
  }
  bool set_image(tray::desktop::TrayImage image) override {
    windows_.record(image == tray::desktop::TrayImage::Idle ? "tray image idle" : "tray image recording");
    return true;
  }
  std::expected<void, std::string> set_tooltip(const std::string& text) override {
    windows_.record("tray tooltip " + text);
    return {};
  }
  std::expected<void, std::string> set_visible(bool visible) override {
    windows_.record(visible ? "tray shown" : "tray hidden");
    return {};
  }

 private:
  ThreadedWindowHost& windows_;
};

TEST_F(WindowCalls, TrayMenuThemeAndWindowEventsDoTheirWindowWorkOnTheMainThread) {
  test_support::FakeRecording recording;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.app().app_data_dir())));
  ASSERT_TRUE(h.app().state().manage(std::make_shared<RecordingCalls>(recording.calls())));
  tray::desktop::TrayDeps deps;
  deps.onboarding_completed = [](shell::AppHandle&) -> std::expected<bool, std::string> { return true; };
  deps.parakeet_has_available_models = [](shell::AppHandle&) -> std::expected<bool, std::string> { return true; };
  deps.local_time_stamp = [] { return std::string("2026-03-05T14-07-09"); };
  ASSERT_TRUE(h.app().state().manage(std::make_shared<tray::desktop::TrayRegistry>(deps)));

  // The set-up hook makes the tray on the main thread.
  windows.run([&] { ASSERT_TRUE(tray::desktop::install_tray(h.app(), std::make_shared<RecordingIcon>(windows))); });

  // Menu clicks arrive on the main thread; their recording work runs on the pools and comes back.
  recording.recording = true;
  windows.run([&] { tray::desktop::on_menu_event(h.app(), "pause_recording"); });
  windows.run([&] { tray::desktop::on_menu_event(h.app(), "settings"); });
  windows.run([&] { tray::desktop::on_menu_event(h.app(), "stop_recording"); });
  ASSERT_TRUE(h.wait_for_event("recording-stop-complete"));

  // Refreshes and intermediate states come from tasks.
  recording.paused = true;
  on_pool(h.runtime(), [&] { tray::desktop::update_tray_menu_async(h.app()); });
  on_pool(h.runtime(), [&] { tray::desktop::set_tray_state(h.app(), tray::desktop::RecordingState::Resuming); });

  // Commands of the settings page, on the pools.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"set_theme_preference", {{"theme", "dark"}}}, {"set_show_in_dock", {{"show", true}}}, {"set_menu_bar_icon", {{"enabled", false}}}}) {
    auto reply = h.call(command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error();
  }

  // The window's own events, and the application menu's Minimize from a task.
  windows.run([&] {
    shell::WindowEvent close{.label = "main", .kind = shell::WindowEvent::Kind::CloseRequested};
    lifecycle::on_window_event(h.app(), close);
    EXPECT_TRUE(close.prevent_close);
  });
  on_pool(h.runtime(), [&] { app_menu::on_menu_event(h.app(), app_menu::kMinimizeId); });
  windows.settle();

  for (const std::string& call : std::initializer_list<std::string>{"tray menu Start Recording", "tray tooltip Brisel", "tray image idle", "tray menu \u23F8 Pausing...",
                           "script main: " + shell::in_page_move_script("'/settings'"), "focus main", "tray menu \u23F9 Stopping...",
                           "tray menu \u25B6 Resume Recording", "tray menu \u25B6 Resuming...", "theme dark", "taskbar shown", "tray hidden",
                           "hide main", "minimize main"}) {
    EXPECT_TRUE(has_call(call)) << call;
  }
  EXPECT_EQ(windows.off_main(), std::vector<std::string>{});
}

}  // namespace main_thread_host_test
}  // namespace
