// Every path that deletes a meeting (an erasure's deleteSessions, delete-everything, the single
// delete's rows, retention's text rule) ended by kill -9 at each removal of a file or folder it
// makes, then the start that comes after and the same request again: nothing under the recordings
// or the data folder names the person, and the answer says so honestly. The removal runs in a
// forked child whose every unlink, remove and rmdir passes through here; the child kills itself as
// the chosen one is entered.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "database/migrator.h"
#include "database/pool.h"
#include "database/repositories/meeting.h"
#include "recording/meeting_places.h"
#include "settings/meeting_removals.h"
#include "settings/privacy/erasure_run.h"
#include "settings/privacy/wipe.h"
#include "settings/retention_sweep.h"
#include "support/child_outcome.h"
#include "support/db_ok.h"
#include "support/files.h"
#include "support/persons_meeting.h"
#include "support/scratch_dir.h"

namespace meeting_removals_kill {

// The removal at which the child ends (counted from 1; 0: none). Set only in the child.
std::atomic<int> end_at{0};
std::atomic<int> removals{0};

// Counts one removal (the child ends at the chosen one), then hands it to `real`.
template <typename Real, typename... Args>
int counted(Real real, Args... args) {
  if (end_at.load() != 0 && ++removals == end_at.load()) ::raise(SIGKILL);
  return real(args...);
}

template <typename Real>
Real next(const char* name) {
  return reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
}

}  // namespace meeting_removals_kill

extern "C" int unlink(const char* path) {
  static const auto real = meeting_removals_kill::next<int (*)(const char*)>("unlink");
  return meeting_removals_kill::counted(real, path);
}
extern "C" int unlinkat(int dir, const char* path, int flags) {
  static const auto real = meeting_removals_kill::next<int (*)(int, const char*, int)>("unlinkat");
  return meeting_removals_kill::counted(real, dir, path, flags);
}
extern "C" int rmdir(const char* path) {
  static const auto real = meeting_removals_kill::next<int (*)(const char*)>("rmdir");
  return meeting_removals_kill::counted(real, path);
}
extern "C" int remove(const char* path) {
  static const auto real = meeting_removals_kill::next<int (*)(const char*)>("remove");
  return meeting_removals_kill::counted(real, path);
}

namespace {
namespace meeting_removals_kill_test {

namespace fs = std::filesystem;
namespace places = brisel_core::recording::meeting_places;
using namespace brisel_core;
using test_support::ok;
using test_support::write_file;

constexpr std::string_view kName = "Ingrid Solberg";

enum class Path { Erasure, Wipe, SingleDelete, Retention };

struct Case {
  const char* name;
  Path path;
};

// Her meeting, old enough for a 7-day text rule: the folder (audio and a Markdown file naming her),
// its held audio and its per-source audio in the data folder, and a line naming her.
class KilledRemoval : public ::testing::TestWithParam<Case> {
 protected:
  test_support::ScratchDir scratch;
  fs::path root = scratch.path() / "recordings";
  fs::path data = scratch.path() / "data";
  fs::path folder = root / "Call 62 with Ingrid Solberg";

  std::shared_ptr<database::Pool> open() { return test_support::open_library(data / "meeting_minutes.sqlite"); }

  void her_meeting() {
    test_support::write_persons_meeting(root, {data, folder, "Ingrid Solberg opened the budget.", "2020-05-01T09:00:00+00:00"});
    auto pool = open();
    ASSERT_TRUE(settings::retention::set_retention(*pool, std::nullopt, "7d", std::nullopt));
  }

  // The path's removal; what it answered, for the rerun's checks: whether it was complete.
  bool remove(database::Pool& pool) {
    switch (GetParam().path) {
      case Path::Erasure: {
        auto run = settings::privacy::erasure::run_erasure(pool, {root}, kName, settings::privacy::erasure::ErasureMode::DeleteSessions, {}, data);
        return run && run->receipt.complete && run->receipt.folders_left == 0;
      }
      case Path::Wipe: {
        auto wiped = settings::privacy::wipe::wipe(pool, {root}, {}, data);
        return wiped && wiped->folders_left == 0 && wiped->sessions_held == 0;
      }
      case Path::SingleDelete: {
        // The single delete's rows; in the child, the end of the program comes before its files
        // (the application removes them after this).
        const int ending = meeting_removals_kill::end_at.exchange(0);
        const bool deleted = ok(database::repositories::meeting::MeetingsRepository::delete_meeting(pool, "m"));
        if (ending != 0) ::raise(SIGKILL);
        return deleted;
      }
      case Path::Retention:
        return static_cast<bool>(settings::retention::sweep(pool, {root}, database::now_utc(), data));
    }
    return false;
  }

  std::string remove_until(int at) {
    return test_support::run_in_child([&] {
             auto pool = open();
             meeting_removals_kill::end_at = at;
             const bool answered = remove(*pool);
             meeting_removals_kill::end_at = 0;
             return std::string(answered ? "answered" : "not complete");
           })
        .how;
  }

  // Every name and byte under the scratch folder that still holds her name (the database's files
  // too, where the path overwrites what it deletes).
  std::vector<std::string> naming_her(bool with_database) const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(scratch.path())) {
      const std::string where = e.path().lexically_relative(scratch.path()).string();
      if (e.path().filename().string().find(kName) != std::string::npos) found.push_back("name: " + where);
      if (!e.is_regular_file()) continue;
      if (!with_database && e.path().filename().string().starts_with("meeting_minutes.sqlite")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(kName) != std::string::npos) found.push_back("bytes: " + where);
    }
    return found;
  }

  std::int64_t marks(database::Pool& pool) {
    auto conn = ok(pool.acquire());
    return ok(conn->fetch_one<std::int64_t>("SELECT count(*) AS n FROM meeting_removals", {}, [](const database::Row& r) { return r.integer("n"); }));
  }
};

TEST_P(KilledRemoval, AtEveryRemovalTheStartAndTheRequestAgainLeaveNothingNamingHer) {
  const bool secure = GetParam().path == Path::Erasure || GetParam().path == Path::Wipe;
  int cases = 0;
  for (int at = 1;; ++at) {
    if (GetParam().path == Path::SingleDelete && at > 1) break;  // it ends after its rows whatever `at` is
    SCOPED_TRACE("killed at removal " + std::to_string(at));
    her_meeting();
    const std::string how = remove_until(at);
    if (how == "exit status: 0") break;  // the path has fewer removals: every one was cut at
    ASSERT_EQ(how, "signal: 9");
    ++cases;

    // The start's step, then the request again, which answers as it finds things.
    auto pool = open();
    (void)settings::meeting_removals::finish_all(*pool, {root}, data);
    if (GetParam().path != Path::SingleDelete) {
      EXPECT_TRUE(remove(*pool)) << "the request again answers complete";
    }
    EXPECT_EQ(marks(*pool), 0);
    pool.reset();
    EXPECT_EQ(naming_her(secure), std::vector<std::string>{});
    ASSERT_LT(at, 200) << "one meeting's removal removes a handful of things";
  }
  EXPECT_GE(cases, 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, KilledRemoval,
                         ::testing::Values(Case{"Erasure", Path::Erasure}, Case{"Wipe", Path::Wipe}, Case{"SingleDelete", Path::SingleDelete},
                                           Case{"Retention", Path::Retention}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace meeting_removals_kill_test
}  // namespace
