// An erasure ended by kill -9 at any of its renames (a file rewritten, the folder's new name, the
// held and per-source audio following it), then the start that comes after and the same request
// again: nothing on disk names the person, and the meeting finds its held audio under its folder's
// new name. The erasure runs in a forked child whose every rename passes through here; the child
// kills itself as the chosen one is entered, or just after it is done.
#include <dlfcn.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "database/migrator.h"
#include "database/pool.h"
#include "recording/meeting_places.h"
#include "settings/privacy/erasure_folders.h"
#include "settings/privacy/erasure_run.h"
#include "support/child_outcome.h"
#include "support/db_ok.h"
#include "support/files.h"
#include "support/persons_meeting.h"
#include "support/scratch_dir.h"

namespace {

// The rename at which the child ends (counted from 1; 0: none), and whether it ends once that
// rename is done rather than as it is entered. Set only in the child, after the fork.
std::atomic<int> kill_at{0};
std::atomic<bool> kill_after{false};
std::atomic<int> renames{0};

template <typename Real, typename... Args>
int through(const char* name, Args... args) {
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
  const int at = kill_at.load();
  if (at == 0) return real(args...);
  const int n = ++renames;
  if (n == at && !kill_after) ::raise(SIGKILL);
  const int done = real(args...);
  if (n == at) ::raise(SIGKILL);
  return done;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) { return through<int (*)(const char*, const char*)>("rename", from, to); }
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return through<int (*)(int, const char*, int, const char*)>("renameat", from_dir, from, to_dir, to);
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  return through<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2", from_dir, from, to_dir, to, flags);
}

namespace {
namespace erasure_kill_test {

namespace fs = std::filesystem;
namespace places = brisel_core::recording::meeting_places;
using namespace brisel_core;
using namespace brisel_core::settings::privacy::erasure;
using test_support::ok;
using test_support::write_file;

constexpr std::string_view kName = "Anna Berg";

// Her meeting, as a recording that stopped on a full disk and an online call leave it: the folder
// (audio and a Markdown file naming her), its held audio and its per-source audio in the data folder.
class KilledErasure : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch;
  fs::path root = scratch.path() / "recordings";
  fs::path data = scratch.path() / "data";
  fs::path folder = root / "Sync with Anna Berg";
  fs::path database = data / "meeting_minutes.sqlite";

  std::shared_ptr<database::Pool> open() { return test_support::open_library(database); }

  void her_meeting() {
    test_support::write_persons_meeting(root, {data, folder, "Anna Berg opened the budget.", "2026-05-01T09:00:00+00:00"});
  }

  // A replace of her name in a child that ends at rename `at`: how the child ended.
  std::string erase_until(int at, bool after) {
    return test_support::run_in_child([&] {
             kill_at = at;
             kill_after = after;
             auto pool = open();
             auto run = run_erasure(*pool, {root}, kName, ErasureMode::Replace, {}, data);
             kill_at = 0;
             return std::string(run ? "answered" : run.error().text);
           })
        .how;
  }

  // Every name and byte under the scratch folder that still holds her name.
  std::vector<std::string> naming_her() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(scratch.path())) {
      const std::string where = e.path().lexically_relative(scratch.path()).string();
      if (e.path().filename().string().find(kName) != std::string::npos) found.push_back("name: " + where);
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(kName) != std::string::npos) found.push_back("bytes: " + where);
    }
    return found;
  }
};

TEST_F(KilledErasure, AtEveryRenameTheStartAndARunAgainLeaveNothingNamingHer) {
  int cases = 0;
  for (int at = 1;; ++at) {
    bool finished = false;
    for (const bool after : {false, true}) {
      SCOPED_TRACE("killed " + std::string(after ? "after" : "at") + " rename " + std::to_string(at));
      her_meeting();
      const std::string how = erase_until(at, after);
      if (how == "exit status: 0") {
        finished = true;  // the run has fewer renames: every one was cut at
        break;
      }
      ASSERT_EQ(how, "signal: 9");
      ++cases;

      // The start, then the request again; or the request again in the same run of the program
      // (here: without the start's step), which finds the places still to follow too.
      auto pool = open();
      if ((at + (after ? 1 : 0)) % 2 == 1) finish_pending_moves(*pool, data);
      auto again = run_erasure(*pool, {root}, kName, ErasureMode::Replace, {}, data);
      ASSERT_TRUE(again) << again.error().text;
      EXPECT_TRUE(again->receipt.complete);
      EXPECT_EQ(again->receipt.folders_left, 0u);

      {
        auto conn = ok(pool->acquire());
        const auto stored = ok(conn->fetch_one<std::string>("SELECT folder_path FROM meetings WHERE id = 'm'", {},
                                                            [](const database::Row& r) { return r.text("folder_path"); }));
        EXPECT_EQ(stored, (root / "Sync with [removed]").string());
        EXPECT_TRUE(fs::exists(places::held_audio_dir(data, stored) / "audio_chunk_001.wav")) << "the meeting finds its held audio";
        EXPECT_TRUE(fs::exists(places::per_source_audio_dir(data, stored) / "mic_only.wav"));
        EXPECT_EQ(ok(conn->fetch_one<std::int64_t>("SELECT count(*) AS n FROM erasure_pending_folders", {},
                                                   [](const database::Row& r) { return r.integer("n"); })),
                  0);
      }
      pool.reset();
      EXPECT_EQ(naming_her(), std::vector<std::string>{});
    }
    if (finished) break;
    ASSERT_LT(at, 50) << "a replace of one meeting renames a handful of things";
  }
  // The meeting file's rewrite, the folder's new name, the held and the per-source audio: each at
  // least at and after.
  EXPECT_GE(cases, 8);
}

}  // namespace erasure_kill_test
}  // namespace
