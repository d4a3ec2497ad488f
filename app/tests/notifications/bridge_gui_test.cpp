// The real bridge on the session bus: the desktop's notification service is dunst, and
// dbus-monitor records every Notify call made to it. Runs under dbus-run-session and a display.
#include <fcntl.h>
#include <future>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "context/app_config.h"
#include "notification_fixture.h"
#include "notifications/manager.h"
#include "support/child_case.h"
#include "support/eventually.h"
#include "support/fake_window_host.h"
#include "support/fresh_process.h"
#include "support/files.h"
#include "shell/page_moves.h"

extern char** environ;

namespace app_lib::notifications {
namespace {

namespace fs = std::filesystem;

// A child program with its output in `log`, ended by its pid when the test is done.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

using brisel_core::test_support::read_file;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

bool service_has_owner() {
  return std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true") == 0;
}

class DesktopBridge : public test::NotificationTest {
 protected:
  void SetUp() override {
    test::NotificationTest::SetUp();
    // The real plugin in place of the counting one.
    ASSERT_TRUE(harness_.app().state().unmanage<shell::NotificationPlugin>());
    ASSERT_TRUE(harness_.app().state().manage<shell::NotificationPlugin>(shell::desktop_notification_plugin()));
  }
  void TearDown() override {
    daemon_.reset();
    monitor_.reset();
  }
  // dunst owns the service name and dbus-monitor is listening for Notify calls.
  void start_bus_watch() {
    monitor_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"}, monitor_log());
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"dunst"}, harness_.root() / "dunst.log");
    ASSERT_TRUE(monitor_->started() && daemon_->started());
    ASSERT_TRUE(test_support::eventually([&] { return read_file(monitor_log()).find("NameAcquired") != std::string::npos; }));
    ASSERT_TRUE(test_support::eventually([] { return service_has_owner(); }));
  }
  fs::path monitor_log() const { return harness_.root() / "monitor.log"; }

  std::unique_ptr<Child> monitor_;
  std::unique_ptr<Child> daemon_;
};

// In a process of its own: no connection to the session bus exists yet there.
TEST(DesktopBridgeWithoutABus, TheTestNotificationFailsWithTheReason) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string session_bus = bus ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brisel-no-bus", 1);
  // The tests after this one in the same process reach the real session bus again; a failed
  // connection is not kept.
  struct Restore {
    std::string value;
    ~Restore() { value.empty() ? ::unsetenv("DBUS_SESSION_BUS_ADDRESS") : ::setenv("DBUS_SESSION_BUS_ADDRESS", value.c_str(), 1); }
  } restore{session_bus};
  test_support::CommandHarness h;
  ::setenv("XDG_CONFIG_HOME", (h.root() / "xdg-config").c_str(), 1);
  ASSERT_TRUE(h.app().state().manage(std::make_shared<manager::NotificationManagerSlot>()));
  ASSERT_TRUE(h.app().state().manage<shell::NotificationPlugin>(shell::desktop_notification_plugin()));
  auto reply = h.call("test_notification_with_auto_consent");
  ASSERT_FALSE(reply);
  const std::string error = reply.error().get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to show test notification: Failed to show notification: ")) << error;
  EXPECT_GT(error.size(), std::string("Failed to show test notification: Failed to show notification: ").size()) << error;
}

// A fresh install's first notification, so in a process of its own: the notification library
// keeps the service it last reached for the rest of the process, and a call to a service an
// earlier test ended is a second Notify on the bus.
TEST_F(DesktopBridge, AutoConsentTestOnAFreshInstallSendsExactlyOneNotify) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  start_bus_watch();
  auto reply = harness_.call("test_notification_with_auto_consent");
  ASSERT_TRUE(reply) << reply.error().dump();
  ASSERT_TRUE(test_support::eventually([&] { return read_file(monitor_log()).find("This is a test notification") != std::string::npos; }));
  const std::string seen = read_file(monitor_log());
  EXPECT_EQ(occurrences(seen, "member=Notify"), 1u) << seen;
  EXPECT_NE(seen.find("string \"Brisel\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("string \"This is a test notification to verify the system is working correctly\""), std::string::npos) << seen;
}

TEST_F(DesktopBridge, SubtitleJoinsTheBodyAndExtrasTravelAsHints) {
  start_bus_watch();
  auto started = harness_.call("test_notification_with_auto_consent");
  ASSERT_TRUE(started) << started.error().dump();
  types::Notification n = types::Notification::create("Weekly sync is written up", "Open it to read it.",
                                                       types::NotificationType::of(types::NotificationType::Kind::OutcomeReady));
  n.subtitle = "Team";
  n.action_type_id = "outcome-ready-open";
  n.extra = {{"meetingId", "m1"}, {"kind", "outcome_ready"}};
  {
    std::shared_lock lock(slot_->lock);
    ASSERT_TRUE(slot_->manager->show_notification(n));
  }
  ASSERT_TRUE(test_support::eventually([&] { return read_file(monitor_log()).find("Open it to read it.") != std::string::npos; }));
  const std::string seen = read_file(monitor_log());
  EXPECT_NE(seen.find("string \"Team\nOpen it to read it.\""), std::string::npos) << seen;
  for (const char* hint : {"string \"meetingId\"\n         variant             string \"m1\"", "string \"kind\"\n         variant             string \"outcome_ready\"",
                           "string \"action-type-id\"\n         variant             string \"outcome-ready-open\""}) {
    EXPECT_NE(seen.find(hint), std::string::npos) << hint << "\n" << seen;
  }
}

TEST_F(DesktopBridge, ARestartedNotificationDaemonStillGetsTheNextNotification) {
  start_bus_watch();
  auto first = harness_.call("test_notification_with_auto_consent");
  ASSERT_TRUE(first) << first.error().dump();
  daemon_.reset();
  ASSERT_TRUE(test_support::eventually([] { return !service_has_owner(); }));
  daemon_ = std::make_unique<Child>(std::vector<std::string>{"dunst"}, harness_.root() / "dunst-again.log");
  ASSERT_TRUE(test_support::eventually([] { return service_has_owner(); }));
  auto second = harness_.call("show_test_notification");
  EXPECT_TRUE(second) << second.error().dump();
}

// A service that takes Notify and never answers (as a hung daemon does): the notification counts as
// not shown once the plugin's bound has passed, and so does one asked for behind it, which the
// service never sees; asked on the thread of the main loop, nothing waits at all. Answered late,
// the notification is taken off the screen again, and the next one shows as before. In a process
// of its own: the library's connection to the service is the process's.
TEST_F(DesktopBridge, AServiceThatNeverAnswersCountsAsNotShownWithinTheBound) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  const fs::path calls = harness_.root() / "calls.jsonl", mode = harness_.root() / "mode";
  std::ofstream(mode) << "silent";
  Child fake({"/usr/bin/python3", BRISEL_FAKE_NOTIFICATION_DAEMON, calls.string(), mode.string(), "plain"}, harness_.root() / "fake.log");
  ASSERT_TRUE(test_support::eventually([] { return service_has_owner(); }));
  auto plugin = shell::desktop_notification_plugin(std::chrono::milliseconds(300));
  auto ask = [&](const char* title) {
    return std::async(std::launch::async, [plugin, title] { return plugin->show(shell::PluginNotification{title, "Body.", std::nullopt, {}, {}, {}}); });
  };
  // Well within the library's own wait for an answer (25 s, and once more after a failure).
  constexpr auto kLimit = std::chrono::seconds(10);
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

  auto held = ask("Held by the service");
  ASSERT_TRUE(test_support::eventually([&] { return ready(held); }, kLimit));
  const auto held_answer = held.get();
  ASSERT_FALSE(held_answer);
  EXPECT_EQ(held_answer.error(), "the notification service did not answer in time");
  auto behind = ask("Asked behind it");
  ASSERT_TRUE(test_support::eventually([&] { return ready(behind); }, kLimit));
  EXPECT_FALSE(behind.get());

  ASSERT_TRUE(g_main_context_acquire(nullptr));
  auto from_the_loop = plugin->show(shell::PluginNotification{"From the main loop", "Body.", std::nullopt, {}, {}, {}});
  g_main_context_release(nullptr);
  EXPECT_TRUE(from_the_loop);

  std::ofstream(mode) << "answer";
  ASSERT_TRUE(test_support::eventually([&] { return read_file(calls).find("\"call\": \"CloseNotification\", \"id\": 1}") != std::string::npos; }, kLimit))
      << read_file(calls);
  std::ofstream(mode) << "hold";
  auto next = ask("The next one");
  ASSERT_TRUE(test_support::eventually([&] { return ready(next); }, kLimit));
  EXPECT_TRUE(next.get());
  const std::string seen = read_file(calls);
  EXPECT_EQ(seen.find("Asked behind it"), std::string::npos) << seen;
  EXPECT_NE(seen.find("The next one"), std::string::npos) << seen;
}

// The "written up" notification, on a scripted service that presses one of its buttons: with
// buttons offered, it stays until the user closes it, and a click on it or Open brings the main
// window back on the meeting's page, Send on its page with the Send menu open; a service without
// buttons gets none.
// A notification with buttons lives until the service closes it, and a restarted service numbers
// its notifications from 1 again: an earlier case's notification would take this case's click, so
// the case runs in a process of its own.
TEST_F(DesktopBridge, AWrittenUpNotificationsButtonsOpenItsMeeting) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  test_support::FakeWindowHost windows;
  harness_.app().set_window_host(&windows);
  ASSERT_TRUE(windows.create_window(context::kMainWindow, std::nullopt));
  struct Case {
    const char* caps;
    const char* press;
    std::vector<std::string> buttons;
    std::string page;  // how the script ends, or "" when nothing is opened
  };
  const std::vector<std::string> all{"default", "Open", "open", "Open", "send", "Send"};
  const Case cases[] = {
      {"actions", "press:default", all, "encodeURIComponent(\"m 1\") + \"\")"},
      {"actions", "press:open", all, "encodeURIComponent(\"m 1\") + \"\")"},
      {"actions", "press:send", all, "encodeURIComponent(\"m 1\") + \"&send=1\")"},
      {"plain", "hold", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caps) + " " + c.press);
    const fs::path calls = harness_.root() / "calls.jsonl", mode = harness_.root() / "mode";
    fs::remove(calls);
    std::ofstream(mode) << "hold";
    Child fake({"/usr/bin/python3", BRISEL_FAKE_NOTIFICATION_DAEMON, calls.string(), mode.string(), c.caps}, harness_.root() / "fake.log");
    ASSERT_TRUE(test_support::eventually([] { return service_has_owner(); }));
    if (!slot_->manager) { ASSERT_TRUE(harness_.call("test_notification_with_auto_consent")); }
    std::ofstream(mode) << c.press;
    const auto before = windows.calls().size();
    types::Notification n = types::Notification::create("Weekly sync is written up", "Two decisions.",
                                                         types::NotificationType::of(types::NotificationType::Kind::OutcomeReady));
    n.action_type_id = "outcome-ready-open";
    n.extra = {{"meetingId", "m 1"}, {"kind", "outcome_ready"}};
    {
      std::shared_lock lock(slot_->lock);
      ASSERT_TRUE(slot_->manager->show_notification(n));
    }
    ASSERT_TRUE(test_support::eventually([&] { return read_file(calls).find("Weekly sync is written up") != std::string::npos; }));
    const std::string seen = read_file(calls);
    const auto line = nlohmann::json::parse(seen.substr(seen.rfind("{\"call\": \"Notify\"")));
    EXPECT_EQ(line["actions"].get<std::vector<std::string>>(), c.buttons);
    // With buttons it stays until the user closes it (0: no expiry); without, the service decides (-1).
    EXPECT_EQ(line["timeout"], c.buttons.empty() ? -1 : 0);
    if (c.page.empty()) continue;
    // The click comes back through the main loop, which this test runs itself.
    ASSERT_TRUE(test_support::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return windows.calls().size() >= before + 2;
    }));
    const auto made = windows.calls();
    EXPECT_EQ(made[before], "focus main");
    // A move within the pages (a reload would drop what they hold of a running recording).
    const auto move = shell::in_page_move_script("'/meeting-details?id=' + ");
    EXPECT_TRUE(made[before + 1].starts_with("script main: " + move.substr(0, move.size() - 1))) << made[before + 1];
    EXPECT_TRUE(made[before + 1].ends_with(c.page)) << made[before + 1];
  }
  harness_.app().set_window_host(nullptr);
}

// Readiness comes from the bus: a bus of the test's own that can start no program, first without
// a notification daemon and then with dunst on it. The plugin keeps the process's one session
// bus, so each question is asked by a child process on that bus.
constexpr auto kReadyVariable = "BRISEL_NOTIFY_SERVICE_READY";

TEST(DesktopBridgeReadinessChild, AnswersFromTheBus) {
  const char* expected = std::getenv(kReadyVariable);
  if (!expected) GTEST_SKIP() << "started only by DesktopBridgeReadiness";
  EXPECT_EQ(shell::desktop_notification_plugin()->service_ready(), std::string(expected) == "1");
}

TEST(DesktopBridgeReadiness, ReadyOnlyWhileADaemonOwnsTheServiceOnTheBus) {
  test_support::CommandHarness h;
  const fs::path config = h.root() / "bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << h.root().string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const fs::path address_file = h.root() / "address";
  Child bus({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, address_file);
  ASSERT_TRUE(bus.started());
  ASSERT_TRUE(test_support::eventually([&] { return read_file(address_file).find('\n') != std::string::npos; }));
  std::string address = read_file(address_file);
  address.erase(address.find('\n'));
  const std::string on_bus = "DBUS_SESSION_BUS_ADDRESS=" + address;

  EXPECT_TRUE(test_support::run_child_case("DesktopBridgeReadinessChild.AnswersFromTheBus", {on_bus, std::string(kReadyVariable) + "=0"}))
      << "no daemon, and none the bus could start";
  Child daemon({"env", on_bus, "dunst"}, h.root() / "dunst.log");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(test_support::eventually([&] {
    return std::system(("env '" + on_bus + "' gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true").c_str()) == 0;
  }));
  EXPECT_TRUE(test_support::run_child_case("DesktopBridgeReadinessChild.AnswersFromTheBus", {on_bus, std::string(kReadyVariable) + "=1"}));
}

}  // namespace
}  // namespace app_lib::notifications
