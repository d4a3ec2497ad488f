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

bool clear_own_desktop_clipboard_if(AppHandle& app, const std::function<bool(const std::string&)>& names) {
  return call_on_main(app, [&names] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    bool cleared = false;
    for (GdkAtom selection : {GDK_SELECTION_CLIPBOARD, GDK_SELECTION_PRIMARY}) {
      // Owned by a window of this process (a Copy of the pages, a selection in the web view):
      // what another program holds is never read or changed here.
      GdkWindow* owner = gdk_selection_owner_get_for_display(display, selection);
      if (!owner || gdk_window_get_window_type(owner) == GDK_WINDOW_FOREIGN) continue;
      GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, selection);
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      const bool picked = text && names(text);
      g_free(text);
      if (!picked) continue;
      gtk_clipboard_clear(clipboard);
      // A selection set without the clipboard's own calls is let go of directly.
      if (GdkWindow* still = gdk_selection_owner_get_for_display(display, selection); still && gdk_window_get_window_type(still) != GDK_WINDOW_FOREIGN) {
        gdk_selection_owner_set_for_display(display, nullptr, selection, GDK_CURRENT_TIME, FALSE);
      }
      cleared = true;
    }
    return cleared;
  });
}

}  // namespace app_lib::shell
