#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

// The clipboard is GTK's, on the main thread; the main loop stays free while a caller waits, so
// it can serve the clipboard to the application that pastes.
namespace app_lib::shell {
namespace {

// Each time a program asks for a text this process put on the clipboard, it is counted, so that a
// paste can wait for its window to have taken the words before the earlier text comes back. The
// clipboard is the process's own (its display connection), so the count is too.
struct Takes {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
};

Takes& takes() {
  static Takes t;
  return t;
}

void serve_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer text) {
  const auto* words = static_cast<const std::string*>(text);
  gtk_selection_data_set_text(data, words->data(), static_cast<gint>(words->size()));
  Takes& t = takes();
  {
    std::lock_guard lock(t.mutex);
    ++t.count;
  }
  t.changed.notify_all();
}

void forget_text(GtkClipboard*, gpointer text) { delete static_cast<std::string*>(text); }

}  // namespace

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
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* held = new std::string(text);
    const bool set = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve_text, forget_text, held);
    gtk_target_table_free(targets, count);
    if (!set) {
      delete held;
      return std::unexpected(std::string("the clipboard could not be taken"));
    }
    // As gtk_clipboard_set_text does: a clipboard manager may keep the text once this program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
  });
}

std::uint64_t desktop_clipboard_times_taken() {
  Takes& t = takes();
  std::lock_guard lock(t.mutex);
  return t.count;
}

bool wait_desktop_clipboard_taken_after(std::uint64_t seen, std::chrono::milliseconds bound) {
  Takes& t = takes();
  std::unique_lock lock(t.mutex);
  return t.changed.wait_for(lock, bound, [&] { return t.count > seen; });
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
