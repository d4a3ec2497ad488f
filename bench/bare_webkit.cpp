// The floor our desktop shell is measured against: a bare WebKitGTK window that loads the same
// page from plain files and answers script messages at once, in the message's own context, with
// no dispatch of any kind. Drivable by WebKitWebDriver like brisel itself.
//
// Two more channels answer the same message later: "bareidle" from an idle callback on the main loop
// (which WebKit delivers sooner than an answer given inside the handler), and "barehop" after the
// two thread hops an asynchronous command must make, done the plain GLib way (a GThreadPool worker,
// then an idle callback): the floor for a bridge that runs commands off the main thread.
//
// The page needs a bridge to start (without one it raises an alert, and an open alert stops the
// driver): the window gives it the least bridge there is. Every command answers null through one
// script-message round trip, no event ever arrives, and no local file is served.
//
//   BARE_PAGE_DIR=<page build output> bench_bare_webkit
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string page_dir() {
  const char* dir = std::getenv("BARE_PAGE_DIR");
  return dir ? dir : ".";
}

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.compare(path.size() - std::strlen(ext), std::string::npos, ext) == 0; };
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  return "text/html";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in(page_dir() + path, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  auto* bytes = new std::string(body.str());
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                              [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), mime_of(path));
  g_object_unref(stream);
}

constexpr const char* kBareBridge = R"JS((() => {
  const channel = window.webkit.messageHandlers.bare;
  const internals = {
    invoke: () => channel.postMessage(null).then(() => null),
    listen: () => () => {},
    convertFileSrc: () => {
      throw new Error('local files are not available');
    },
    dispatchEvent: () => {},
  };
  Object.defineProperty(window, '__BRISEL_INTERNALS__', { value: Object.freeze(internals) });
})();)JS";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// A message on its way through the worker and back.
struct Hop {
  WebKitScriptMessageReply* reply;
  JSCValue* value;
};

void answer_hop(gpointer data, gpointer) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* hop = static_cast<Hop*>(p);
        webkit_script_message_reply_return_value(hop->reply, hop->value);
        webkit_script_message_reply_unref(hop->reply);
        g_object_unref(hop->value);
        delete hop;
        return G_SOURCE_REMOVE;
      },
      data);
}

GThreadPool* HOPS = nullptr;

gboolean on_idle_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  answer_hop(new Hop{webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(value))}, nullptr);
  return TRUE;
}

gboolean on_hop_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_thread_pool_push(HOPS, new Hop{webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(value))}, nullptr);
  return TRUE;
}

WebKitWebView* VIEW = nullptr;

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return VIEW; }

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::fprintf(stderr, "Page loaded: %s\n", webkit_web_view_get_uri(view));
    std::fflush(stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), nullptr);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  HOPS = g_thread_pool_new(answer_hop, nullptr, 1, FALSE, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::barehop", G_CALLBACK(on_hop_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "barehop", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bareidle", G_CALLBACK(on_idle_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bareidle", nullptr);
  WebKitUserScript* bridge = webkit_user_script_new(kBareBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  VIEW = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_signal_connect(VIEW, "load-changed", G_CALLBACK(on_load), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 812);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(VIEW));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(VIEW, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
