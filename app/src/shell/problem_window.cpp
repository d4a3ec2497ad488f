/*
 * Builds a GTK window from a notice and, when asked, runs it in a main loop of its own until it
 * ends. The window owns one heap-allocated state that its button handlers share; when the window
 * is freed, that state is deleted and `done` runs. In the waiting variant `done` quits the loop,
 * while a signal or the timeout quits it first and the window is destroyed afterwards.
 */
#include "shell/problem_window.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <memory>
#include <utility>

namespace app_lib::shell {
namespace {

struct ProblemWindowState {
  std::function<void()> done;
  std::function<void()> chose_go_on;
  std::optional<std::filesystem::path> folder;
  // `done` is emptied before it is called, so a second call, or an empty `done`, does nothing.
  void finish() {
    if (auto run = std::exchange(done, nullptr)) run();
  }
};

GtkWidget* wrapped_label(const std::string& text, bool headline) {
  GtkWidget* label = gtk_label_new(nullptr);
  if (headline) {
    // A headline with "&" or "<" would otherwise be parsed as markup; the plain lines go through
    // set_text, which parses none.
    gchar* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
  } else {
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
  }
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 64);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  return label;
}

void open_folder(GtkButton*, gpointer data) {
  auto* pending = static_cast<ProblemWindowState*>(data);
  if (!pending->folder) return;
  GFile* file = g_file_new_for_path(pending->folder->c_str());
  gchar* uri = g_file_get_uri(file);
  g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  g_object_unref(file);
}

// Reports the choice before destroying the window, since the destruction can free `pending` and
// run `done`; the caller thus hears of the choice first.
void go_on(GtkButton* button, gpointer data) {
  auto* pending = static_cast<ProblemWindowState*>(data);
  if (auto chose = std::exchange(pending->chose_go_on, nullptr)) chose();
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(button)));
}

}  // namespace

void* make_problem_window(const ProblemNotice& notice, std::function<void()> done, std::function<void()> chose_go_on) {
  auto* pending = new ProblemWindowState{std::move(done), std::move(chose_go_on), notice.folder};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), notice.title.c_str());
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(window), 18);
  // The pending state goes with the window, however it ends.
  g_object_set_data_full(G_OBJECT(window), "brisel-problem", pending, [](gpointer p) {
    std::unique_ptr<ProblemWindowState> owned(static_cast<ProblemWindowState*>(p));
    owned->finish();
  });

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_box_pack_start(GTK_BOX(box), wrapped_label(notice.headline, true), FALSE, FALSE, 0);
  for (const auto& line : notice.lines) gtk_box_pack_start(GTK_BOX(box), wrapped_label(line, false), FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  if (notice.folder) {
    GtkWidget* open = gtk_button_new_with_label("Open the folder");
    g_signal_connect(open, "clicked", G_CALLBACK(open_folder), pending);
    gtk_container_add(GTK_CONTAINER(buttons), open);
  }
  if (notice.go_on) {
    // Reached from the keyboard too (Alt and the label's first letter); "Quit" stays the default.
    GtkWidget* anyway = gtk_button_new_with_mnemonic(("_" + *notice.go_on).c_str());
    g_signal_connect(anyway, "clicked", G_CALLBACK(go_on), pending);
    gtk_container_add(GTK_CONTAINER(buttons), anyway);
  }
  GtkWidget* quit = gtk_button_new_with_label("Quit");
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_container_add(GTK_CONTAINER(buttons), quit);
  gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  // GTK needs this flag before the button can be made the window's default.
  gtk_widget_set_can_default(quit, TRUE);
  gtk_window_set_default(GTK_WINDOW(window), quit);
  return window;
}

bool run_problem_window(const ProblemNotice& notice) {
  // Listed before the notice's window exists, so that one is not hidden; only the list is freed,
  // as its windows belong to GTK.
  GList* others = gtk_window_list_toplevels();
  for (GList* w = others; w != nullptr; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
  g_list_free(others);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool chosen = false;
  GtkWidget* window =
      static_cast<GtkWidget*>(make_problem_window(notice, [loop] { g_main_loop_quit(loop); }, [&chosen] { chosen = true; }));
  // GTK nulls `window` once a button or the close control has destroyed it, which tells the end of
  // this function whether it is still there.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  // A quit signal (the session ending, a kill) ends the window as "Quit" does: the application's
  // own handler only asks its main loop to quit, which this loop would keep from returning.
  auto quit = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    // Keeps the source installed after it fires, so its id is still valid when it is removed
    // below.
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, quit, loop);
  const guint sigterm = g_unix_signal_add(SIGTERM, quit, loop);
  const guint timeout = notice.closes_after ? g_timeout_add_seconds(static_cast<guint>(notice.closes_after->count()), quit, loop) : 0;
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  g_main_loop_run(loop);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (timeout != 0) g_source_remove(timeout);
  // Still set when a signal or the timeout ended the loop. It is destroyed before the loop is
  // released, because `done` calls quit on that loop.
  if (window) gtk_widget_destroy(window);
  g_main_loop_unref(loop);
  return chosen;
}

}  // namespace app_lib::shell
