#include "shell/clipboard.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/x11_windows.h"

// The clipboard is GTK's, on the main thread; the main loop stays free while a caller waits, so
// it can serve the clipboard to the application that pastes.
namespace app_lib::shell {
namespace {

// The text this process put on the clipboard last, and which programs took it, so that a paste can
// wait for the application it typed into to have taken the words before the earlier text comes
// back; a clipboard manager's copy is not that application's take. The clipboard is the process's
// own (its display connection), so this record is too.
struct Takes {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;  // the number of the text written last
  bool ours = false;             // the clipboard holds it still
  // Who took which text: its number and the program (X client id); only the latest are kept.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> takers;
};

constexpr std::size_t kTakesKept = 256;

Takes& takes() {
  static Takes t;
  return t;
}

struct Held {
  std::string text;
  std::uint64_t generation;
};

// The window that asked for the selection being answered now (main thread only); none while no
// request from the server is: a take of this program's own is answered without one.
std::uint32_t answering_for = 0;

// Every event goes on to the toolkit as before; a selection request names its requestor meanwhile.
void note_requestor(GdkEvent* event, gpointer) {
  if (event->type != GDK_SELECTION_REQUEST) {
    gtk_main_do_event(event);
    return;
  }
  const std::uint32_t before = answering_for;
  answering_for = event->selection.requestor ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(event->selection.requestor)) : 0;
  gtk_main_do_event(event);
  answering_for = before;
}

void serve_text(GtkClipboard* clipboard, GtkSelectionData* data, guint, gpointer held_text) {
  const auto* held = static_cast<const Held*>(held_text);
  gtk_selection_data_set_text(data, held->text.data(), static_cast<gint>(held->text.size()));
  std::uint32_t taker = answering_for;
  if (taker == 0) {
    GdkWindow* owner = gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), GDK_SELECTION_CLIPBOARD);
    if (owner) taker = static_cast<std::uint32_t>(gdk_x11_window_get_xid(owner));
  }
  const auto client = platform::x11_windows::client_of(taker);
  Takes& t = takes();
  {
    std::lock_guard lock(t.mutex);
    if (t.takers.size() == kTakesKept) t.takers.erase(t.takers.begin());
    t.takers.emplace_back(held->generation, client);
  }
  t.changed.notify_all();
}

void forget_text(GtkClipboard*, gpointer held_text) {
  const auto* held = static_cast<const Held*>(held_text);
  Takes& t = takes();
  {
    std::lock_guard lock(t.mutex);
    if (held->generation == t.generation) t.ours = false;
  }
  t.changed.notify_all();
  delete held;
}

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
  auto written = put_on_desktop_clipboard(app, text);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<std::uint64_t, std::string> put_on_desktop_clipboard(AppHandle& app, const std::string& text) {
  return call_on_main(app, [text]() -> std::expected<std::uint64_t, std::string> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(std::string("no clipboard on this display"));
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    static const bool watching = [] {
      gdk_event_handler_set(note_requestor, nullptr, nullptr);
      return true;
    }();
    (void)watching;
    Takes& t = takes();
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(t.mutex);
      generation = ++t.generation;
      t.ours = true;
    }
    auto* held = new Held{text, generation};
    const bool set = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve_text, forget_text, held);
    gtk_target_table_free(targets, count);
    if (!set) {
      delete held;
      std::lock_guard lock(t.mutex);
      if (t.generation == generation) t.ours = false;
      return std::unexpected(std::string("the clipboard could not be taken"));
    }
    // As gtk_clipboard_set_text does: a clipboard manager may keep the text once this program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return generation;
  });
}

std::size_t desktop_clipboard_takes_of(std::uint64_t written) {
  Takes& t = takes();
  std::lock_guard lock(t.mutex);
  return static_cast<std::size_t>(std::count_if(t.takers.begin(), t.takers.end(), [&](const auto& take) { return take.first == written; }));
}

bool wait_desktop_clipboard_taken_by(std::uint64_t written, std::uint32_t window, std::size_t after, std::chrono::milliseconds bound) {
  const auto client = platform::x11_windows::client_of(window);
  Takes& t = takes();
  std::unique_lock lock(t.mutex);
  const auto taken = [&] {
    std::size_t seen = 0;
    for (const auto& [number, by] : t.takers) {
      if (number != written) continue;
      if (seen++ >= after && by == client) return true;
    }
    return false;
  };
  // A text no longer on the clipboard (replaced by another, this program's own included) cannot be
  // taken any more.
  t.changed.wait_for(lock, bound, [&] { return taken() || t.generation != written || !t.ours; });
  return taken();
}

bool desktop_clipboard_holds(std::uint64_t written) {
  Takes& t = takes();
  std::lock_guard lock(t.mutex);
  return t.ours && t.generation == written;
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
