// The application menu: a menu bar at the top of the main window with the application's own
// submenu, "Edit" and "Window". Every item but one is a standard item whose text, shortcut and
// action are the desktop's; the one custom item, "Minimize", minimises the main window. Items a
// Linux desktop has no action for (Services, Hide Others, Show All from within the window shown)
// are left out.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::app_menu {

enum class Standard { About, Hide, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Maximize, Fullscreen, CloseWindow };

struct Item {
  enum class Kind { Standard, Custom, Separator };
  Kind kind = Kind::Separator;
  Standard standard = Standard::About;  // Kind::Standard
  std::string id;                       // Kind::Custom
  std::string text;                     // Kind::Custom
};

struct Submenu {
  std::string title;
  std::vector<Item> items;
};

// The three submenus, top to bottom, the first titled with the name the desktop shows.
std::vector<Submenu> menu_model(std::string_view product_name);

// How the desktop shows a standard item: its label (with its mnemonic) and its shortcut in the
// toolkit's accelerator form (empty for none).
struct StandardLook {
  std::string label;
  std::string accelerator;
};
StandardLook standard_look(Standard item, std::string_view product_name);

// The id of the custom item.
inline constexpr std::string_view kMinimizeId = "brisel-minimize";

// Puts the menu bar into the main window; main thread only. The error says why it could not
// (start-up logs it and goes on without a menu).
std::expected<void, std::string> install(shell::AppHandle& app);

// The handler of custom items: "brisel-minimize" minimises the main window whichever window is in
// front; every other id is ignored.
void on_menu_event(shell::AppHandle& app, std::string_view id);

}  // namespace app_lib::app_menu
