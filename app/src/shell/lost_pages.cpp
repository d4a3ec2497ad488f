/*
 * Chooses what follows when a window's web process ends: a reload at once, a reload after a delay,
 * or a question to the user. `ended` decides from the time that window was last reloaded, and
 * `answered` carries out the choice made in the dialog that `ask` opens. Every reload passes
 * through `load_again`, which stamps the time the next decision is measured against. The timer,
 * the dialog and the queued stop hold a raw pointer to the LostPages object, which must outlive
 * them, and rely on an extra reference to the web view.
 */
#include "shell/lost_pages.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "context/app_config.h"
#include "log/log.h"

namespace app_lib::shell {
namespace {

constexpr auto kTarget = "app_lib::shell";

// The window's answers.
constexpr int kStopAndSave = 1;
constexpr int kQuit = 2;
constexpr int kTryAgain = 3;

// Allocated by `ask` and freed by `on_lost_pages_answer`. Freeing it does not drop the reference
// on the view; `answered` does that.
struct Asked {
  LostPages* pages;
  WebKitWebView* view;  // a reference held until the answer
  std::string label;
};

void on_lost_pages_answer(GtkDialog* dialog, gint response, gpointer data);

}  // namespace

std::string termination_reason_text(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "the web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "the web process exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the web process was ended on request";
    default:
      return "the web process ended";
  }
}

void LostPages::ended(WebKitWebView* view, const std::string& label, int reason) {
  const char* uri = webkit_web_view_get_uri(view);
  const auto now = std::chrono::steady_clock::now();
  const auto last = loaded_again_at_.find(label);
  // A window without an entry was never reloaded, so its first end is not "again". After a reload
  // at 100 s, an end at 140 s gives 40 < 60 and counts; one at 160 s gives 60, which does not, and
  // reloads at once.
  const bool again = last != loaded_again_at_.end() && now - last->second < kAgainWithin;
  if (!again) {
    brisel_core::log::warn(kTarget, "The pages of window '{}' ended ({}) at {}; loading them again", label, termination_reason_text(reason),
                           uri ? uri : "(no page)");
    return load_again(view, label);
  }
  if (label != context::kMainWindow.label) {
    // A window beside the main one (the dictation bar) asks nothing: it is tried again a minute on.
    brisel_core::log::error(kTarget, "The pages of window '{}' ended again within a minute of being loaded again ({}); trying again in {} s",
                            label, termination_reason_text(reason), kAgainWithin.count());
    return load_later(view, label);
  }
  brisel_core::log::error(kTarget, "The pages of window '{}' ended again within a minute of being loaded again ({}); asking the user",
                          label, termination_reason_text(reason));
  ask(view, label);
}

void LostPages::load_later(WebKitWebView* view, const std::string& label) {
  struct Later {
    LostPages* pages;
    WebKitWebView* view;
    std::string label;
  };
  // The view could be destroyed during the wait; this reference keeps the pointer valid until the
  // timer has reloaded it.
  g_object_ref(view);
  auto* later = new Later{this, view, label};
  g_timeout_add_seconds(static_cast<guint>(kAgainWithin.count()), [](gpointer data) -> gboolean {
    std::unique_ptr<Later> due(static_cast<Later*>(data));
    due->pages->load_again(due->view, due->label);
    g_object_unref(due->view);
    return G_SOURCE_REMOVE;
  }, later);
}

void LostPages::load_again(WebKitWebView* view, const std::string& label) {
  // Stamped for delayed and user-chosen reloads too, so a window that ends 10 s after its delayed
  // reload waits a further minute instead of looping.
  loaded_again_at_[label] = std::chrono::steady_clock::now();
  webkit_web_view_reload(view);
}

void LostPages::ask(WebKitWebView* view, const std::string& label) {
  // An unset hook counts as not recording, which leaves the Try again choice.
  const bool recording = hooks_.recording && hooks_.recording(app_);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // For a view that is in no window GTK returns the topmost widget, which need not be a window;
  // the dialog then has no parent.
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             "Brisel's window could not be shown");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      recording ? "Its pages stopped twice within a minute. The meeting is still being recorded: Stop and save keeps it as a meeting "
                  "and shows the window again. Quit ends Brisel; the recording is then kept for its next start."
                : "Its pages stopped twice within a minute. Try again shows the window again; Quit ends Brisel.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Brisel could not show its window");
  const int first = recording ? kStopAndSave : kTryAgain;
  gtk_dialog_add_button(GTK_DIALOG(dialog), recording ? "Stop and save" : "Try again", first);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", kQuit);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), first);
  g_object_ref(view);
  auto* asked = new Asked{this, view, label};
  g_signal_connect(dialog, "response", G_CALLBACK(on_lost_pages_answer), asked);
  gtk_widget_show_all(dialog);
}

void LostPages::answered(WebKitWebView* view, const std::string& label, int response) {
  if (response == kQuit) {
    brisel_core::log::info(kTarget, "The user quit from the window that says the pages could not be shown");
    g_object_unref(view);
    return app_.exit(0);
  }
  if (response != kStopAndSave) {
    // Try again, or the window closed: nothing would be shown otherwise.
    load_again(view, label);
    g_object_unref(view);
    return;
  }
  brisel_core::log::info(kTarget, "Stopping and saving the recording for the window that could not show its pages");
  // Through the link: a stop asked as the application ends is let go with it.
  const bool queued = app_.link().spawn_blocking([this, view, label](AppHandle& app) {
    // Runs off the main thread and blocks until the meeting is kept; only then is the reload
    // posted, so the pages come back after the save.
    if (hooks_.stop_and_save) hooks_.stop_and_save(app);
    // GTK and WebKit calls belong to the main thread, so the reload and the release of the view go
    // back there.
    app.run_on_main([this, view, label] {
      load_again(view, label);
      g_object_unref(view);
    });
  });
  // The refused task will never run, so the reference it would have released is released here,
  // without a reload.
  if (!queued) g_object_unref(view);
}

namespace {

void on_lost_pages_answer(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // A window closed without a button tries the pages again: the window would stay frozen else.
  const int chosen = response == kQuit || response == kTryAgain || response == kStopAndSave ? response : 0;
  asked->pages->answered(asked->view, asked->label, chosen);
}

}  // namespace

}  // namespace app_lib::shell
