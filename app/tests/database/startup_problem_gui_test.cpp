// Each way the database can fail at start-up, made for real in a folder of its own, ends in the
// window that says what is wrong, where the files are and what was copied, with its two buttons.
// The windows are made and run on the program's toolkit thread.
#include "database/startup_problem.h"

#include <csignal>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/mount.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "database/connection.h"
#include "shell/problem_window.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/small_disk.h"
#include "support/toolkit_thread.h"

namespace app_lib::database::test {
namespace {

namespace fs = std::filesystem;
namespace db = brisel_core::database;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::SmallDisk;
using app_lib::test_support::ToolkitThread;

void texts_of(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) texts_of(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

void sql(const fs::path& folder, const std::string& script) {
  auto c = db::Connection::open((folder / "meeting_minutes.sqlite").string(), {});
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE((*c)->execute_script(script));
}

// A database as the program leaves it after a clean exit.
void migrated(const fs::path& folder) {
  auto manager = db::DatabaseManager::open_in_folder(folder);
  ASSERT_TRUE(manager) << manager.error().display();
  (*manager)->cleanup();
}

// A database as a crash leaves it: a log that holds rows not yet in the file.
void with_log(const fs::path& folder, int rows) {
  migrated(folder);
  auto c = db::Connection::open((folder / "meeting_minutes.sqlite").string(), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->execute_script("PRAGMA wal_autocheckpoint = 0; CREATE TABLE kept (body BLOB)"));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE((*c)->execute_script("INSERT INTO kept VALUES (randomblob(4000))"));
  // Copied while the writer is open, as a crash would leave them, then the writer is let go
  // without its checkpoint.
  const fs::path aside = folder.parent_path() / (folder.filename().string() + ".crashed");
  fs::create_directories(aside);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(folder / (std::string("meeting_minutes.sqlite") + suffix), aside / (std::string("meeting_minutes.sqlite") + suffix));
  }
  sqlite3_db_config((*c)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  (*c).reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = std::string("meeting_minutes.sqlite") + suffix;
    fs::copy_file(aside / name, folder / name, fs::copy_options::overwrite_existing);
  }
  fs::remove_all(aside);
}

TEST(StartupProblem, EachDatabaseFaultMapsAWindowThatSaysWhatIsWrong) {
  ToolkitThread::get().run([&] {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    const bool root = ::geteuid() == 0;
    struct Case {
      const char* name;
      std::function<void(const fs::path&)> make;
      std::string headline_part;
      bool copied;
    };
    ScratchDir dir;
    // Unmounted before the scratch folder goes.
    std::vector<std::unique_ptr<SmallDisk>> disks;
    std::vector<Case> cases = {
        {"not a database", [](const fs::path& f) { std::ofstream(f / "meeting_minutes.sqlite") << std::string(8192, 'x'); },
         "is not a database Brisel can read", true},
        {"a newer build's database",
         [](const fs::path& f) {
           migrated(f);
           sql(f, "INSERT INTO _brisel_migrations (version, description, success, checksum, execution_time) VALUES (99991231000000, 'later', 1, x'00', 1)");
         },
         "newer version of Brisel", true},
        {"a half-applied update",
         [](const fs::path& f) {
           migrated(f);
           sql(f, "UPDATE _brisel_migrations SET success = 0 WHERE version = (SELECT max(version) FROM _brisel_migrations)");
         },
         "stopped halfway", true},
        {"a folder in its place", [](const fs::path& f) { fs::create_directories(f / "meeting_minutes.sqlite"); }, "there is a folder, not a file",
         false},
        {"an empty file beside its log",
         [](const fs::path& f) {
           with_log(f, 5);
           fs::resize_file(f / "meeting_minutes.sqlite", 0);
         },
         "file is empty, but the log beside it", true},
        {"damage beyond repair",
         [](const fs::path& f) {
           migrated(f);
           std::fstream file(f / "meeting_minutes.sqlite", std::ios::in | std::ios::out | std::ios::binary);
           file.seekp(100);
           const std::string junk(3996, '\x5A');
           file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         "damaged, and Brisel could not repair it", true},
    };
    if (root) {
      cases.push_back({"a read-only database",
                       [&](const fs::path& f) {
                         disks.push_back(SmallDisk::make(f, 8 * 1024 * 1024));
                         migrated(f);
                         ASSERT_EQ(::mount("tmpfs", f.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
                       },
                       "can be read but not written", false});
      cases.push_back({"a full disk",
                       [&](const fs::path& f) {
                         disks.push_back(SmallDisk::make(f, 8 * 1024 * 1024));
                         with_log(f, 150);
                         disks.back()->fill();
                       },
                       "The disk is full", false});
    }
    for (const auto& c : cases) {
      const fs::path folder = dir.path() / c.name;
      fs::create_directories(folder);
      c.make(folder);
      db::OpenReport report;
      auto opened = db::DatabaseManager::open_in_folder(folder, {}, &report);
      ASSERT_FALSE(opened) << c.name;
      const auto notice = startup_problem::describe(folder, opened.error(), report);

      bool done = false;
      auto* window = static_cast<GtkWidget*>(shell::make_problem_window(notice, [&] { done = true; }));
      gtk_widget_show_all(window);
      EXPECT_TRUE(test_support::eventually([&] {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        return gtk_widget_get_mapped(window);
      })) << c.name;
      std::vector<std::string> texts;
      texts_of(window, texts);
      auto shows = [&](const std::string& part) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
      };
      EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window)), std::string("Brisel cannot open your meetings")) << c.name;
      EXPECT_TRUE(shows(c.headline_part)) << c.name << ": " << notice.headline;
      EXPECT_TRUE(shows("Your meetings are kept in " + folder.string() + ".")) << c.name;
      EXPECT_EQ(report.copy.has_value(), c.copied) << c.name << " " << report.copy_error;
      if (report.copy) {
        EXPECT_TRUE(shows("as Brisel found them is in " + report.copy->string())) << c.name;
      } else if (!report.copy_error.empty()) {
        EXPECT_TRUE(shows("could not keep a copy")) << c.name;
      }
      EXPECT_TRUE(shows("Open the folder")) << c.name;
      EXPECT_TRUE(shows("Quit")) << c.name;
      gtk_widget_destroy(window);
      EXPECT_TRUE(done) << c.name;
    }
  });
}

// The problem windows on screen now (the toolkit keeps windows of its own, such as the selection's).
int problem_windows_shown() {
  int shown = 0;
  for (GList* w = gtk_window_list_toplevels(); w != nullptr; w = g_list_delete_link(w, w)) {
    const gchar* title = GTK_IS_WINDOW(w->data) ? gtk_window_get_title(GTK_WINDOW(w->data)) : nullptr;
    if (title && std::string(title) == "Brisel cannot open your meetings" && gtk_widget_get_mapped(GTK_WIDGET(w->data))) ++shown;
  }
  return shown;
}

// A quit signal while the window waits (the session ending, a kill) ends it as "Quit" does,
// where the application's own handler would only have asked a loop that this one holds up.
TEST(StartupProblem, AQuitSignalEndsTheWindowAsQuitDoes) {
  ToolkitThread::get().run([&] {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    const shell::ProblemNotice notice{.title = "Brisel cannot open your meetings", .headline = "The database is damaged.", .lines = {}, .folder = std::nullopt, .go_on = std::nullopt, .closes_after = std::nullopt};
    for (const int signal : {SIGTERM, SIGINT}) {
      // Sent once the window is on screen, from the loop the window runs.
      const guint sender = g_timeout_add(20, [](gpointer data) -> gboolean {
        if (problem_windows_shown() == 0) return G_SOURCE_CONTINUE;
        ::kill(::getpid(), GPOINTER_TO_INT(data));
        return G_SOURCE_REMOVE;
      }, GINT_TO_POINTER(signal));
      shell::run_problem_window(notice);
      EXPECT_EQ(g_main_context_find_source_by_id(nullptr, sender), nullptr) << "the window ended before signal " << signal;
      EXPECT_EQ(problem_windows_shown(), 0) << "the window is still shown after signal " << signal;
    }
  });
}

}  // namespace
}  // namespace app_lib::database::test
