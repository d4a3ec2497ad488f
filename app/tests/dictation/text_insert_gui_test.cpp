// The paste at the cursor on a real X display: GTK's clipboard served by a main loop of its own,
// XTest keys typed into a focused GTK entry.

#include "dictation/text_insert.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/command_harness.h"
#include "support/eventually.h"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
namespace ti = dictation::text_insert;

// A GTK main loop on a thread of its own, with one window holding a focused entry.
class GtkDesktop final : public shell::WindowHost {
 public:
  GtkDesktop() {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      main_ = std::this_thread::get_id();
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
    });
    ok_ = ready.get();
  }
  ~GtkDesktop() override {
    if (ok_) run_on_main([] { gtk_main_quit(); });
    thread_.join();
  }
  bool ok() const { return ok_; }

  void run_on_main(shell::Task fn) override {
    auto* task = new shell::Task(std::move(fn));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<shell::Task*>(data);
          (*t)();
          delete t;
          return G_SOURCE_REMOVE;
        },
        task);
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
  std::thread thread_;
  std::thread::id main_;
  bool ok_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
};

class TextInsertX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk.ok()) << "needs a display";
    h.app().set_window_host(&gtk);
    ASSERT_TRUE(gtk.focus_entry());
  }
  void TearDown() override { h.app().set_window_host(nullptr); }

  // The X11 desktop, whose wait before the restore lasts until the entry has taken the paste, so
  // that a loaded machine cannot restore the clipboard before the entry asked for it.
  ti::Desktop desktop(const std::string& expected_in_entry) {
    auto d = ti::desktop::x11_desktop(h.app());
    d.wait = [this, expected_in_entry](std::chrono::milliseconds span) {
      waits.push_back(span.count());
      if (span == 100ms && !expected_in_entry.empty()) {
        (void)test_support::eventually([&] { return gtk.entry_text() == expected_in_entry; });
      } else {
        std::this_thread::sleep_for(span);
      }
    };
    return d;
  }

  test_support::CommandHarness h{nullptr};
  GtkDesktop gtk;
  std::vector<long> waits;
};

TEST_F(TextInsertX11, TheTextLandsInTheFocusedEntryUnchangedAndTheEarlierTextIsBack) {
  const std::string text = "Grüße, café 👋 日本語";
  gtk.set_clipboard_text("earlier");
  ASSERT_TRUE(ti::insert_text_at_cursor(text, desktop(text)));
  EXPECT_EQ(gtk.entry_text(), text);
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
  EXPECT_EQ(waits, (std::vector<long>{50, 100}));
}

TEST_F(TextInsertX11, AnImageOnTheClipboardIsReplacedNotRestored) {
  gtk.set_clipboard_image();
  ASSERT_TRUE(ti::insert_text_at_cursor("dictated", desktop("dictated")));
  EXPECT_EQ(gtk.entry_text(), "dictated");
  EXPECT_EQ(gtk.clipboard_text(), "dictated");
}

TEST_F(TextInsertX11, EmptyTextLeavesTheClipboard) {
  gtk.set_clipboard_text("earlier");
  ASSERT_TRUE(ti::desktop::insert_text_at_cursor(h.app(), ""));
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
  EXPECT_EQ(gtk.entry_text(), "");
}

TEST_F(TextInsertX11, AFailingKeyStepStillWaitsAndRestores) {
  struct FailingV : ti::KeySimulator {
    std::expected<void, std::string> press_modifier() override { return {}; }
    std::expected<void, std::string> click_v() override { return std::unexpected(std::string("key refused")); }
    std::expected<void, std::string> release_modifier() override { return {}; }
  };
  gtk.set_clipboard_text("earlier");
  auto d = desktop("");
  d.open_simulator = [] { return std::expected<std::unique_ptr<ti::KeySimulator>, std::string>(std::make_unique<FailingV>()); };
  EXPECT_EQ(ti::insert_text_at_cursor("lost", d), std::unexpected(std::string("Failed to send 'v' key: key refused")));
  EXPECT_EQ(waits, (std::vector<long>{50, 100}));
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
  EXPECT_EQ(gtk.entry_text(), "");
}

TEST(TextInsertWithoutDisplay, TheClipboardCannotBeOpened) {
  test_support::CommandHarness h{nullptr};
  EXPECT_EQ(ti::desktop::insert_text_at_cursor(h.app(), "hi"), std::unexpected(std::string("Failed to access clipboard: no display")));
}

}  // namespace
