// The tray icon on the Linux desktop: an AppIndicator, published on D-Bus as a status notifier item
// with its menu (dbusmenu). A desktop without a tray host still runs; the icon is then not shown.
//
// What the indicator protocol cannot do: a left click always opens the menu, so stopping a
// recording by clicking the icon is the menu's "Stop Recording" line, which is also what a middle
// click on the icon chooses.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "tray/desktop.h"

namespace app_lib::tray::indicator {

// Makes the indicator with no menu yet; main thread only. Its menu items report to
// desktop::on_menu_event on the main thread.
std::expected<std::shared_ptr<desktop::TrayIcon>, std::string> make_indicator(shell::AppHandle& app);

}  // namespace app_lib::tray::indicator
