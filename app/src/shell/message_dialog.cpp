/*
 * Shows a message dialog on the main thread while the calling thread blocks on a future for the
 * answer. `open_message_dialog` queues the building of the dialog, and `on_message_response`
 * fulfils the promise with the response id, which is then turned into a button label. Called on
 * the main thread it would wait for work that only that thread can run.
 */
#include "shell/message_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace app_lib::shell {
namespace {

// Positive, so they cannot collide with GTK's own response ids, which are negative, such as the
// one for a closed window.
constexpr int kOk = 1;
constexpr int kCancel = 2;

struct PendingMessage {
  std::promise<int> pressed;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back the ownership that was released when the signal was connected, so the promise is
  // freed after it is set.
  std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->pressed.set_value(response);
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// The application's visible window, so the dialog stands over it; none is fine too.
GtkWindow* parent_window() {
  GtkWindow* parent = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // An active window ends the search; with none active, the last visible window that is not itself
  // transient for another is used.
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && gtk_window_get_transient_for(GTK_WINDOW(w->data)) == nullptr) {
      parent = GTK_WINDOW(w->data);
      if (gtk_window_is_active(parent)) break;
    }
  }
  g_list_free(windows);
  return parent;
}

}  // namespace

std::string open_message_dialog(AppHandle& app, const MessageRequest& request) {
  const std::string& dismissed = request.cancel_label.empty() ? request.ok_label : request.cancel_label;
  auto pending = std::make_unique<PendingMessage>();
  auto pressed = pending->pressed.get_future();
  // Shown without a nested main loop: the answer comes through the response signal.
  app.run_on_main([pending = std::move(pending), request]() mutable {
    // Without a title the message takes the primary text's place. The "%s" keeps a percent sign in
    // either from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(request.own_window ? nullptr : parent_window(),
                                               request.own_window ? GtkDialogFlags{} : GTK_DIALOG_MODAL, message_type(request.kind), GTK_BUTTONS_NONE, "%s",
                                               request.title.empty() ? request.message.c_str() : request.title.c_str());
    if (!request.title.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (!request.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), kCancel);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), kOk);
    // A destructive question answers "no" to a stray Return.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), request.cancel_label.empty() ? kOk : kCancel);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending.release());
    gtk_widget_show_all(dialog);
  });
  try {
    // With no cancel label, `dismissed` is the OK label, so pressing OK and closing the window
    // give the same answer.
    return pressed.get() == kOk ? request.ok_label : dismissed;
  } catch (const std::future_error&) {
    // The desktop ended before it showed the dialog.
    return dismissed;
  }
}

}  // namespace app_lib::shell
