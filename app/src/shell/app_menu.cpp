/*
 * Builds a GTK menu bar from a plain data model and carries out what its items ask for. install()
 * walks menu_model(), turns each Item into a widget through make_item() and packs the bar at the
 * top of the main window's box. A chosen item, or its shortcut, comes back through the "activate"
 * signal to on_activate(), which passes custom items to on_menu_event() by id and standard ones to
 * run_standard(). The signal data holds raw pointers to the AppHandle and the window, so both have
 * to outlive the menu items.
 */
#include "shell/app_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "audio/recording/held_audio.h"
#include "context/app_config.h"
#include "shell/page_keys.h"
#include "startup/lifecycle.h"

namespace app_lib::app_menu {
namespace {

constexpr auto kMain = "main";

// The id and text stay empty because a standard item gets its label later, from standard_look().
Item standard(Standard s) { return Item{Item::Kind::Standard, s, {}, {}}; }
// Relies on Item's default kind being Separator.
Item separator() { return Item{}; }

// Looks one level below the window's child, so a web view nested deeper in the box is not found.
// With several at that level the last one wins; with none the result is null, and callers must
// expect that.
WebKitWebView* web_view_of(GtkWidget* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!child || !GTK_IS_CONTAINER(child)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(child));
  WebKitWebView* view = nullptr;
  for (GList* it = children; it; it = it->next) {
    if (WEBKIT_IS_WEB_VIEW(it->data)) view = WEBKIT_WEB_VIEW(it->data);
  }
  // The list is a fresh copy but its widgets still belong to the container, so the list alone is
  // freed.
  g_list_free(children);
  return view;
}

void show_about(GtkWindow* parent, const std::string& product_name) {
  // Only the product name: no version, authors, licence, website or credits.
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), product_name.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // gtk_widget_show() returns at once, so the dialog has to outlive this function and is destroyed
  // by its own response, such as pressing Close.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// What a standard item does in this window. The menu bar lives in the main window, so the window
// in front when an item is chosen is the one it acts on.
void run_standard(shell::AppHandle& app, GtkWidget* window, Standard item, const std::string& product_name) {
  // Editing goes to the page's web view, which applies the command to its own focus and selection.
  // Without a web view the item does nothing.
  auto edit = [window](const char* command) {
    if (WebKitWebView* view = web_view_of(window)) webkit_web_view_execute_editing_command(view, command);
  };
  switch (item) {
    case Standard::About: return show_about(GTK_WINDOW(window), product_name);
    case Standard::Hide: return lifecycle::hide_main_window(app, "the menu's Hide");
    case Standard::Quit: return audio::held_audio::quit(app);
    case Standard::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case Standard::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    case Standard::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case Standard::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case Standard::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case Standard::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case Standard::Maximize:
      // One item serves as a toggle: the window's present state decides the direction, so it stays
      // right when the user maximised by other means.
      if (gtk_window_is_maximized(GTK_WINDOW(window))) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
      return;
    case Standard::Fullscreen: {
      GdkWindow* gdk = gtk_widget_get_window(window);
      // GTK 3 windows have no getter for fullscreen, so the state is read from the GdkWindow. That
      // is null until the widget is realised, which counts as not fullscreen.
      const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
      if (full) {
        gtk_window_unfullscreen(GTK_WINDOW(window));
      } else {
        gtk_window_fullscreen(GTK_WINDOW(window));
      }
      return;
    }
    // Acts like the window's close button: "delete-event" handlers run first and may keep the
    // window open.
    case Standard::CloseWindow: return gtk_window_close(GTK_WINDOW(window));
  }
}

// What one menu item needs when it is activated, long after install() has returned. The item and
// the name are copies because the model they come from is a temporary; app and window are
// borrowed.
struct Choice {
  shell::AppHandle* app;
  GtkWidget* window;
  Item item;
  std::string product_name;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (choice->item.kind == Item::Kind::Custom) return on_menu_event(*choice->app, choice->item.id);
  run_standard(*choice->app, choice->window, choice->item.standard, choice->product_name);
}

// Returns a floating widget that the menu takes over when it is appended. Separators leave early
// and get no handler.
GtkWidget* make_item(shell::AppHandle& app, GtkWidget* window, GtkAccelGroup* accelerators, const Item& item, const std::string& product_name) {
  if (item.kind == Item::Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = nullptr;
  if (item.kind == Item::Kind::Custom) {
    widget = gtk_menu_item_new_with_label(item.text.c_str());
  } else {
    const StandardLook look = standard_look(item.standard, product_name);
    widget = gtk_menu_item_new_with_mnemonic(look.label.c_str());
    // key stays 0 when the item has no shortcut, and the parser also sets it to 0 for text it
    // cannot read; either way no accelerator is added. "<Primary>q" gives the key q with the
    // Control modifier.
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    if (!look.accelerator.empty()) gtk_accelerator_parse(look.accelerator.c_str(), &key, &mods);
    if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
  }
  // The signal connection owns the Choice: the destroy callback deletes it when the handler goes
  // away with its widget, so nothing else may free it.
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Choice{&app, window, item, product_name},
                        [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
  return widget;
}

}  // namespace

// Pure data with no GTK calls, so it can be used without a display. The Standard::About inside the
// Minimize item is filler, since the kind is tested before that field is read.
std::vector<Submenu> menu_model(std::string_view product_name) {
  return {
      Submenu{std::string(product_name),
              {standard(Standard::About), separator(), standard(Standard::Hide), separator(), standard(Standard::Quit)}},
      Submenu{"Edit",
              {standard(Standard::Undo), standard(Standard::Redo), separator(), standard(Standard::Cut), standard(Standard::Copy),
               standard(Standard::Paste), standard(Standard::SelectAll)}},
      Submenu{"Window",
              {Item{Item::Kind::Custom, Standard::About, std::string(kMinimizeId), "Minimize"}, standard(Standard::Maximize),
               standard(Standard::Fullscreen), separator(), standard(Standard::CloseWindow)}},
  };
}

// An underscore marks the letter that follows as the mnemonic, so "Cu_t" shows as "Cut" with the t
// underlined.
StandardLook standard_look(Standard item, std::string_view product_name) {
  const std::string name(product_name);
  switch (item) {
    case Standard::About: return {"_About " + name, ""};
    case Standard::Hide: return {"_Hide " + name, "<Primary>h"};
    case Standard::Quit: return {"_Quit " + name, "<Primary>q"};
    case Standard::Undo: return {"_Undo", "<Primary>z"};
    case Standard::Redo: return {"_Redo", "<Primary><Shift>z"};
    case Standard::Cut: return {"Cu_t", "<Primary>x"};
    case Standard::Copy: return {"_Copy", "<Primary>c"};
    case Standard::Paste: return {"_Paste", "<Primary>v"};
    case Standard::SelectAll: return {"Select _All", "<Primary>a"};
    case Standard::Maximize: return {"_Maximize", ""};
    case Standard::Fullscreen: return {"_Fullscreen", "F11"};
    case Standard::CloseWindow: return {"_Close Window", "<Primary>w"};
  }
  // Reached just for a value outside the enumeration, as each enumerator returns above.
  return {"", ""};
}

// Both checks come before any widget is created, so a failure leaves the window as it was.
std::expected<void, std::string> install(shell::AppHandle& app) {
  auto* window = static_cast<GtkWidget*>(app.native_window(kMain));
  if (!window) return std::unexpected(std::string("there is no main window to hold the menu"));
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  if (!box || !GTK_IS_BOX(box)) return std::unexpected(std::string("the main window has no room for a menu bar"));

  const std::string product_name(context::kDisplayName);
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu_model(product_name)) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const auto& item : submenu.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(app, window, accelerators, item, product_name));
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }
  gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
  // The window took its own reference in the line above; this drops the one from creation, so the
  // group lives as long as the window needs it.
  g_object_unref(accelerators);
  // The accelerators fire only for keys the page passes on, never in its text fields.
  shell::page_keys::give_the_page_keys_first(GTK_WINDOW(window));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // Packing puts the bar after the children already in the box; moving it to position 0 places it
  // above the page.
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  return {};
}

void on_menu_event(shell::AppHandle& app, std::string_view id) {
  if (id != kMinimizeId) return;
  // The main window, not whichever window is in front; gone means nothing to do.
  if (app.has_window(kMain)) (void)app.minimize_window(kMain);
}

}  // namespace app_lib::app_menu
