#include "shell/desktop_shell.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "context/app_config.h"
#include "context/window_icon.h"
#include "ipc/dispatcher.h"
#include "log/log.h"
#include "platform/open_path.h"
#include "shell/asset_protocol.h"
#include "shell/asset_server.h"
#include "shell/bridge_script.h"
#include "shell/file_dialog.h"
#include "shell/file_drop.h"
#include "shell/file_range_stream.h"
#include "shell/ipc_entry.h"
#include "shell/lost_pages.h"
#include "shell/page_keys.h"
#include "shell/desktop_toolkit.h"
#include "shell/window_fit.h"
#include "shell/window_shape.h"

namespace app_lib::shell {
namespace {

constexpr auto kShellTarget = "app_lib::shell";
constexpr auto kAssetScheme = "asset";
// How long a window command from a page waits for the main thread before giving up.
constexpr auto kWindowCommandWait = std::chrono::seconds(5);

template <typename T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

std::string page_url(std::string_view page) { return std::string(context::kPageOrigin) + "/" + std::string(page); }

bool is_our_origin(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  const std::string origin(context::kPageOrigin);
  return u == origin || u.starts_with(origin + "/") || u.starts_with(origin + "?") || u.starts_with(origin + "#");
}

// Opens a link of another origin with the desktop's default handler for its scheme. Only web and
// mail links are handed out.
void open_externally(const char* uri) {
  if (!uri) return;
  const std::string_view u(uri);
  if (!(u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:"))) return;
  if (auto opened = platform::open_path::open_uri(uri); !opened) brisel_core::log::warn(kShellTarget, "Could not open {}: {}", uri, opened.error());
}

}  // namespace

struct DesktopShell::Impl {
  DesktopShell& shell;
  AppHandle& app;
  PageSource pages;
  ShellHandlers handlers;
  IpcEntry ipc;
  // Local files for <audio>, <video> and <img> over loopback; null when it could not start.
  std::unique_ptr<AssetServer> assets;
  std::thread::id main_thread;
  // The labels of the windows, readable from any thread; `windows` itself is the main thread's.
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;
  // The labels of the windows shown now (GTK's visible flag), kept in step by the windows'
  // "notify::visible", so any thread can ask.
  std::set<std::string, std::less<>> visible_labels;

  // A plain application, not the toolkit's: the toolkit's registers with session managers and
  // starts the desktop portal on the bus before the first window can be made, and nothing here
  // uses what it adds (its windows' menus and actions, logout inhibition).
  GApplication* application = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool automation = false;
  // Whether the data folder's claim has passed: until then nothing of the program runs.
  bool claimed = false;
  bool started = false;
  // Launches handed over while the claim was still being decided (its problem window showing):
  // each waits, with its files, until this copy has started (then its files are taken in) or
  // has not (then it is told why).
  std::vector<GApplicationCommandLine*> held_launches;
  int exit_code = 0;
  // label -> window and its web view
  struct View {
    GtkWidget* window;
    // Null while the window waits for its page (see create_window).
    WebKitWebView* web_view;
    // Kept out of the taskbar whatever the application's choice (the dictation status window).
    bool off_taskbar = false;
    // What the waiting window's page is made with once its turn comes.
    GtkWidget* box = nullptr;
    std::optional<context::WindowConfig> waiting;
    // The area that takes the pointer, when one was set; made again once a waiting page is in.
    std::optional<WindowRect> input_area;
    // A see-through window: without a compositing manager, only its input area is drawn, or the
    // parts of it the page says it paints.
    bool see_through = false;
    std::vector<RoundedRect> drawn;
    // Minimized by the window manager (on_window_state): each minimize is reported once.
    bool minimized = false;
  };
  std::map<std::string, View, std::less<>> windows;
  // Until the main window's first page has loaded, other windows (the dictation bar, shown at
  // start) are made without their page: each web view starts a web process of its own, and
  // starting two at once slows the page the user is waiting for. A main page that never finishes
  // holds them back for a few seconds at most.
  bool main_page_loaded = false;
  guint waiting_deadline = 0;  // the timer that ends the wait, while it runs
  static constexpr guint kWaitingPageDeadlineSeconds = 5;

  void make_waiting_pages() {
    main_page_loaded = true;
    if (waiting_deadline != 0) g_source_remove(std::exchange(waiting_deadline, 0u));
    for (auto& [label, view] : windows) {
      if (!view.waiting) continue;
      attach_page(label, view, *std::exchange(view.waiting, std::nullopt));
      // The toolkit remakes a window's shape when its content changes: the area set while the
      // page waited is set again.
      if (view.input_area) shell.set_input_area_now(label, *view.input_area, view.drawn);
    }
  }

  Impl(DesktopShell& s, AppHandle& a, const ipc::CommandTable& c, const context::AccessAuthority& access, PageSource p, Plugins pl,
       ShellHandlers h)
      : shell(s), app(a), pages(std::move(p)), handlers(std::move(h)), ipc(a, c, access, std::move(pl)), lost_pages(a, handlers.lost_pages) {}

  // Pages whose web process ended are loaded again, and said to be lost when they end again soon.
  LostPages lost_pages;

  // The window with that label, or null. Main thread only.
  GtkWidget* window_of(std::string_view label);

  bool has_label(std::string_view label) const {
    std::lock_guard lock(labels_mutex);
    return labels.contains(label);
  }

  std::expected<bool, std::string> is_visible(std::string_view label) const {
    std::lock_guard lock(labels_mutex);
    if (!labels.contains(label)) return std::unexpected("no window is labelled " + std::string(label));
    return visible_labels.contains(label);
  }

  static void on_visible_changed(GtkWidget* window, GParamSpec*, gpointer data) {
    auto* labelled = static_cast<std::pair<Impl*, std::string>*>(data);
    std::lock_guard lock(labelled->first->labels_mutex);
    if (gtk_widget_get_visible(window)) {
      labelled->first->visible_labels.insert(labelled->second);
    } else {
      labelled->first->visible_labels.erase(labelled->second);
    }
  }

  // Connects a handler whose data names the window it belongs to; the data goes with the connection.
  void connect_labelled(gpointer instance, const std::string& signal, GCallback callback, const std::string& label) {
    g_signal_connect_data(instance, signal.c_str(), callback, new std::pair<Impl*, std::string>(this, label),
                          [](gpointer p, GClosure*) { delete static_cast<std::pair<Impl*, std::string>*>(p); }, GConnectFlags(0));
  }

  // --- the page origin -------------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer = self->pages(path ? path : "/", self->assets ? std::string_view(self->assets->origin()) : std::string_view());
    if (!answer) {
      GError* error = g_error_new(g_quark_from_static_string("brisel-pages"), 404, "%s", answer.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, answer->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- the asset protocol: local files inside the application data folder -------------------------

  static void finish_status(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status, const std::string& mime,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    }
    brisel_core::log::debug(kShellTarget, "Asset request {} (range {})", path ? path : "", range.value_or("none"));
    auto scope = self->app.app_data_dir();
    AssetResponse answer;
    if (scope) {
      answer = serve_asset(*scope, path ? path : "", range, &allowed_files(self->app));
    } else {
      answer.status = 403;
      answer.message = "there is no application data folder";
    }
    std::vector<std::pair<std::string, std::string>> extra;
    if (answer.content_range) extra.emplace_back("Content-Range", *answer.content_range);
    if (answer.status == 200 || answer.status == 206) {
      GInputStream* stream = file_range_stream_new(answer.file.release(), answer.offset, answer.length);
      finish_status(request, stream, static_cast<gint64>(answer.length), answer.status, answer.mime_type, extra);
      g_object_unref(stream);
      return;
    }
    GBytes* bytes = g_bytes_new(answer.message.data(), answer.message.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    finish_status(request, stream, static_cast<gint64>(answer.message.size()), answer.status, "text/plain", extra);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- requests from the pages ------------------------------------------------------------------

  static std::string encode_reply(const ipc::Reply& reply) {
    nlohmann::json out = reply ? nlohmann::json{{"ok", *reply}} : nlohmann::json{{"err", reply.error()}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // Delivers a reply on the main thread, whichever thread the command finished on.
  ipc::Responder responder_for(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    // WebKit objects live and die on the main thread: a reply let go of elsewhere is released
    // there through the queue.
    auto pending = std::shared_ptr<WebKitScriptMessageReply>(reply, [this](WebKitScriptMessageReply* r) {
      if (shell.on_main_thread()) return webkit_script_message_reply_unref(r);
      shell.run_on_main([r] { webkit_script_message_reply_unref(r); });
    });
    return ipc::Responder([this, pending = std::move(pending)](ipc::Reply answer) mutable {
      // Encoded on the thread that answered; only handing the text to the page is left to the main thread.
      // The answer travels as the text of an error reply, which WebKit carries as a plain string.
      // A reply value would have to be made in a JavaScript context of ours, whose strings WebKit
      // then shares with its own (one thread, two string tables): under load that corrupted the heap.
      // Handed over from the main loop even when the answer is ready inside the message's own
      // handler: a reply sent from there reached the page 10-15% later than one sent just after it.
      shell.run_on_main([pending = std::move(pending), text = encode_reply(answer)] {
        webkit_script_message_reply_return_error_message(pending.get(), text.c_str());
      });
    });
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view_data = static_cast<std::pair<Impl*, std::string>*>(data);
    Impl* self = view_data->first;
    const std::string& label = view_data->second;
    auto responder = self->responder_for(reply);
    // Only our own pages may reach the commands.
    auto it = self->windows.find(label);
    if (it == self->windows.end() || !it->second.web_view || !is_our_origin(webkit_web_view_get_uri(it->second.web_view))) {
      responder.respond(ipc::fail("Commands are only available to the application's own pages"));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      responder.respond(ipc::fail("Malformed IPC request: expected JSON text"));
      return TRUE;
    }
    // Taking the text out of the page is the only part done here; the rest happens off the main thread.
    GString_ text(jsc_value_to_string(value));
    self->ipc.receive(label, true, std::string(text.get()), std::move(responder));
    return TRUE;
  }

  // --- navigation -------------------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const bool ours = is_our_origin(uri) || (uri && std::string_view(uri) == "about:blank");
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Pages of other origins never load inside the application: links the user follows open in
    // the desktop's browser, everything else is refused.
    const bool user_link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (!ours && user_link) open_externally(uri);
    else if (!ours) brisel_core::log::warn(kShellTarget, "Refused navigation to {}", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // --- windows ----------------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view_data = static_cast<std::pair<Impl*, std::string>*>(data);
    WindowEvent event{.label = view_data->second, .kind = WindowEvent::Kind::CloseRequested};
    if (view_data->first->handlers.window_event) view_data->first->handlers.window_event(view_data->first->app, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
    auto* view_data = static_cast<std::pair<Impl*, std::string>*>(data);
    WindowEvent event{.label = view_data->second, .kind = WindowEvent::Kind::Focused,
                      .focused = gtk_window_is_active(GTK_WINDOW(window)) != FALSE};
    if (view_data->first->handlers.window_event) view_data->first->handlers.window_event(view_data->first->app, event);
  }

  // Whether the window manager keeps the window minimized now. Under a window manager that keeps
  // EWMH's states, the toolkit's iconified state is its `_NET_WM_STATE_HIDDEN`, so a window left
  // on another workspace, which is unmapped too, is not minimized.
  static bool minimized_now(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && gtk_widget_get_visible(window) && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }

  // A window that the window manager newly minimized (its title bar's button, a key of the window
  // manager, the menu's Minimize) is reported once, until it is shown again.
  void follow_minimized(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    const bool now = minimized_now(it->second.window);
    if (now == it->second.minimized) return;
    it->second.minimized = now;
    if (!now || !handlers.window_event) return;
    WindowEvent event{.label = label, .kind = WindowEvent::Kind::Minimized};
    handlers.window_event(app, event);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    auto* view_data = static_cast<std::pair<Impl*, std::string>*>(data);
    view_data->first->follow_minimized(view_data->second);
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* view_data = static_cast<std::pair<Impl*, std::string>*>(data);
    view_data->first->lost_pages.ended(view, view_data->second, static_cast<int>(reason));
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* view_data = static_cast<std::pair<Impl*, std::string>*>(data);
    brisel_core::log::info(kShellTarget, "Page loaded: {}", webkit_web_view_get_uri(view));
    Impl* self = view_data->first;
    if (view_data->second == context::kMainWindow.label && !self->main_page_loaded) self->make_waiting_pages();
    self->app.events().emit_to_listeners(EventBus::kPageLoaded, nlohmann::json{{"label", view_data->second}});
  }

  WebKitWebView* create_web_view(const std::string& label) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script(assets ? assets->url_prefix() : std::string());
    WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    connect_labelled(content, "script-message-with-reply-received::" + std::string(kBridgeChannel), G_CALLBACK(on_script_message), label);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kBridgeChannel).c_str(), nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    page_keys::watch(view, content);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    connect_labelled(view, "load-changed", G_CALLBACK(on_load_changed), label);
    connect_labelled(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), label);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("BRISEL_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // A page left for another is ended, not kept suspended for going back: a suspended page keeps
    // its recovery database open, and a write of it that was under way would hold every later
    // write of the page that replaced it (the recording's copy, its mark as saved) for good.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (!accelerated_policy) accelerated_policy = webkit_settings_get_hardware_acceleration_policy(settings);
    follow_compositing(view);
    return view;
  }

  // Without a compositing manager, a page drawn in WebKit's accelerated mode is not drawn again
  // where another window uncovers it: where the dictation bar's panel, a menu, a tooltip or a
  // dialog was, the window keeps their pixels, or black, until the page itself changes there.
  // There the page is drawn without acceleration, which answers every exposure; with a
  // compositing manager, which keeps each window's pixels, it is accelerated again.
  std::optional<WebKitHardwareAccelerationPolicy> accelerated_policy;

  void follow_compositing(WebKitWebView* view) {
    // Under the WebDriver the drawing stays WebKit's own: its screenshot of a page drawn without
    // acceleration never answered (the home page's), and the end-to-end tests take screenshots.
    if (automation) return;
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(view));
    const bool composited = screen && gdk_screen_is_composited(screen) != FALSE;
    const auto wanted = composited ? *accelerated_policy : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (webkit_settings_get_hardware_acceleration_policy(settings) != wanted) webkit_settings_set_hardware_acceleration_policy(settings, wanted);
  }

  void create_main_window() { (void)create_window(context::kMainWindow, std::nullopt); }

  // A window with its page. A see-through window gets an RGBA visual and a transparent page; a
  // window that takes no focus is neither focused when mapped nor when shown.
  std::expected<void, std::string> create_window(const context::WindowConfig& config, std::optional<WindowPoint> position) {
    const std::string label(config.label);
    if (windows.contains(label)) return std::unexpected("a window is already labelled " + label);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return std::unexpected(std::string("the toolkit could not create the window"));
    gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
    window_fit::keep_within_work_area(GTK_WINDOW(window), config.min_width, config.min_height, config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top ? TRUE : FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar ? TRUE : FALSE);
    if (config.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    if (position) gtk_window_move(GTK_WINDOW(window), static_cast<gint>(position->x), static_cast<gint>(position->y));

    // A box, so that a menu bar can go above the page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    View& made = windows.emplace(label, View{window, nullptr, config.skip_taskbar, box, std::nullopt, std::nullopt, config.transparent, {}})
                     .first->second;
    watch_compositing(gtk_widget_get_screen(window));
    {
      std::lock_guard lock(labels_mutex);
      labels.insert(label);
    }

    connect_labelled(window, "delete-event", G_CALLBACK(on_delete), label);
    connect_labelled(window, "notify::is-active", G_CALLBACK(on_active_changed), label);
    connect_labelled(window, "notify::visible", G_CALLBACK(on_visible_changed), label);
    connect_labelled(window, "window-state-event", G_CALLBACK(on_window_state), label);

    if (main_page_loaded || label == context::kMainWindow.label) {
      attach_page(label, made, config);
    } else {
      made.waiting = config;
      if (waiting_deadline == 0) {
        waiting_deadline = g_timeout_add_seconds(kWaitingPageDeadlineSeconds, [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->waiting_deadline = 0;
          if (!self->main_page_loaded) self->make_waiting_pages();
          return G_SOURCE_REMOVE;
        }, this);
      }
    }
    // Realised now, so that its input area can be set before it is first shown.
    gtk_widget_show_all(box);
    gtk_widget_realize(window);
    if (config.visible) gtk_widget_show(window);
    return {};
  }

  // The window's web view, loading its page.
  void attach_page(const std::string& label, View& made, const context::WindowConfig& config) {
    WebKitWebView* view = create_web_view(label);
    // The main window takes files dropped from the desktop (the import dialog relies on them).
    if (label == context::kMainWindow.label) {
      file_drop::watch(GTK_WIDGET(view), [this](std::string_view event, const std::vector<std::string>& paths) {
        if (event == file_drop::kDragDrop) app.emit(event, nlohmann::json{{"paths", paths}});
        else app.emit(event, nullptr);
      });
    }
    if (config.transparent) follow_compositing_backdrop(view);
    gtk_box_pack_end(GTK_BOX(made.box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view));
    made.web_view = view;
    webkit_web_view_load_uri(view, page_url(config.page).c_str());
  }

  // --- see-through windows without a compositing manager ----------------------------------------

  // A see-through page drawn without acceleration (nothing composites the screen) paints over what
  // its last drawing left, so an earlier state of the panel shows through the next one, and its
  // clear parts stay as they were. There nothing is see-through anyway (the window's shape keeps
  // only what the page paints), so the page is drawn on an opaque black, which each drawing
  // covers whole: its half-clear parts look as they did, blended with black.
  static void follow_compositing_backdrop(WebKitWebView* view) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(view));
    const bool composited = screen && gdk_screen_is_composited(screen) != FALSE;
    const GdkRGBA backdrop{0, 0, 0, composited ? 0.0 : 1.0};
    webkit_web_view_set_background_color(view, &backdrop);
  }

  // Every page's drawing follows the compositing manager (follow_compositing), and so does a
  // see-through window's shape. A see-through window relies on the compositing manager to blend
  // it with what is below. Without one (Xfce or MATE with compositing off, i3, many remote
  // desktops) the server draws the whole
  // window, its clear pixels as an opaque block over the windows beneath; then the window's
  // bounding shape is what its page says it paints within its input area (the panel's outline),
  // and nothing else is drawn.
  GdkScreen* watched_screen = nullptr;
  gulong compositing_handler = 0;

  void watch_compositing(GdkScreen* screen) {
    if (watched_screen == screen) return;
    unwatch_compositing();
    watched_screen = screen;
    compositing_handler = g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
  }
  void unwatch_compositing() {
    if (watched_screen && compositing_handler) g_signal_handler_disconnect(watched_screen, compositing_handler);
    watched_screen = nullptr;
    compositing_handler = 0;
  }
  static void on_composited_changed(GdkScreen*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [label, view] : self->windows) {
      if (view.web_view) self->follow_compositing(view.web_view);
      if (view.see_through && view.web_view) follow_compositing_backdrop(view.web_view);
      if (view.see_through && view.input_area) self->shell.set_input_area_now(label, *view.input_area, view.drawn);
    }
  }

  // --- automation (end-to-end tests) ---------------------------------------------------------------

  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->windows.find(context::kMainWindow.label);
    return it == self->windows.end() ? nullptr : it->second.web_view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(context::kProductName).c_str());
    webkit_application_info_set_version(info, 0, 4, 3);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
  }

  // --- application lifecycle --------------------------------------------------------------------

  void set_up_web_context() {
    web_context = webkit_web_context_new();
    const std::string scheme(context::kPageScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, kAssetScheme, on_asset_request, this, nullptr);
    AssetServerOptions media_options;
    media_options.allowed = &allowed_files(app);
    if (auto started = AssetServer::start([this] { return app.app_data_dir(); }, std::move(media_options))) {
      assets = std::move(*started);
    } else {
      brisel_core::log::error(kShellTarget, "Local files cannot be shown in the pages: {}", started.error());
    }
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    // Automation is for the end-to-end tests: only when the WebDriver launched us and we were
    // told to accept it.
    automation = std::getenv("WEBKIT_INSPECTOR_SERVER") && std::getenv("BRISEL_ALLOW_AUTOMATION");
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    app.events().set_page_sink([this](std::string_view name, const std::string& payload) {
      const std::string script = event_dispatch_script(nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), payload);
      shell.run_on_main([this, script] {
        for (auto& [label, view] : windows) {
          if (view.web_view) webkit_web_view_evaluate_javascript(view.web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
      });
    });
  }

  // Emitted as the application registers (on a session bus, before the data folder is claimed),
  // so nothing of the program's own is built here: the web context and the windows come once the
  // claim has passed (DesktopShell::run).
  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The process lives on while its windows are hidden; it ends only when asked to quit.
    g_application_hold(self->application);
  }

  // The files named on a command line, as file URLs resolved against that launch's own folder.
  // The desktop hands files to a program this way (the .desktop file's %F); the program takes no
  // options, so words that begin with "-" are not files, unless they come after "--".
  static std::vector<std::string> files_of(GApplicationCommandLine* command_line, const std::vector<std::string>& args) {
    std::vector<std::string> files;
    bool options_ended = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (!options_ended && args[i] == "--") {
        options_ended = true;
        continue;
      }
      if (args[i].empty() || (!options_ended && args[i].starts_with("-"))) continue;
      GFile* file = g_application_command_line_create_file_for_arg(command_line, args[i].c_str());
      GString_ uri(g_file_get_uri(file));
      files.emplace_back(uri.get());
      g_object_unref(file);
    }
    return files;
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(command_line);
    std::vector<std::string> files = files_of(command_line, args);
    // A launch handed over while this copy's claim on the data folder is still undecided (its
    // problem window shows) waits for the decision, with its files.
    if (!self->claimed) {
      brisel_core::log::info(kShellTarget, "A launch handed over waits until this copy has started, or has not");
      self->held_launches.push_back(G_APPLICATION_COMMAND_LINE(g_object_ref(command_line)));
      return 0;
    }
    if (self->started) {
      self->second_launch(args, cwd ? cwd : "", std::move(files));
      return 0;
    }
    self->started = true;
    if (self->handlers.setup) self->handlers.setup(self->app);
    if (self->handlers.run_event) {
      self->handlers.run_event(self->app, RunEvent{RunEvent::Kind::Ready, {}});
      if (!files.empty()) self->handlers.run_event(self->app, RunEvent{RunEvent::Kind::Opened, std::move(files)});
    }
    // The launches that waited for the start are taken in now, as a second launch is.
    for (GApplicationCommandLine* held : std::exchange(self->held_launches, {})) {
      int held_argc = 0;
      char** held_argv = g_application_command_line_get_arguments(held, &held_argc);
      std::vector<std::string> held_args(held_argv, held_argv + held_argc);
      g_strfreev(held_argv);
      const char* held_cwd = g_application_command_line_get_cwd(held);
      self->second_launch(held_args, held_cwd ? held_cwd : "", files_of(held, held_args));
      g_application_command_line_set_exit_status(held, 0);
      g_object_unref(held);
    }
    return 0;
  }

  // A launch handed over to the running copy: its window comes to the front and its files are
  // opened, as a first launch's are.
  void second_launch(const std::vector<std::string>& args, const std::string& cwd, std::vector<std::string> files) {
    if (handlers.second_instance) handlers.second_instance(app, args, cwd);
    if (!files.empty() && handlers.run_event) handlers.run_event(app, RunEvent{RunEvent::Kind::Opened, std::move(files)});
  }

  // This copy does not start (`why`): each launch that waited is told so, its files not opened,
  // before the process ends.
  void refuse_held_launches(const std::string& why) {
    for (GApplicationCommandLine* held : std::exchange(held_launches, {})) {
      int held_argc = 0;
      char** held_argv = g_application_command_line_get_arguments(held, &held_argc);
      std::vector<std::string> held_args(held_argv, held_argv + held_argc);
      g_strfreev(held_argv);
      const auto files = files_of(held, held_args);
      std::string reason = why;
      while (!reason.empty() && reason.back() == '.') reason.pop_back();
      std::string told = "Brisel did not start: " + reason + ".";
      if (!files.empty()) told += " What you opened with it was not taken in; open it again once Brisel runs.";
      g_application_command_line_printerr(held, "%s\n", told.c_str());
      g_application_command_line_set_exit_status(held, 1);
      g_object_unref(held);
    }
    // The answers go out before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // The windows end with the loop that showed them: the server forgets them at once, and a
  // program that runs a shell again (the tests do) starts from none.
  void close_windows() {
    if (waiting_deadline != 0) g_source_remove(std::exchange(waiting_deadline, 0u));
    std::map<std::string, View, std::less<>> closing;
    closing.swap(windows);
    {
      std::lock_guard lock(labels_mutex);
      labels.clear();
    }
    unwatch_compositing();
    for (auto& [label, view] : closing) gtk_widget_destroy(view.window);
    {
      std::lock_guard lock(labels_mutex);
      visible_labels.clear();
    }
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  }

  static void on_shutdown(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->started && self->handlers.run_event) self->handlers.run_event(self->app, RunEvent{RunEvent::Kind::Exit, {}});
  }

  static gboolean on_quit_signal(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    brisel_core::log::info(kShellTarget, "Quit requested by signal");
    g_application_quit(self->application);
    return G_SOURCE_CONTINUE;
  }
};

namespace {

// The shell's window group: the commands a page may send about its own window.
class WindowGroup final : public Plugin {
 public:
  WindowGroup(DesktopShell& shell, std::function<GtkWidget*(std::string_view)> window_of) : shell_(shell), window_of_(std::move(window_of)) {}
  std::string_view name() const override { return "window"; }

  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command != "start_dragging" && command != "set_title" && command != "title") return Plugin::invoke(command, args, label);
    std::string title;
    if (command == "set_title") {
      auto it = args.is_object() ? args.find("value") : args.end();
      if (it == args.end() || !it->is_string()) return ipc::fail("plugin:window|set_title needs a \"value\" text");
      title = it->get<std::string>();
    }
    // GTK is the main thread's; this queue waits for it, never the other way round.
    auto done = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = done->get_future();
    shell_.run_on_main([this, done, command = std::string(command), label = std::string(label), title = std::move(title)] {
      GtkWidget* window = window_of_(label);
      if (!window) return done->set_value(ipc::fail("no window is labelled " + label));
      if (command == "title") return done->set_value(nlohmann::json(gtk_window_get_title(GTK_WINDOW(window)) ?: ""));
      if (command == "set_title") {
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        return done->set_value(nlohmann::json(nullptr));
      }
      // Moves the window with the pointer from where it is now, as a title bar would.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
      done->set_value(nlohmann::json(nullptr));
    });
    if (answer.wait_for(kWindowCommandWait) != std::future_status::ready) {
      return ipc::fail("plugin:window|" + std::string(command) + " timed out waiting for the window");
    }
    return answer.get();
  }

 private:
  DesktopShell& shell_;
  std::function<GtkWidget*(std::string_view)> window_of_;
};

}  // namespace

DesktopShell::DesktopShell(AppHandle& app, const ipc::CommandTable& commands, const context::AccessAuthority& access, PageSource pages,
                           Plugins plugins, ShellHandlers handlers) {
  // The window group reads the windows when it runs, by then long made.
  plugins.push_back(std::make_unique<WindowGroup>(*this, [this](std::string_view label) { return impl_->window_of(label); }));
  impl_ = std::make_unique<Impl>(*this, app, commands, access, std::move(pages), std::move(plugins), std::move(handlers));
  for (const auto& plugin : impl_->ipc.plugins()) plugin->attach(*this);
}

DesktopShell::~DesktopShell() {
  if (impl_->waiting_deadline != 0) g_source_remove(impl_->waiting_deadline);
  impl_->app.events().set_page_sink(nullptr);
  impl_->app.set_window_host(nullptr);
  if (impl_->application) g_object_unref(impl_->application);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

std::expected<int, std::string> DesktopShell::run(int argc, char** argv) {
  Impl& s = *impl_;
  s.main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(std::string("cannot open the display") + (display ? std::string(" ") + display : std::string(" (DISPLAY is not set)")));
  }
  // The back end reaches the toolkit's dialogs, tray and clipboard through the application's
  // desktop; it is in place before the application is lent its windows below.
  s.app.set_desktop(make_toolkit_desktop(s.app));
  // The default icon of every window; the pixels live as long as the program.
  const auto icon = context::window_icon_rgba();
  if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::kWindowIconSize,
                                                   context::kWindowIconSize, context::kWindowIconSize * 4, nullptr, nullptr)) {
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  auto make_app = [&s](GApplicationFlags flags) {
    s.application = g_application_new(std::string(context::kIdentifier).c_str(), flags);
    g_signal_connect(s.application, "startup", G_CALLBACK(Impl::on_startup), &s);
    g_signal_connect(s.application, "command-line", G_CALLBACK(Impl::on_command_line), &s);
    g_signal_connect(s.application, "shutdown", G_CALLBACK(Impl::on_shutdown), &s);
  };
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!single_instance_) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  make_app(flags);

  GError* error = nullptr;
  bool handed_over = false;
  if (single_instance_ && !g_application_register(s.application, nullptr, &error)) {
    // Without a session bus there is no way to find a running instance; the claim below still
    // keeps a second copy off the data folder.
    brisel_core::log::warn(kShellTarget, "Single instance is not available: {}", error->message);
    g_clear_error(&error);
    g_object_unref(s.application);
    make_app(GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  } else if (single_instance_) {
    handed_over = g_application_get_is_remote(s.application);
  }
  // The data folder is claimed before anything of the program's own is made: a copy that may not
  // have it shows its problem window alone, with no web context, page or task of its own. A launch
  // handed over to the running instance makes nothing either.
  if (!handed_over) {
    if (s.handlers.claim) {
      if (auto refused = s.handlers.claim(s.app)) {
        if (!run_problem_window(*refused)) {
          s.refuse_held_launches(refused->headline.empty() ? refused->title : refused->headline);
          return 1;
        }
        if (s.handlers.claim_waived) s.handlers.claim_waived(s.app);
      }
    }
    s.claimed = true;
    s.set_up_web_context();
    s.create_main_window();
  }
  s.app.set_window_host(this);
  const guint sigint = g_unix_signal_add(SIGINT, Impl::on_quit_signal, &s);
  const guint sigterm = g_unix_signal_add(SIGTERM, Impl::on_quit_signal, &s);
  const int status = g_application_run(s.application, argc, argv);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  s.app.set_window_host(nullptr);
  s.close_windows();
  return status != 0 ? status : s.exit_code;
}

void DesktopShell::run_on_main(Task fn) {
  // Always queued, never run in place, so that work arrives in the order it was sent.
  auto* boxed = new Task(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Task*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<Task*>(p); });
}

bool DesktopShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

GtkWidget* DesktopShell::Impl::window_of(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.window;
}

void DesktopShell::focus_main_window_now() {
  GtkWidget* window = impl_->window_of(context::kMainWindow.label);
  if (!window) return;
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void DesktopShell::hide_window_now(std::string_view label) {
  if (GtkWidget* window = impl_->window_of(label)) gtk_widget_hide(window);
}

void DesktopShell::evaluate_script_now(std::string_view label, const std::string& script) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || !it->second.web_view) return;
  webkit_web_view_evaluate_javascript(it->second.web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool DesktopShell::has_window(std::string_view label) const { return impl_->has_label(label); }

std::expected<bool, std::string> DesktopShell::is_window_visible(std::string_view label) const { return impl_->is_visible(label); }

void DesktopShell::minimize_window_now(std::string_view label) {
  if (GtkWidget* window = impl_->window_of(label)) gtk_window_iconify(GTK_WINDOW(window));
}

std::expected<void, std::string> DesktopShell::set_window_theme_now(std::string_view theme) {
  // GTK 3 has no look per window: the dark preference is the application's, and the pages follow
  // it. "Follow the desktop" puts back what the desktop had set before the first change.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::unexpected(std::string("the toolkit has no settings"));
  static const gboolean desktop_prefers_dark = [settings] {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
  }();
  const gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : desktop_prefers_dark;
  // Setting the value it already has would still make the toolkit load its theme again, for
  // every window (a few tens of milliseconds at each start).
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  return {};
}

void DesktopShell::set_taskbar_visible_now(bool visible) {
  // A hint to the window manager; managers that ignore it keep the windows listed.
  for (auto& [label, view] : impl_->windows) {
    if (view.off_taskbar) continue;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(view.window), visible ? FALSE : TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(view.window), visible ? FALSE : TRUE);
  }
}

void* DesktopShell::native_window_now(std::string_view label) { return impl_->window_of(label); }

std::expected<void, std::string> DesktopShell::create_window(const context::WindowConfig& config, std::optional<WindowPoint> position) {
  if (!on_main_thread()) return std::unexpected(std::string("windows are created on the main thread only"));
  return impl_->create_window(config, position);
}

std::optional<MonitorInfo> DesktopShell::primary_monitor() {
  if (!on_main_thread()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Without a primary monitor set, the desktop treats the first as the main one.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  // GDK measures in logical pixels; the monitor's numbers are physical ones.
  const double s = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{area.x * s, area.y * s, area.width * s, area.height * s, work.x * s, work.y * s, work.width * s, work.height * s, s};
}

void DesktopShell::show_window_now(std::string_view label) {
  // A window built not to take the focus is mapped without it: the focused window keeps the keyboard.
  if (GtkWidget* window = impl_->window_of(label)) gtk_widget_show(window);
}

void DesktopShell::set_input_area_now(std::string_view label, WindowRect area, const std::vector<RoundedRect>& drawn) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return;
  GtkWidget* window = it->second.window;
  it->second.input_area = area;
  it->second.drawn = drawn;
  const cairo_rectangle_int_t rect{static_cast<int>(area.x), static_cast<int>(area.y), static_cast<int>(area.width + 0.999),
                                   static_cast<int>(area.height + 0.999)};
  cairo_region_t* region = area.width > 0 && area.height > 0 ? cairo_region_create_rectangle(&rect) : cairo_region_create();
  gtk_widget_input_shape_combine_region(window, region);
  cairo_region_destroy(region);
  if (it->second.see_through) {
    // Without a compositing manager the server draws every pixel of the window, its clear ones as
    // an opaque block: only what the page paints is kept, its rounded corners included.
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window)) != FALSE;
    std::vector<RoundedRect> shown = drawn;
    if (shown.empty()) shown.push_back(RoundedRect{WindowRect{double(rect.x), double(rect.y), double(rect.width), double(rect.height)}, 0});
    window_shape::set_drawn_area(window, composited ? std::nullopt : std::optional(std::move(shown)));
  }
  // The server has the new shape before anything queued after this runs: a click that follows
  // lands where the page now expects it.
  gdk_display_sync(gtk_widget_get_display(window));
}

void DesktopShell::exit_now(int code) {
  impl_->exit_code = code;
  if (impl_->application) g_application_quit(impl_->application);
}

}  // namespace app_lib::shell
