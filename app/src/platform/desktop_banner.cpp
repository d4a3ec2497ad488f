/*
 * Talks to the notification service over the session bus in two independent ways. A banner that
 * asks a question gets its own wait object, which subscribes to the service's signals, shows the
 * banner and runs a private main context on the calling thread until a signal carries its id or
 * the exit flag is set. Notifications shown elsewhere are only noted by meeting and closed later
 * by id. Each half keeps process-wide state behind its own mutex; the exit flag, once set, stays
 * set.
 */
#include "platform/desktop_banner.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace app_lib::platform::desktop_banner {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Brisel";
// Sent with the banner as action keys and compared with the key that comes back in ActionInvoked;
// the user sees only the labels.
constexpr const char* kRecordKey = "record";
constexpr const char* kNotNowKey = "not-now";

// Banners waiting for an answer, so that the exit can end their waits.
struct OpenBanners {
  std::mutex mutex;
  bool closing = false;
  // Each context is erased under the mutex before its owner drops it, so one found here can be
  // woken from another thread.
  std::set<GMainContext*> waiting;
};
OpenBanners& open_banners() {
  static OpenBanners banners;
  return banners;
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "the notification service did not answer";
  if (error) g_error_free(error);
  return text;
}

// One signal of the service about some notification: an action (with its key) or a close.
struct Signal {
  guint32 id = 0;
  std::optional<std::string> action;
};

// The wait of one banner: signals are collected on a private main context, run by this thread
// alone, so the answer never depends on the toolkit's main loop.
class BannerWait {
 public:
  // GDBus delivers signals to the context that is the thread's default at the time of subscribing,
  // so the push has to come before any subscription.
  BannerWait() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~BannerWait() {
    for (guint sub : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, sub);
    {
      std::lock_guard lock(open_banners().mutex);
      open_banners().waiting.erase(context_);
    }
    // Let pending dispatches that hold references to this wait run out before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    if (bus_) g_object_unref(bus_);
  }

  std::expected<BannerAnswer, std::string> run(const std::string& title, const std::string& body) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return std::unexpected(take_message(error));
    {
      std::lock_guard lock(open_banners().mutex);
      // Flag and set share one lock: an exit is either seen here or finds this context in the set
      // to wake.
      if (open_banners().closing) return BannerAnswer::NoAnswer;
      open_banners().waiting.insert(context_);
    }
    auto actions = has_actions();
    if (!actions) return std::unexpected(actions.error());
    // Subscribed before the banner exists, so an answer given at once is not missed.
    subscribe("ActionInvoked");
    subscribe("NotificationClosed");
    auto id = notify(title, body, *actions);
    if (!id) return std::unexpected(id.error());
    id_ = *id;
    if (!*actions) return BannerAnswer::NoAnswer;
    while (true) {
      if (auto answer = answer_for(id_)) return *answer;
      if (closing()) {
        close_banner();
        return BannerAnswer::NoAnswer;
      }
      // Blocks until something is dispatched or close_all wakes the context. A wake-up sent
      // between the check above and this call is remembered, so the call then returns at once.
      // Signals about other banners also end the turn, and the loop goes round again.
      g_main_context_iteration(context_, TRUE);
    }
  }

 private:
  std::expected<bool, std::string> has_actions() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return std::unexpected(take_message(error));
    bool found = false;
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    // The iterator is allocated here and must be freed; the strings it yields are borrowed from
    // the reply, so the reply is released last.
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &capability)) found = found || std::string_view(capability) == "actions";
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }

  std::expected<guint32, std::string> notify(const std::string& title, const std::string& body, bool with_actions) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (with_actions) {
      for (const char* text : {kRecordKey, "Record", kNotNowKey, "Not now"}) g_variant_builder_add(&actions, "s", text);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    // The 0 asks for a new notification instead of replacing an earlier one, and the -1 after the
    // hints leaves the expiry to the service. g_variant_new consumes both builders, so they are
    // not cleared here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return std::unexpected(take_message(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
  }

  void close_banner() {
    g_dbus_connection_call_sync(bus_, kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id_), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  }

  void subscribe(const char* member) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, nullptr, kInterface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &BannerWait::on_signal, this, nullptr));
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
                        gpointer self) {
    auto* wait = static_cast<BannerWait*>(self);
    Signal signal;
    // The type is tested first because g_variant_get needs a matching format. This runs inside the
    // wait's own context iteration, on the thread that reads signals_, so no lock is needed.
    if (std::string_view(member) == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &signal.id, &key);
      signal.action = key;
    } else if (std::string_view(member) == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &signal.id, &reason);
    } else {
      return;
    }
    wait->signals_.push_back(std::move(signal));
  }

  // The first answer the service gave for the banner `id`, among the signals seen so far.
  std::optional<BannerAnswer> answer_for(guint32 id) const {
    // Order of arrival decides, since a click can be followed by a close. For id 7 and the signals
    // (5, record), (7, not-now), (7, closed), the first is skipped and the answer is NotNow.
    for (const auto& signal : signals_) {
      if (signal.id != id) continue;
      if (!signal.action) return BannerAnswer::NoAnswer;
      if (*signal.action == kRecordKey) return BannerAnswer::Record;
      if (*signal.action == kNotNowKey) return BannerAnswer::NotNow;
      return BannerAnswer::NoAnswer;
    }
    return std::nullopt;
  }

  static bool closing() {
    std::lock_guard lock(open_banners().mutex);
    return open_banners().closing;
  }

  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  std::vector<Signal> signals_;
  guint32 id_ = 0;
};

}  // namespace

std::expected<BannerAnswer, std::string> show_and_wait(const std::string& title, const std::string& body) {
  BannerWait wait;
  return wait.run(title, body);
}

void close_all() {
  std::lock_guard lock(open_banners().mutex);
  open_banners().closing = true;
  // Only wakes: each waiting thread then sees the flag and withdraws its own banner, so this
  // returns without waiting for them.
  for (GMainContext* context : open_banners().waiting) g_main_context_wakeup(context);
}

namespace {

struct Shown {
  std::mutex mutex;
  std::multimap<std::string, std::uint32_t> by_meeting;
};
Shown& shown() {
  static Shown instance;
  return instance;
}

}  // namespace

void note_shown(const std::string& meeting_id, std::uint32_t id) {
  // The service never gives out 0 as an id, so there is nothing to close later.
  if (id == 0) return;
  std::lock_guard lock(shown().mutex);
  shown().by_meeting.emplace(meeting_id, id);
}

void close_shown(const std::vector<std::string>& meeting_ids, bool all) {
  // Ids are taken out under the lock and closed after it, so slow bus calls do not hold up
  // note_shown and two callers never share an entry. They stay forgotten even when the bus cannot
  // be reached.
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(shown().mutex);
    auto& noted = shown().by_meeting;
    for (auto it = noted.begin(); it != noted.end();) {
      if (all || std::find(meeting_ids.begin(), meeting_ids.end(), it->first) != meeting_ids.end()) {
        ids.push_back(it->second);
        it = noted.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ids.empty()) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // One closed by the user already is an error the service answers; the next is closed all the same.
  for (const std::uint32_t id : ids) {
    // Each call waits up to 2 seconds, one after another: three ids on a hung service can take 6
    // seconds.
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  g_object_unref(bus);
}

}  // namespace app_lib::platform::desktop_banner
