// The file-open inbox: which names it takes, the copy's safe name, what an opened-files request
// does, the hand-over to the pages, and what a discard may remove.

#include "audio/import/import_inbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "settings/privacy/erasure_run.h"

namespace {
namespace import_inbox_test {

using namespace app_lib;
using nlohmann::json;
using test_support::CommandHarness;
using test_support::LogCapture;
namespace fs = std::filesystem;

std::string file_url(const fs::path& path) { return "file://" + path.string(); }

using brisel_core::test_support::read_file;

class Inbox : public ::testing::Test {
 protected:
  void SetUp() override {
    outside = h.root() / "outside";
    fs::create_directories(outside);
  }
  fs::path write(const std::string& name, const std::string& bytes = "audio") {
    const fs::path path = outside / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path inbox() { return h.root() / "cache" / "import-inbox"; }

  CommandHarness h;
  fs::path outside;
};

TEST(InboxNames, AcceptedExtensions) {
  for (const char* name : {"Talk.MP3", "notes.SRT", "a.flac", "b.opus", "c.webm", "d.m4b", "e.3ga", "f.wma", "g.vtt", "h.txt", ".hidden.mp3"}) {
    EXPECT_TRUE(import_inbox::accepts_file_name(name)) << name;
  }
  for (const char* name : {"archive.tar.gz", "README", ".mp3", "clip.m4a ", "trailing.", "x.mp3\xff", "movie.avi"}) {
    EXPECT_FALSE(import_inbox::accepts_file_name(name)) << name;
  }
}

TEST(InboxNames, SafeFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ..hidden: part 1.m4a", "hidden_ part 1.m4a"},  // colon replaced, spaces trimmed, full stops removed
      {". x.mp3", " x.mp3"},                             // trimmed before the stops go, so the space stays
      {"a/b\\c:d.wav", "a_b_c_d.wav"},
      {"tab\there\x7F.ogg", "tab_here_.ogg"},
      {"bell\xC2\x85.ogg", "bell_.ogg"},                 // U+0085, a C1 control
      {"Møde på dansk.m4a", "Møde på dansk.m4a"},
      {"...", "import"},
      {" \xE2\x80\x83 ", "import"},                       // Unicode white space only
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(import_inbox::safe_file_name(name), safe) << name;
}

// An application that ends while a file is being taken in: the end waits for the copy under way,
// so once it returns the copy is whole and said, or was never begun; nothing is left copying.
TEST(InboxEnd, TheEndWaitsForTheCopyUnderWayOrLetsItGo) {
  const fs::path root = test_support::scratch_folder("inbox-end");
  const fs::path source = root / "outside" / "long talk.wav";
  fs::create_directories(source.parent_path());
  {
    std::ofstream out(source, std::ios::binary);
    out.seekp(256 << 20);  // a sparse file, long enough to be copying when the end comes
    out << "end";
  }
  const auto size = fs::file_size(source);
  LogCapture log;
  {
    shell::Runtime runtime;
    shell::AppHandle app(runtime, shell::AppPaths{.data = root / "data", .cache = root / "cache", .config = root / "config"});
    import_inbox::handle_opened(app, {file_url(source)});
  }  // the application ends here, then its run time
  const auto said = log.count("File opened from another app, ready to import");
  std::vector<fs::path> files;
  if (fs::exists(root / "cache" / "import-inbox")) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "cache" / "import-inbox")) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  ASSERT_EQ(files.size(), said) << "a copy exists exactly when it was finished and said";
  if (!files.empty()) {
    EXPECT_EQ(files[0].filename(), "long talk.wav");
    EXPECT_EQ(fs::file_size(files[0]), size) << "whole";
  }
}

TEST_F(Inbox, TheFirstAcceptableFileIsCopiedAndHandedOverOnce) {
  const fs::path notes = write("notes.pdf");
  const fs::path talk = write("  ..Talk: one.MP3", "first");
  const fs::path second = write("second.wav");
  import_inbox::handle_opened(h.app(), {file_url(notes), file_url(talk), file_url(second)});

  auto opened = h.wait_for_event("import-file-opened");
  ASSERT_TRUE(opened);
  const fs::path copy = opened->payload.get<std::string>();
  EXPECT_EQ(copy.filename(), "Talk_ one.MP3");
  EXPECT_EQ(copy.parent_path().parent_path(), inbox());
  EXPECT_EQ(copy.parent_path().filename().string().size(), 36u) << "a UUID folder of its own";
  EXPECT_EQ(read_file(copy), "first");

  EXPECT_EQ(*h.call("import_take_pending_file"), json(copy.string()));
  EXPECT_EQ(*h.call("import_take_pending_file"), json(nullptr));
  // Only one file was taken in; nothing was said about the others.
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox()), fs::directory_iterator()), 1);
  EXPECT_EQ(h.events().size(), 1u);
}

TEST_F(Inbox, OpeningTheSameFileTwiceGivesTwoCopies) {
  const fs::path talk = write("talk.wav");
  import_inbox::handle_opened(h.app(), {file_url(talk)});
  import_inbox::handle_opened(h.app(), {"FILE://localhost" + talk.string()});
  ASSERT_TRUE(h.wait_for_event("import-file-opened"));
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return h.events().size() >= 2; })) << "the second request's event";
  ASSERT_EQ(h.events().size(), 2u);
  EXPECT_NE(h.events()[0].payload, h.events()[1].payload);
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox()), fs::directory_iterator()), 2);
}

TEST_F(Inbox, RequestsWithoutAnImportableLocalFile) {
  struct Case {
    std::string what;
    std::vector<std::string> urls;
    bool rejected;
  };
  const fs::path talk = write("talk.wav");
  fs::create_directories(outside / "folder.mp3");
  ASSERT_EQ(::mkfifo((outside / "pipe.mp3").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", outside / "zero.mp3");
  const std::vector<Case> cases = {
      {"other schemes only: nothing at all", {"https://example.com/a.mp3", "mailto:x@example.com"}, false},
      {"file URLs with names it does not take", {file_url(write("README")), "https://example.com/b.mp3"}, true},
      {"another machine's file", {"file://elsewhere" + talk.string()}, true},
      {"a NUL spelled in the URL", {"file://" + talk.string() + "%00.mp3"}, true},
      {"a broken escape", {"file://" + outside.string() + "/%zz.mp3"}, true},
      // The name passes, the copy does not: a device, a folder or a pipe is never copied.
      {"a device behind a link", {file_url(outside / "zero.mp3")}, true},
      {"a folder", {file_url(outside / "folder.mp3")}, true},
      {"a pipe", {file_url(outside / "pipe.mp3")}, true},
      {"a missing file", {file_url(outside / "gone.mp3")}, true},
  };
  for (const auto& c : cases) {
    CommandHarness fresh;
    LogCapture log;
    import_inbox::handle_opened(fresh.app(), c.urls);
    if (c.rejected) {
      auto rejected = fresh.wait_for_event("import-file-rejected");
      ASSERT_TRUE(rejected) << c.what;
      EXPECT_EQ(rejected->payload, json(nullptr));
    } else {
      // Without a file URL nothing is started: the request has been answered already.
      EXPECT_TRUE(log.lines().empty()) << c.what;
    }
    EXPECT_EQ(fresh.events().size(), c.rejected ? 1u : 0u) << c.what;
    EXPECT_EQ(*fresh.call("import_take_pending_file"), json(nullptr)) << c.what;
  }
}

// While an erasure or delete-everything runs or is still to answer, an opened file is not taken in
// (the run empties the inbox, or takes what names the person, and a copy landing afterwards would
// stay beside its answer): the pages are told why, and nothing is left in the inbox. Once the run
// has let go, the same file is taken in.
TEST_F(Inbox, NothingIsTakenInWhileARemovalRuns) {
  namespace erasure = brisel_core::settings::privacy::erasure;
  const fs::path talk = write("Ingrid Solberg interview.mp3");
  {
    auto run = erasure::RUNNING.lock();
    import_inbox::handle_opened(h.app(), {file_url(talk)});
    auto rejected = h.wait_for_event("import-file-rejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->payload, json(std::string(erasure::kWaitForErasure)));
  }
  EXPECT_EQ(*h.call("import_take_pending_file"), json(nullptr));
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox(), ec), fs::directory_iterator()), 0);
  import_inbox::handle_opened(h.app(), {file_url(talk)});
  ASSERT_TRUE(h.wait_for_event("import-file-opened"));
}

TEST_F(Inbox, DiscardRemovesOneCopysFolderAndNothingElse) {
  const fs::path a = inbox() / "11111111-1111-4111-8111-111111111111" / "a.mp3";
  const fs::path b = inbox() / "22222222-2222-4222-8222-222222222222" / "b.mp3";
  const fs::path loose = inbox() / "loose.mp3";
  for (const auto& f : {a, b, loose}) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "x";
  }
  const std::vector<std::string> kept = {
      inbox().string(),
      loose.string(),                                        // directly in the inbox
      b.parent_path().string(),                              // a copy's folder names the inbox as its parent
      (b.parent_path() / ".." / ".." / "import-inbox" / "22222222-2222-4222-8222-222222222222" / "b.mp3").string(),
      (outside / "x" / "y.mp3").string(),
      "relative/b.mp3",
      std::string("\0", 1),
      // Other spellings of the inbox and of a file directly in it: in normal form, the parent is
      // the inbox itself.
      (inbox() / "." / "loose.mp3").string(),
      inbox().string() + "//loose.mp3",
      inbox().string() + "/./",
      b.parent_path().string() + "/",
      (b.parent_path() / ".").string(),
  };
  for (const auto& path : kept) {
    EXPECT_EQ(*h.call("import_discard_inbox_file", {{"path", path}}), json(nullptr)) << path;
  }
  EXPECT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(loose));

  ASSERT_TRUE(h.call("import_discard_inbox_file", {{"path", (a.parent_path() / "." / "a.mp3").string()}}));
  EXPECT_FALSE(fs::exists(a.parent_path()));
  EXPECT_TRUE(fs::exists(b));

  import_inbox::sweep(h.app());
  EXPECT_FALSE(fs::exists(inbox()));
  import_inbox::sweep(h.app());  // nothing left: still fine
}

// A copy takes no more than the room there is: one that would not fit is refused before it starts,
// and one that grows past it while it runs (a /proc file reports no size) is removed. Either
// failure reaches the pages as "import-file-rejected", as every failed copy does.
TEST_F(Inbox, ACopyStopsAtTheFreeSpace) {
  const fs::path source = write("long.wav", std::string(1000, 'a'));
  auto refused = import_inbox::bring_in(inbox(), source, 999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not enough free space to take in the file: it needs 1000 bytes, 999 are free");
  auto grown = import_inbox::bring_in(inbox(), "/proc/self/status", 10);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), "not enough free space to take in the file: it outgrew the 10 bytes free");
  for (const auto& entry : fs::recursive_directory_iterator(inbox())) EXPECT_FALSE(entry.is_regular_file()) << entry.path();

  auto fits = import_inbox::bring_in(inbox(), source, 1000);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(read_file(*fits), std::string(1000, 'a'));
}

}  // namespace import_inbox_test
}  // namespace
