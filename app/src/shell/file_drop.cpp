#include "shell/file_drop.h"

#include <gtk/gtk.h>

#include <memory>

namespace app_lib::shell::file_drop {
namespace {

// Per view: whether a drag of files is over it now, and whether a drop waits for its data.
struct Watch {
  Deliver deliver;
  bool inside = false;
  bool dropping = false;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

// The handlers run before the web view's own; a handled file drag stops there, so the view
// neither navigates to the file nor shows its own drop feedback.
gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!offers_files(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!w->inside) {
    w->inside = true;
    w->deliver(kDragEnter, {});
  }
  return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!w->inside) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  w->inside = false;
  // The toolkit sends a leave before every drop; only a drag that goes away is a leave.
  if (!w->dropping) w->deliver(kDragLeave, {});
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!offers_files(context)) return FALSE;
  w->dropping = true;
  w->inside = false;
  gtk_drag_get_data(view, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!w->dropping) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  w->dropping = false;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  w->deliver(kDragDrop, local_paths(uris));
}

void free_watch(gpointer data, GClosure*) { delete static_cast<Watch*>(data); }

}  // namespace

std::vector<std::string> local_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = path && (!host || g_strcmp0(host, "localhost") == 0);
    if (local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

void watch(GtkWidget* view, Deliver deliver) {
  auto* w = new Watch{std::move(deliver)};
  // One owner of the state: it goes with the last of the handlers.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), w);
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(on_data), w, free_watch, GConnectFlags(0));
}

}  // namespace app_lib::shell::file_drop
