// The application menu in a real GTK window: its submenus, items, shortcuts and separators as the
// user sees them, and the one custom item. The menus are made and read on the program's toolkit
// thread.

#include "shell/app_menu.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "support/command_harness.h"
#include "support/fake_window_host.h"
#include "support/toolkit_thread.h"

namespace {
namespace app_menu_gui_test {

using namespace app_lib;
using test_support::CommandHarness;
using test_support::FakeWindowHost;
using test_support::ToolkitThread;

// GTK hands over a new list whose widgets still belong to the container, so the list alone is
// freed. The vector keeps the order GTK reports, which the tests rely on when they index into it,
// and the pointers hold good while the container keeps its children.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* it = list; it; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(list);
  return out;
}

// "Label", "Label (shortcut)", "-" for a separator, "[Label]" when it cannot be chosen.
std::string describe(GtkWidget* item) {
  // A separator is itself a kind of GtkMenuItem, so it has to be recognised before the label is
  // read.
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
  std::string text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  // Underscores mark mnemonics in GTK labels: "_Undo" is compared as "Undo".
  std::erase(text, '_');
  // An item's shortcuts are reachable as closures. For each one the accelerator group is searched
  // for the entry holding that same closure, which gives the key: "Quit Brisel" with Ctrl+Q
  // becomes "Quit Brisel (<Primary>q)". An item with two shortcuts would show both.
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* it = closures; it; it = it->next) {
    auto* closure = static_cast<GClosure*>(it->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    GtkAccelKey* key = gtk_accel_group_find(
        group, [](GtkAccelKey*, GClosure* c, gpointer wanted) -> gboolean { return c == wanted; }, closure);
    if (!key) continue;
    char* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
    text += std::string(" (") + name + ")";
    g_free(name);
  }
  // The closures belong to the widget; the list is the caller's to free.
  g_list_free(closures);
  return gtk_widget_get_sensitive(item) ? text : "[" + text + "]";
}

class AppMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolkitThread::get().run([this] {
      // A failed assertion here leaves the lambda but not SetUp, which is why the window is
      // checked again after the run.
      ASSERT_TRUE(::gtk_init_check(nullptr, nullptr)) << "needs a display";
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      // The label stands in for the page, so the box already has one child when the menu is
      // installed.
      gtk_box_pack_end(GTK_BOX(box), gtk_label_new("page"), TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(window), box);
    });
    ASSERT_NE(window, nullptr);
    windows.native_main = window;
    h.app().set_window_host(&windows);
  }
  void TearDown() override {
    // The host is taken out while it still exists: it is declared after the harness and so
    // destroyed before it. Destroying the window also takes the box and whatever was installed in
    // it.
    h.app().set_window_host(nullptr);
    if (window) ToolkitThread::get().run([this] { gtk_widget_destroy(window); });
  }

  CommandHarness h{nullptr};
  FakeWindowHost windows;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
};

TEST_F(AppMenu, ThreeSubmenusAboveThePage) {
  ToolkitThread::get().run([&] {
    ASSERT_TRUE(app_menu::install(h.app()));
    auto in_box = children(box);
    ASSERT_EQ(in_box.size(), 2u);
    ASSERT_TRUE(GTK_IS_MENU_BAR(in_box[0])) << "the menu bar comes first";

    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> items;
    for (GtkWidget* title : children(in_box[0])) {
      // Titles are read without describe, so a mnemonic underscore in one of them would fail the
      // comparison.
      titles.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(title)));
      items.emplace_back();
      for (GtkWidget* item : children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(title)))) items.back().push_back(describe(item));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Brisel", "Edit", "Window"}));
    EXPECT_EQ(items[0], (std::vector<std::string>{"About Brisel", "-", "Hide Brisel (<Primary>h)", "-", "Quit Brisel (<Primary>q)"}));
    EXPECT_EQ(items[1], (std::vector<std::string>{"Undo (<Primary>z)", "Redo (<Primary><Shift>z)", "-", "Cut (<Primary>x)", "Copy (<Primary>c)",
                                                   "Paste (<Primary>v)", "Select All (<Primary>a)"}));
    EXPECT_EQ(items[2], (std::vector<std::string>{"Minimize", "Maximize", "Fullscreen (F11)", "-", "Close Window (<Primary>w)"}));
  });
}

TEST_F(AppMenu, MinimizeActsOnTheMainWindowOnly) {
  ToolkitThread::get().run([&] {
    ASSERT_TRUE(app_menu::install(h.app()));
    GtkWidget* bar = children(box)[0];
    // Index 2 is the Window submenu and its item 0 is Minimize, in the order the test above pins.
    GtkWidget* window_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(bar)[2]));
    gtk_menu_item_activate(GTK_MENU_ITEM(children(window_menu)[0]));
    EXPECT_EQ(windows.calls(), std::vector<std::string>{"minimize main"});

    // Other ids, the tray's among them, cause nothing here; without a main window neither does Minimize.
    windows.clear();
    for (const char* id : {"quit", "stop_recording", "settings", ""}) app_menu::on_menu_event(h.app(), id);
    windows.close_window("main");
    app_menu::on_menu_event(h.app(), "brisel-minimize");
    EXPECT_TRUE(windows.calls().empty());
  });
}

TEST_F(AppMenu, WithoutAPlaceForItNothingIsInstalled) {
  ToolkitThread::get().run([&] {
    windows.close_window("main");
    EXPECT_FALSE(app_menu::install(h.app()));
    // The one child left is the page's label: a refused install leaves nothing behind in the box.
    EXPECT_EQ(children(box).size(), 1u);
  });
}

}  // namespace app_menu_gui_test
}  // namespace
