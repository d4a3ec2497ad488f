#include "shell/notification_plugin.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "platform/desktop_banner.h"

#include "platform/session_bus.h"

namespace app_lib::shell {
namespace {

constexpr auto kNotificationTarget = "app_lib::shell::notifications";
// The application name the desktop shows beside each notification.
constexpr const char* kAppName = "Brisel";
// Hint under which a notification carries its action type id.
constexpr const char* kActionTypeHint = "action-type-id";

// One notification handed to the notification thread, and its answer once the service gave it.
struct AskedNotification {
  PluginNotification notification;
  // Past it the notification counts as not shown, whether its asker waits or not: nothing comes
  // on screen long after it was asked for.
  std::chrono::steady_clock::time_point deadline;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::expected<void, std::string>> answer;
  // AskedNotification on the main loop's thread, which does not wait for the answer: a failure is only logged.
  bool unheard = false;
  // The asker stopped waiting: the notification counts as not shown, so the thread does not show
  // it (nor try it again), and takes it off the screen should the service show it late.
  bool abandoned = false;
};

// The library's calls block their thread until the service answers, for 25 s each when it never
// does. They are made here, on a thread of their own, one at a time and for the whole process (the
// library keeps one connection and one application name for the process), never on the thread
// that asked. The thread runs while notifications wait and ends when none is left.
class NotificationThread {
 public:
  // Never destroyed: a call the service never answers holds the thread for up to a minute, past
  // the program's end, which does not wait for it.
  static NotificationThread& process_wide() {
    static auto* thread = new NotificationThread;
    return *thread;
  }

  void ask(std::shared_ptr<AskedNotification> asked) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(asked));
    if (running_) return;
    running_ = true;
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<AskedNotification> asked;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        asked = std::move(queue_.front());
        queue_.pop_front();
      }
      if (gave_up(*asked)) {
        if (asked->unheard) brisel_core::log::warn(kNotificationTarget, "A notification asked on the main thread was not shown: the service was busy past the bound");
        continue;
      }
      auto shown = show_once(*asked);
      // The library holds on to the service it reached first: once the desktop's notification
      // daemon has been restarted, every later call would fail. Starting the library afresh finds
      // the service that runs now; a second failure is the answer. Not for an asker who stopped
      // waiting: the service that did not answer in time is not asked a second time.
      if (!shown && !gave_up(*asked)) {
        if (notify_is_initted()) notify_uninit();
        shown = show_once(*asked);
      }
      if (!shown && asked->unheard) brisel_core::log::warn(kNotificationTarget, "A notification asked on the main thread was not shown: {}", shown.error());
      std::lock_guard lock(asked->mutex);
      asked->answer = std::move(shown);
      asked->answered.notify_all();
    }
  }

  static bool gave_up(AskedNotification& asked) {
    std::lock_guard lock(asked.mutex);
    return asked.abandoned || std::chrono::steady_clock::now() > asked.deadline;
  }

  using ActionHandler = std::function<void(const std::string&)>;

  static void on_action(NotifyNotification*, char* action, gpointer data) { (*static_cast<ActionHandler*>(data))(action ? action : ""); }

  static bool server_offers_actions() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c; c = c->next) found = found || g_strcmp0(static_cast<const char*>(c->data), "actions") == 0;
    g_list_free_full(caps, g_free);
    return found;
  }

  // A notification of a meeting is noted with the id the service gave it, so that an erasure or a
  // deletion of the meeting can close it.
  static void note_meeting(const PluginNotification& n, NotifyNotification* notification) {
    for (const auto& [key, value] : n.extras) {
      if (key != "meetingId") continue;
      gint id = 0;
      g_object_get(notification, "id", &id, nullptr);
      if (id > 0) platform::desktop_banner::note_shown(value, static_cast<std::uint32_t>(id));
    }
  }

  static std::expected<void, std::string> show_once(AskedNotification& asked) {
    const PluginNotification& n = asked.notification;
    if (!notify_is_initted() && !notify_init(kAppName)) return std::unexpected(std::string("the notification library did not start"));
    NotifyNotification* notification = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    if (n.action_type_id) notify_notification_set_hint_string(notification, kActionTypeHint, n.action_type_id->c_str());
    for (const auto& [key, value] : n.extras) notify_notification_set_hint_string(notification, key.c_str(), value.c_str());
    const bool with_actions = !n.actions.empty() && n.on_action && server_offers_actions();
    if (with_actions) {
      for (const auto& [id, label] : n.actions) {
        notify_notification_add_action(notification, id.c_str(), label.c_str(), on_action, new ActionHandler(n.on_action),
                                       [](gpointer p) { delete static_cast<ActionHandler*>(p); });
      }
      // Its buttons work only while it is on screen: it stays until the user closes it, not for
      // the service's few seconds, which are too short to read a write-up's title and choose.
      notify_notification_set_timeout(notification, NOTIFY_EXPIRES_NEVER);
      // The library hears the click only while the notification lives: it goes when the service
      // closes it. (Its signals come on the main loop: the library's connection was made on this
      // thread, which runs no loop of its own.)
      g_signal_connect(notification, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    }
    GError* error = nullptr;
    gboolean shown = notify_notification_show(notification, &error);
    if (shown && gave_up(asked)) {
      // Shown after its asker was told it was not (and may have said it another way): taken off
      // the screen again, so that the answer given stays true.
      // (One with buttons goes when the service reports it closed.)
      (void)notify_notification_close(notification, nullptr);
      if (!with_actions) g_object_unref(notification);
      return std::unexpected(std::string("the notification service answered too late"));
    }
    if (shown) note_meeting(n, notification);
    if (!with_actions || !shown) g_object_unref(notification);
    if (!shown) {
      std::string reason = error && error->message ? error->message : "the notification service did not answer";
      if (error) g_error_free(error);
      return std::unexpected(std::move(reason));
    }
    return {};
  }

  std::mutex mutex_;
  std::deque<std::shared_ptr<AskedNotification>> queue_;
  bool running_ = false;
};

class DesktopNotificationPlugin final : public NotificationPlugin {
 public:
  explicit DesktopNotificationPlugin(std::chrono::milliseconds bound) : bound_(bound) {}

  std::expected<void, std::string> show(const PluginNotification& n) override {
    auto asked = std::make_shared<AskedNotification>();
    asked->notification = n;
    asked->deadline = std::chrono::steady_clock::now() + bound_;
    // The main loop's thread (the page, the menus, the recording's controls) never waits for the
    // service: what it asks is shown when the service answers, and the answer is not known here.
    asked->unheard = g_main_context_is_owner(g_main_context_default());
    NotificationThread::process_wide().ask(asked);
    if (asked->unheard) return {};
    std::unique_lock lock(asked->mutex);
    if (asked->answered.wait_for(lock, bound_, [&] { return asked->answer.has_value(); })) return std::move(*asked->answer);
    asked->abandoned = true;
    return std::unexpected(std::string("the notification service did not answer in time"));
  }

  std::string permission_state() override { return "granted"; }

  bool service_ready() override { return platform::session_bus::service_present(kServiceName).value_or(false); }

 private:
  static constexpr const char* kServiceName = "org.freedesktop.Notifications";

  std::chrono::milliseconds bound_;
};

}  // namespace

std::shared_ptr<NotificationPlugin> desktop_notification_plugin(std::chrono::milliseconds bound) {
  return std::make_shared<DesktopNotificationPlugin>(bound);
}

}  // namespace app_lib::shell
