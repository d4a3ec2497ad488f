#include "shell/file_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace app_lib::shell {

std::optional<std::filesystem::path> pick_file(AppHandle& app, const std::string& filter_name, const std::vector<std::string>& extensions) {
  if (!app.has_desktop()) return std::nullopt;
  auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answer = chosen->get_future();
  app.run_on_main([chosen, filter_name, extensions] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // the chooser owns the filter
    std::optional<std::filesystem::path> path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = std::filesystem::path(file);
        g_free(file);
      }
    }
    g_object_unref(dialog);
    chosen->set_value(std::move(path));
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The desktop ended before it ran the dialog.
    return std::nullopt;
  }
}

}  // namespace app_lib::shell
