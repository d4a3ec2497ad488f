#include "shell/page_keys.h"

#include <string>

namespace app_lib::shell::page_keys {
namespace {

constexpr auto kHandler = "briselTextField";
constexpr auto kFlag = "brisel-text-field-focused";

// Said at each key press before the page's own handlers see it, so the answer reaches the window
// ahead of the page's verdict on that very key (both travel the web process's one connection, in
// order), and at each focus change. A field taken out of the page while it had the focus says
// nothing, so the key itself is the moment that counts.
constexpr auto kScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.briselTextField;
  if (!channel || window.__briselTextFieldWatched) return;
  window.__briselTextFieldWatched = true;
  const notText = new Set(['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image', 'hidden']);
  const isTextField = (el) => {
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    if (!el) return false;
    if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
    return el.tagName === 'INPUT' && !notText.has((el.getAttribute('type') || 'text').toLowerCase());
  };
  let said = null;
  const say = () => {
    const now = isTextField(document.activeElement);
    if (now === said) return;
    said = now;
    Promise.resolve(channel.postMessage(now)).catch(() => {});
  };
  addEventListener('keydown', say, true);
  addEventListener('focusin', say, true);
  addEventListener('focusout', () => setTimeout(say, 0), true);
  say();
})();
)JS";

gboolean on_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  g_object_set_data(G_OBJECT(view), kFlag, GINT_TO_POINTER(jsc_value_to_boolean(value) ? 1 : 0));
  // Answered as an error, the only answer made without a JavaScript value of ours; the page
  // ignores it.
  webkit_script_message_reply_return_error_message(reply, "");
  return TRUE;
}

WebKitWebView* focused_page(GtkWindow* window) {
  GtkWidget* focus = gtk_window_get_focus(window);
  return focus && WEBKIT_IS_WEB_VIEW(focus) ? WEBKIT_WEB_VIEW(focus) : nullptr;
}

// Runs before the window's own handler, which would try the accelerators before the focused
// widget. A web view takes every key it is given and answers later: a key its page did not use
// comes back through the window once more, and only then may an accelerator have it.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  WebKitWebView* page = focused_page(window);
  if (!page) return FALSE;
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  // Passed on by the page.
  if (!text_field_has_focus(page) && gtk_window_activate_key(window, event)) return TRUE;
  // Handled here, so the window's own handler does not hand the key to the page once more.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

}  // namespace

void watch(WebKitWebView* view, WebKitUserContentManager* content) {
  WebKitUserScript* script = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(), G_CALLBACK(on_report), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
}

bool text_field_has_focus(WebKitWebView* view) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kFlag)) != 0; }

void give_the_page_keys_first(GtkWindow* window) { g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr); }

}  // namespace app_lib::shell::page_keys
