// The banner on a real notification service: a scripted python3-dbus daemon on a private session
// bus of this test program records each Notify and answers "Record", "Not now" or a dismissal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "meeting_detector/detector_fixture.h"
#include "platform/desktop_banner.h"
#include "support/fresh_process.h"

extern char** environ;

namespace app_lib::meeting_detector::test {
namespace {

namespace fs = std::filesystem;
using platform::desktop_banner::show_and_wait;
using test_support::eventually;

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A session bus of the banner's suites alone, so that no other test's notification service
// answers; the process's own bus address comes back when the suite ends, so that suites of other
// tests in the same program keep theirs.
class PrivateBus {
 public:
  void start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    saved_ = address ? std::optional<std::string>(address) : std::nullopt;
    dir_ = test_support::scratch_folder("banner-bus");
    const fs::path socket = dir_ / "bus";
    pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  }
  void stop() {
    end(pid_);
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<std::string> saved_;
};
PrivateBus& private_bus() {
  static PrivateBus bus;
  return bus;
}

std::vector<nlohmann::json> lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The daemon, started per test and answering as `mode()` says.
class Daemon {
 public:
  Daemon(const fs::path& dir, const std::string& mode, const std::string& caps = "actions") : log_(dir / "daemon.log"), mode_(dir / "mode") {
    set_mode(mode);
    fs::remove(log_);
    pid_ = spawn({"/usr/bin/python3", BRISEL_FAKE_NOTIFICATION_DAEMON, log_.string(), mode_.string(), caps});
    EXPECT_GT(pid_, 0);
    EXPECT_TRUE(eventually([&] { return !lines(log_).empty(); })) << "the daemon did not start";
    // The name is taken right after "ready" is written.
    EXPECT_TRUE(eventually([&] {
      return std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                         "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true") == 0;
    }));
  }
  ~Daemon() { end(pid_); }
  void set_mode(const std::string& mode) { std::ofstream(mode_) << mode; }
  std::vector<nlohmann::json> calls(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& line : lines(log_)) {
      if (line["call"] == name) out.push_back(line);
    }
    return out;
  }

 private:
  fs::path log_, mode_;
  pid_t pid_ = -1;
};

// The process keeps its first connection to a session bus for good, so each banner case, which
// needs the private bus, runs in a process of its own (in_a_fresh_process): there the private bus
// is the first.
class DesktopBanner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { private_bus().start(); }
  static void TearDownTestSuite() { private_bus().stop(); }
  fs::path dir_ = test_support::scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(DesktopBanner, EachAnswerOfTheServiceAndTheBannerItSaw) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  Daemon daemon(dir_, "record");
  EXPECT_EQ(show_and_wait("Zoom meeting detected", "Weekly sync"), BannerAnswer::Record);
  daemon.set_mode("not-now");
  EXPECT_EQ(show_and_wait("Zoom meeting detected", "Weekly sync"), BannerAnswer::NotNow);
  daemon.set_mode("close");
  EXPECT_EQ(show_and_wait("Standup starts in 5 minutes", "No link on the invite, so record the room from here."), BannerAnswer::NoAnswer);

  const auto notified = daemon.calls("Notify");
  ASSERT_EQ(notified.size(), 3u);
  EXPECT_EQ(notified[0]["app"], "Brisel");
  EXPECT_EQ(notified[0]["summary"], "Zoom meeting detected");
  EXPECT_EQ(notified[0]["body"], "Weekly sync");
  EXPECT_EQ(notified[0]["actions"], (nlohmann::json{"record", "Record", "not-now", "Not now"}));
}

TEST_F(DesktopBanner, AServiceWithoutButtonsShowsTheBannerAndAnswersNothing) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  Daemon daemon(dir_, "hold", "plain");
  EXPECT_EQ(show_and_wait("Zoom meeting detected", "Zoom"), BannerAnswer::NoAnswer);
  const auto notified = daemon.calls("Notify");
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0]["actions"], nlohmann::json::array());
}

// The loop with the real banner: "Record" on the service starts the detected meeting's recording.
class DetectorOnTheDesktop : public DetectorTest {
 protected:
  static void SetUpTestSuite() { private_bus().start(); }
  static void TearDownTestSuite() { private_bus().stop(); }
  void SetUp() override {
    DetectorTest::SetUp();
    ASSERT_TRUE(h_.app().state().unmanage<BannerSeams>());
  }
};

TEST_F(DetectorOnTheDesktop, RecordOnTheServiceStartsTheDetectedMeeting) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  Daemon daemon(test_support::scratch_folder("loop-daemon"), "record");
  show({{"zoom", "Zoom Meeting"}});
  meeting_detector::start(h_.app());
  check();
  ASSERT_TRUE(eventually([&] { return slot()->copy().has_value(); }));
  EXPECT_EQ(recording_.starts, std::vector<std::string>{"defaults Zoom"});
  EXPECT_EQ(started_platforms(), std::vector<std::string>{"zoom"});
  ASSERT_EQ(daemon.calls("Notify").size(), 1u);
  EXPECT_EQ(daemon.calls("Notify")[0]["summary"], "Zoom meeting detected");
}

// Once the exit has closed the banners the process shows no more.
using DesktopBannerAtExit = DesktopBanner;
TEST_F(DesktopBannerAtExit, TheExitClosesABannerLeftOpen) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  Daemon daemon(dir_, "hold");
  auto answer = std::async(std::launch::async, [] { return show_and_wait("Zoom meeting detected", "Zoom"); });
  ASSERT_TRUE(eventually([&] { return daemon.calls("Notify").size() == 1; }));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  platform::desktop_banner::close_all();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(), BannerAnswer::NoAnswer);
  EXPECT_TRUE(eventually([&] { return daemon.calls("CloseNotification").size() == 1; }));
}

}  // namespace
}  // namespace app_lib::meeting_detector::test
