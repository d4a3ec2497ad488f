// The paste at the cursor on a real X display: GTK's clipboard served by a main loop of its own,
// XTest keys typed into a focused GTK entry.

#include "dictation/text_insert.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gtk_desktop.h"
#include "support/command_harness.h"
#include "support/eventually.h"

namespace {
namespace text_insert_gui_test {

using namespace app_lib;
using namespace std::chrono_literals;
namespace ti = dictation::text_insert;

class TextInsertX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk.ok()) << "needs a display";
    gtk.lend_to(h.app());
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
  test_support::GtkDesktop gtk;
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

// The real clipboard keeps the words of a paste whose keys failed, for the user to paste.
TEST_F(TextInsertX11, AFailingKeyStepLeavesTheWordsOnTheClipboard) {
  struct FailingV : ti::KeySimulator {
    std::expected<void, std::string> press_modifier() override { return {}; }
    std::expected<void, std::string> click_v() override { return std::unexpected(std::string("key refused")); }
    std::expected<void, std::string> release_modifier() override { return {}; }
  };
  gtk.set_clipboard_text("earlier");
  auto d = desktop("");
  d.open_simulator = [] { return std::expected<std::unique_ptr<ti::KeySimulator>, std::string>(std::make_unique<FailingV>()); };
  EXPECT_EQ(ti::insert_text_at_cursor("kept", d),
            std::unexpected(ti::PasteFailure{"Failed to send 'v' key: key refused", ti::PasteFailure::Step::Keys, true}));
  EXPECT_EQ(waits, (std::vector<long>{50, 100}));
  EXPECT_EQ(gtk.clipboard_text(), "kept");
  EXPECT_EQ(gtk.entry_text(), "");
}

TEST(TextInsertWithoutDisplay, TheClipboardCannotBeOpened) {
  test_support::CommandHarness h{nullptr};
  EXPECT_EQ(ti::desktop::insert_text_at_cursor(h.app(), "hi"),
            std::unexpected(ti::PasteFailure{"Failed to access clipboard: no display", ti::PasteFailure::Step::Clipboard, false}));
}

}  // namespace text_insert_gui_test
}  // namespace
