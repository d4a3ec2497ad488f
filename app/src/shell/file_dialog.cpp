#include "shell/file_dialog.h"

#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <memory>

#include "context/app_config.h"

namespace app_lib::shell {
namespace {

// One dialog at a time in an application: a page that asks again while one is open gets nothing
// rather than a stack of dialogs.
struct DialogOpen {
  std::atomic<bool> open{false};
};

struct Pending {
  std::promise<std::optional<std::filesystem::path>> chosen;
  std::shared_ptr<DialogOpen> open;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_object_unref(dialog);
  pending->open->open = false;
  pending->chosen.set_value(std::move(path));
}

}  // namespace

std::optional<std::filesystem::path> open_file_dialog(AppHandle& app, const std::string& title, const std::string& filter_name,
                                                      const std::vector<std::string>& extensions) {
  auto open = app.state().get_or_make<DialogOpen>();
  if (open->open.exchange(true)) return std::nullopt;
  auto pending = std::make_unique<Pending>();
  pending->open = open;
  auto answer = pending->chosen.get_future();
  // Shown without a nested main loop: the answer comes through the response signal.
  app.run_on_main([&app, pending = std::move(pending), title, filter_name, extensions]() mutable {
    // Over the main window when it is on screen; a hidden one would keep the dialog off screen too.
    auto* main = static_cast<GtkWidget*>(app.native_window(context::kMainWindow.label));
    GtkWindow* parent = main && gtk_widget_get_visible(main) ? GTK_WINDOW(main) : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // the chooser owns the filter
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The desktop ended before it ran the dialog.
    open->open = false;
    return std::nullopt;
  }
}

}  // namespace app_lib::shell
