#include "shell/clipboard.h"

#include <gtk/gtk.h>

// The clipboard is GTK's, on the main thread; the main loop stays free while a caller waits, so
// it can serve the clipboard to the application that pastes.
namespace app_lib::shell {

std::optional<std::string> read_desktop_clipboard(AppHandle& app) {
  return call_on_main(app, [] {
    std::optional<std::string> out;
    if (gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      out = std::string(text);
      g_free(text);
    }
    return out;
  });
}

std::expected<void, std::string> write_desktop_clipboard(AppHandle& app, const std::string& text) {
  return call_on_main(app, [text]() -> std::expected<void, std::string> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(std::string("no clipboard on this display"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  });
}

}  // namespace app_lib::shell
