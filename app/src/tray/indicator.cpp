#include "tray/indicator.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "log/log.h"
#include "shell/store.h"
#include "tray/images.h"

namespace app_lib::tray::indicator {
namespace {

namespace fs = std::filesystem;
constexpr auto kTarget = "app_lib::tray::desktop";
// The indicator's name on the bus; its objects are published under it.
constexpr auto kIndicatorId = "brisel";
// Shown until an image of our own is set, and kept when ours cannot be used.
constexpr auto kFallbackIcon = "audio-input-microphone";

bool decodes(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  const bool ok = written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  return ok;
}

bool same_content(const fs::path& file, std::span<const unsigned char> bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream held;
  held << in.rdbuf();
  const std::string text = held.str();
  return text.size() == bytes.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

class Indicator final : public desktop::TrayIcon {
 public:
  Indicator(shell::AppHandle& app, AppIndicator* indicator) : app_(app), indicator_(indicator) {}
  ~Indicator() override {
    g_object_unref(indicator_);
    release(menu_);
  }

  std::expected<void, std::string> set_menu(const desktop::Menu& menu) override {
    GtkWidget* gtk_menu = gtk_menu_new();
    GtkWidget* stop_item = nullptr;
    for (const auto& item : menu) {
      GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.separator) {
        gtk_widget_set_sensitive(widget, item.id.has_value());
        if (item.id) connect(widget, *item.id);
        if (item.id == "stop_recording") stop_item = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
    }
    gtk_widget_show_all(gtk_menu);
    g_object_ref(gtk_menu);
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
    // A middle click on the icon chooses "Stop Recording" while that line is there.
    app_indicator_set_secondary_activate_target(indicator_, stop_item);
    // The indicator lets go of the previous menu, but the menu's own popup window still holds it:
    // destroyed here, or every rebuild would leave one behind.
    release(std::exchange(menu_, gtk_menu));
    return {};
  }

  bool set_image(desktop::TrayImage image) override {
    const bool idle = image == desktop::TrayImage::Idle;
    const auto bytes = idle ? images::idle() : images::recording();
    if (!decodes(bytes)) return false;
    auto file = image_file(idle ? "brisel-tray-idle.png" : "brisel-tray-recording.png", bytes);
    if (!file) {
      brisel_core::log::warn(kTarget, "Tray: the tray image cannot be stored: {}", file.error());
      return false;
    }
    app_indicator_set_icon_full(indicator_, file->c_str(), "Brisel");
    return true;
  }

  std::expected<void, std::string> set_tooltip(const std::string& text) override {
    // Tray hosts show the indicator's title as its tooltip.
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

  std::expected<void, std::string> set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

 private:
  struct Choice {
    shell::AppHandle* app;
    std::string id;
  };

  void connect(GtkWidget* widget, const std::string& id) {
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* choice = static_cast<Choice*>(data);
          // Handled after this signal: the handler swaps in a new menu, and with it this item goes.
          choice->app->run_on_main([app = choice->app, id = choice->id] { desktop::on_menu_event(*app, id); });
        }),
        new Choice{&app_, id}, [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
  }

  // The image as a file the tray host can read, in the cache folder.
  std::expected<fs::path, std::string> image_file(const char* name, std::span<const unsigned char> bytes) {
    auto cache = app_.app_cache_dir();
    if (!cache) return std::unexpected(cache.error());
    const fs::path file = *cache / "tray" / name;
    if (same_content(file, bytes)) return file;
    if (auto written = shell::write_file_atomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        !written) {
      return std::unexpected(written.error());
    }
    return file;
  }

  static void release(GtkWidget* menu) {
    if (!menu) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }

  shell::AppHandle& app_;
  AppIndicator* indicator_;
  GtkWidget* menu_ = nullptr;  // the menu shown, with a reference of ours
};

}  // namespace

std::expected<std::shared_ptr<desktop::TrayIcon>, std::string> make_indicator(shell::AppHandle& app) {
  if (!app.has_desktop()) return std::unexpected(std::string("no desktop is running"));
  AppIndicator* indicator = app_indicator_new(kIndicatorId, kFallbackIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return std::unexpected(std::string("the tray icon could not be made"));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_shared<Indicator>(app, indicator);
}

}  // namespace app_lib::tray::indicator
