// The pages' clipboard write on a real X display.
#include <gtest/gtest.h>

#include "dictation/clipboard_command.h"
#include "gtk_desktop.h"
#include "support/command_harness.h"

namespace {
namespace clipboard_command_gui_test {

using namespace app_lib;

// Calls the write command twice on one harness: before a desktop is lent, when it must answer an
// error, and after. The clipboard starts as "earlier", so reading "user_1_abc" back shows that the
// command replaced it.
TEST(ClipboardCommand, WritesTheTextToTheClipboardAndFailsWithoutADisplay) {
  test_support::CommandHarness h{dictation::clipboard_command::register_commands};
  auto without = h.call("write_clipboard_text", {{"text", "user_1_abc"}});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "Failed to access clipboard: no display");

  test_support::GtkDesktop gtk;
  ASSERT_TRUE(gtk.ok()) << "needs a display";
  gtk.lend_to(h.app());
  gtk.set_clipboard_text("earlier");
  auto written = h.call("write_clipboard_text", {{"text", "user_1_abc"}});
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(gtk.clipboard_text(), "user_1_abc");
  // gtk is destroyed before h, so the app must let go of it first.
  h.app().set_window_host(nullptr);
}

}  // namespace clipboard_command_gui_test
}  // namespace
