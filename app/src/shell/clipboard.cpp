#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace app_lib::shell {
namespace {

// Runs `fn` on the main thread, where GTK lives, and waits for its result. The main loop stays
// free meanwhile, so it can serve the clipboard to the application that pastes.
template <typename F>
auto clipboard_on_main(AppHandle& app, F fn) -> decltype(fn()) {
  if (app.on_main_thread()) return fn();
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  app.run_on_main([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
  return result.get();
}

}  // namespace

std::optional<std::string> read_desktop_clipboard(AppHandle& app) {
  return clipboard_on_main(app, [] {
    std::optional<std::string> out;
    if (gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      out = std::string(text);
      g_free(text);
    }
    return out;
  });
}

std::expected<void, std::string> write_desktop_clipboard(AppHandle& app, const std::string& text) {
  return clipboard_on_main(app, [text]() -> std::expected<void, std::string> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(std::string("no clipboard on this display"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  });
}

}  // namespace app_lib::shell
