// What an erasure clears outside the meetings on a real X display: the clipboard the program
// itself holds, when it names the person, and nothing another program holds.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>

#include "dictation/gtk_desktop.h"
#include "dictation/text_insert.h"
#include "privacy/after_removal.h"
#include "support/command_harness.h"
#include "support/eventually.h"

extern char** environ;

namespace {
namespace after_removal_gui_test {

using namespace app_lib;

// Another program holding the clipboard: xclip, serving `text` until it is ended.
class ForeignClipboard {
 public:
  explicit ForeignClipboard(const std::string& text) {
    int in[2];
    if (pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    // -quiet: it stays in the foreground, so this pid is what holds the selection.
    char* argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-quiet"), const_cast<char*>("-selection"), const_cast<char*>("clipboard"),
                    const_cast<char*>("-i"), nullptr};
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    (void)!write(in[1], text.data(), text.size());
    close(in[1]);
  }
  ~ForeignClipboard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

TEST(AfterRemoval, AnErasureEmptiesTheClipboardTheProgramHoldsWhenItNamesThePerson) {
  test_support::CommandHarness h;
  test_support::GtkDesktop gtk;
  ASSERT_TRUE(gtk.ok()) << "needs a display";
  gtk.lend_to(h.app());
  const privacy::after_removal::Removal erasure{.name = "Anna Berg"};

  // The pages' Copy of a write-up that names her, and one that does not.
  ASSERT_TRUE(dictation::text_insert::desktop::write_clipboard_text(h.app(), "Sync\n\nAnna Berg agreed the budget."));
  (void)privacy::after_removal::clear(h.app(), erasure);
  EXPECT_EQ(gtk.clipboard_text(), std::nullopt);
  ASSERT_TRUE(dictation::text_insert::desktop::write_clipboard_text(h.app(), "Sync\n\nThe budget is agreed."));
  (void)privacy::after_removal::clear(h.app(), erasure);
  EXPECT_EQ(gtk.clipboard_text(), "Sync\n\nThe budget is agreed.");
  // A single delete names nobody: what the program holds stays.
  ASSERT_TRUE(dictation::text_insert::desktop::write_clipboard_text(h.app(), "Anna Berg agreed."));
  (void)privacy::after_removal::clear(h.app(), {.meeting_ids = {"m"}});
  EXPECT_EQ(gtk.clipboard_text(), "Anna Berg agreed.");

  // What the user copied in another program is theirs.
  ForeignClipboard other("Anna Berg's number");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(test_support::eventually([&] { return gtk.clipboard_text() == "Anna Berg's number"; }));
  (void)privacy::after_removal::clear(h.app(), erasure);
  EXPECT_EQ(gtk.clipboard_text(), "Anna Berg's number");
  h.app().set_window_host(nullptr);
}

}  // namespace after_removal_gui_test
}  // namespace
