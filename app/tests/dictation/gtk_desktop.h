// A GTK main loop on the test program's toolkit thread, as the desktop's main thread, with one
// window holding a text entry: where the dictation tests paste, and whose clipboard they read and
// set. The window goes with the desktop, so the next test's desktop starts from none.
#pragma once

#include <gtk/gtk.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "shell/app_handle.h"
#include "shell/desktop_toolkit.h"
#include "support/eventually.h"
#include "support/toolkit_thread.h"

namespace app_lib::test_support {

class GtkDesktop final : public shell::WindowHost {
 public:
  GtkDesktop() {
    std::promise<bool> started;
    auto ready = started.get_future();
    main_ = ToolkitThread::get().id();
    loop_ = ToolkitThread::get().post([this, &started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      entry_ = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(window_), entry_);
      gtk_widget_show_all(window_);
      started.set_value(true);
      gtk_main();
      gtk_widget_destroy(window_);
      gdk_display_sync(gdk_display_get_default());
    });
    ok_ = ready.get();
  }
  ~GtkDesktop() override {
    if (ok_) run_on_main([] { gtk_main_quit(); });
    loop_.wait();
  }
  bool ok() const { return ok_; }

  // Lends `app` this desktop's windows and the toolkit's desktop, as the desktop shell does: the
  // back end reaches the clipboard and the shortcut grabs through it.
  void lend_to(shell::AppHandle& app) {
    app.set_window_host(this);
    app.set_desktop(shell::make_toolkit_desktop(app));
  }

  // Always queued for the loop's thread, never run on the caller's (which could take the default
  // context while the loop does not hold it).
  void run_on_main(shell::Task fn) override {
    auto* task = new shell::Task(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<shell::Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<shell::Task*>(data); });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void focus_main_window() override {}
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  bool evaluate_script(std::string_view, std::string) override { return false; }
  void exit(int) override {}

  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    auto done = std::make_shared<std::promise<decltype(fn())>>();
    auto result = done->get_future();
    run_on_main([done, fn]() mutable {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    });
    return result.get();
  }

  // Gives the window the X keyboard focus and the entry the window's, with the entry emptied; the
  // server has carried the focus out when this returns.
  bool focus_entry() {
    if (!test_support::eventually([&] { return run([&] { return gtk_widget_get_mapped(window_) != 0; }); })) return false;
    run([&] {
      gtk_entry_set_text(GTK_ENTRY(entry_), "");
      gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
      gtk_widget_grab_focus(entry_);
      gdk_display_sync(gdk_display_get_default());
    });
    return true;
  }
  std::string entry_text() {
    return run([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry_))); });
  }
  void set_clipboard_text(const std::string& text) {
    run([&] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size())); });
  }
  void set_clipboard_image() {
    run([] {
      GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
      gdk_pixbuf_fill(pixbuf, 0xff0000ff);
      gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
      g_object_unref(pixbuf);
    });
  }
  std::optional<std::string> clipboard_text() {
    return run([] {
      std::optional<std::string> out;
      if (gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
        out = text;
        g_free(text);
      }
      return out;
    });
  }

 private:
  std::future<void> loop_;
  std::thread::id main_;
  bool ok_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
};

}  // namespace app_lib::test_support
