// The tray icon: start, pause, resume and stop a recording without the main window, bring the
// window forward, open the settings, ask the pages for an update check, quit.
//
// The tray keeps no recording state of its own. What it shows is either read afresh from the
// recording area (a refresh) or set for a moment while one of its own actions is under way (an
// intermediate state). Its menu is rebuilt whole on every change.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::tray::desktop {

// Ordered: states below Recording have the idle look.
enum class RecordingState : std::uint8_t { Stopped = 0, Starting, Recording, Pausing, Paused, Resuming, Stopping };

// The variant's name, as log lines write it.
std::string_view state_name(RecordingState state);
bool has_recording_look(RecordingState state);

// One line of the tray menu. Lines without an id are disabled; a separator has no label.
struct MenuItem {
  std::string label;
  std::optional<std::string> id;
  bool separator = false;
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

// The menu for a state; `can_record` false replaces the recording lines by the model-download line.
Menu build_menu(RecordingState state, bool can_record);

enum class TrayImage { Idle, Recording };

// The platform's status item. Every call is made on the main thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the whole menu.
  virtual std::expected<void, std::string> set_menu(const Menu& menu) = 0;
  // False when the image does not decode; the icon then keeps its image.
  virtual bool set_image(TrayImage image) = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::string& text) = 0;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
};

// What the tray asks of other areas, replaceable in tests.
struct TrayDeps {
  // Whether onboarding is finished; an error when its status cannot be read.
  std::function<std::expected<bool, std::string>(shell::AppHandle&)> onboarding_completed;
  // Whether a Parakeet model is ready; an error when that cannot be found out.
  std::function<std::expected<bool, std::string>(shell::AppHandle&)> parakeet_has_available_models;
  // The local time as "%Y-%m-%dT%H-%M-%S", for the name of a stop's save path.
  std::function<std::string()> local_time_stamp;

  static TrayDeps defaults();
};

// Managed state: the process's tray icons by id, and the tray's neighbours.
class TrayRegistry {
 public:
  explicit TrayRegistry(TrayDeps deps = TrayDeps::defaults()) : deps_(std::move(deps)) {}
  void add(std::string id, std::shared_ptr<TrayIcon> icon);
  std::shared_ptr<TrayIcon> find(std::string_view id) const;
  const TrayDeps& deps() const { return deps_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> icons_;
  TrayDeps deps_;
};

inline constexpr const char* kTrayId = "main-tray";

// Makes the icon and its menu on the main thread; called once by start-up, which logs a failure
// and carries on without a tray. Within about 100 ms the tray shows the real state.
std::expected<void, std::string> create_tray(shell::AppHandle& app);
// As create_tray, with the icon already made (tests, other back ends).
std::expected<void, std::string> install_tray(shell::AppHandle& app, std::shared_ptr<TrayIcon> icon);

// Starts a refresh as a detached task: 100 ms later the tray reads the recording afresh.
void update_tray_menu(shell::AppHandle& app);
// Refreshes the tray from the real recording state now; blocks until the main thread has applied it.
void update_tray_menu_async(shell::AppHandle& app);
// Shows an intermediate state at once.
void set_tray_state(shell::AppHandle& app, RecordingState state);
// Image and tooltip for a state.
void apply_recording_look(shell::AppHandle& app, RecordingState state);
// Shows or hides the icon; the error says why it could not.
std::expected<void, std::string> apply_menu_bar_icon(shell::AppHandle& app, bool visible);

// Brings the window "main" forward: un-minimised, shown, focused, and its page told.
void focus_main_window(shell::AppHandle& app);

// The menu's handler: one item id, on the main thread. Unknown ids are ignored.
void on_menu_event(shell::AppHandle& app, std::string_view id);

// Sets Stopping, brings the window forward and starts the stop as a detached task.
void stop_recording_handler(shell::AppHandle& app);

// The same stop, made on the calling thread (never the main one) for a window that cannot show
// its pages: returns once the recording has stopped and its meeting folder is finished.
void stop_recording_now(shell::AppHandle& app);

}  // namespace app_lib::tray::desktop

namespace app_lib::tray {
using desktop::create_tray;
}
