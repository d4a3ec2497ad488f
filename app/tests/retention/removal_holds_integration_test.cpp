// A hold against every removal: each path that removes meetings' files or rows runs over a library
// of a few hundred meetings, and holds are asked at a spread of moments through the run (on the
// meeting being removed that very moment, on one the run has not reached, on one it has passed).
// Every hold that answered ok must find its meeting, from that answer on, with the same row and
// the same files, wherever they lie. A run that removes audio from meetings whose rows stay sets
// it aside until it ends: a hold asked on a meeting that run has passed gets the meeting back as
// it was before the run (what is set aside counts as the meeting's here, and nothing may still be
// set aside once the run has answered).

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "recording/meeting_places.h"
#include "retention/pass_time.h"
#include "retention/daily_sweep.h"
#include "retention/retention.h"
#include "retention_fixture.h"
#include "settings/kv.h"
#include "settings/retention_lock.h"
#include "settings/retention_set_aside.h"
#include "settings/retention_sweep.h"
#include "support/eventually.h"
#include "sync/clock.h"

namespace {
namespace removal_holds_test {

using namespace app_lib;
using namespace app_lib::retention::test;
namespace kept = brisel_core::settings::retention;
namespace places = brisel_core::recording::meeting_places;

constexpr int kMeetings = 240;

enum class Path { FreeUpAudio, DailySweep, SettingChange, AudioPeriodChange, AudioAfterWriteUp, SingleDelete, Erasure, DeleteEverything };

std::string name_of(Path path) {
  switch (path) {
    case Path::FreeUpAudio: return "FreeUpAudio";
    case Path::DailySweep: return "DailySweep";
    case Path::SettingChange: return "SettingChange";
    case Path::AudioPeriodChange: return "AudioPeriodChange";
    case Path::AudioAfterWriteUp: return "AudioAfterWriteUp";
    case Path::SingleDelete: return "SingleDelete";
    case Path::Erasure: return "Erasure";
    case Path::DeleteEverything: return "DeleteEverything";
  }
  return "?";
}

// What a meeting is made of, as a hold must keep it.
struct Snapshot {
  bool row = false;
  bool held = false;
  std::vector<std::string> folder;
  std::vector<std::string> held_audio;
  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  out << "{row " << s.row << ", held " << s.held << ", folder";
  for (const auto& name : s.folder) out << " " << name;
  out << ", held audio";
  for (const auto& name : s.held_audio) out << " " << name;
  return out << "}";
}

class RemovalHolds : public RetentionApp, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    RetentionApp::SetUp();
    open_database();
    (void)retention::vouched_time(pool(), *brisel_core::sync::system_clock(), retention::Reading::Pass);
    std::string sql = "BEGIN;";
    for (int k = 0; k < kMeetings; ++k) {
      const std::string id = "m-" + std::to_string(1000 + k);
      const fs::path folder = add(id, 10 + k / 1000.0, recordings(), {"audio.wav", "meeting.md"});
      // Every fifth meeting also has audio its folder had no room for when it stopped.
      if (k % 5 == 0) write_file(places::held_audio_dir(h.data_dir(), folder) / "part-1.wav", "held");
      sql += "UPDATE meetings SET title = 'Call with Ingrid Solberg " + std::to_string(k) + "' WHERE id = '" + id + "';";
      ids.push_back(id);
    }
    auto conn = *pool().acquire();
    ASSERT_TRUE(conn->execute_script(sql + "COMMIT;"));
  }

  // The meeting as it is; `aside` counts what a run under way set aside of it as its own.
  Snapshot snapshot(const std::string& id, bool aside = false) {
    Snapshot s;
    s.row = exists(id);
    if (s.row) s.held = *kept::is_held(pool(), id);
    const fs::path folder = recordings() / id;
    s.folder = entries(folder);
    s.held_audio = entries(places::held_audio_dir(h.data_dir(), folder));
    if (!aside) return s;
    // A set-aside name is ".brisel-set-aside-<run: 36 characters>-<what it was>".
    const std::size_t run = kept::kSetAsidePrefix.size() + 37;
    for (auto& name : s.folder) {
      if (kept::set_aside_name(name)) name = name.substr(run);
    }
    std::sort(s.folder.begin(), s.folder.end());
    for (const auto& name : entries(places::held_audio_root(h.data_dir()))) {
      if (kept::set_aside_name(name) && name.ends_with("-" + id)) s.held_audio = entries(places::held_audio_root(h.data_dir()) / name);
    }
    return s;
  }

  // Whatever any run set aside and has not settled.
  std::vector<std::string> set_aside_left() {
    std::vector<std::string> left;
    for (const auto& name : entries(places::held_audio_root(h.data_dir()))) {
      if (kept::set_aside_name(name)) left.push_back(name);
    }
    for (const auto& id : ids) {
      for (const auto& name : entries(recordings() / id)) {
        if (kept::set_aside_name(name)) left.push_back(id + "/" + name);
      }
    }
    return left;
  }

  // Asks a hold on `id` from a thread of its own, as the page does; on ok, notes the meeting as it
  // is from then on.
  void ask_hold(const std::string& id) {
    std::lock_guard lock(mutex);
    asked_of.insert(id);
    ++holds_asked;
    asked.push_back(std::async(std::launch::async, [this, id] {
      const json answer = call("api_set_hold", {{"meetingId", id}, {"held", true}});
      // Noted before the lock is taken, as the answer is given.
      auto as_now = answer.is_null() ? std::optional(snapshot(id, /*aside=*/true)) : std::nullopt;
      std::lock_guard noted(mutex);
      answers.emplace_back(id, answer);
      if (as_now) kept_as.try_emplace(id, std::move(*as_now));
    }));
  }

  // The run, with holds asked at these steps of it.
  void run_path(Path path) {
    const std::set<std::size_t> moments{0, 1, kMeetings / 4, kMeetings / 2, 3 * kMeetings / 4, kMeetings - 2, kMeetings - 1};
    std::size_t step = 0;
    std::set<std::string> reached;
    const kept::RemovalLock::WatchScope watch([&](const std::vector<std::string>& covered) {
      const std::size_t at = step++;
      reached.insert(covered.front());
      if (!moments.contains(at)) return;
      auto answered = [&](const std::string& id) {
        std::lock_guard lock(mutex);
        return std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return a.first == id; });
      };
      // One far ahead of the run, asked and answered before anything waits in this step.
      std::optional<std::string> ahead;
      for (auto it = ids.rbegin(); it != ids.rend() && !ahead; ++it) {
        std::lock_guard lock(mutex);
        if (!reached.contains(*it) && !asked_of.contains(*it)) ahead = *it;
      }
      if (ahead) {
        ask_hold(*ahead);
        EXPECT_TRUE(brisel_core::test_support::eventually([&] { return answered(*ahead); })) << "the hold ahead of step " << at;
      }
      // The meeting being removed now: its hold waits for this step, and the step goes on only once
      // a hold on the meeting does (or has been answered: a run that refuses holds).
      ask_hold(covered.front());
      EXPECT_TRUE(brisel_core::test_support::eventually([&] { return kept::REMOVAL.waiting_for(covered.front()) > 0 || answered(covered.front()); }))
          << "the hold on the meeting being removed at step " << at;
      // One the run has passed.
      ask_hold(*reached.begin());
    });
    for (const auto& id : ids) before.emplace(id, snapshot(id));
    switch (path) {
      case Path::FreeUpAudio:
        ASSERT_TRUE(call("api_free_up_audio").is_number());
        break;
      case Path::DailySweep: {
        ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "7d"));
        auto clock = std::make_shared<brisel_core::sync::ManualClock>(std::chrono::time_point_cast<std::chrono::system_clock::duration>(brisel_core::database::now_utc()));
        retention::start_daily_sweep(h.app(), {.clock = clock,
                                               .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                               .clear_staged_exports = [](shell::AppHandle&, std::chrono::seconds) {}});
        ASSERT_TRUE(clock->await_timers(1, std::chrono::seconds(120))) << "the daily pass";
        break;
      }
      case Path::SettingChange:
        ASSERT_TRUE(call("api_set_retention", {{"text", "7d"}}).is_object());
        break;
      case Path::AudioPeriodChange:
        ASSERT_TRUE(call("api_set_retention", {{"audio", "7d"}}).is_object());
        break;
      case Path::AudioAfterWriteUp: {
        ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "delete_audio_after_outcome", "true"));
        for (const auto& id : ids) kept::after_outcome_written(pool(), id, {recordings()}, h.data_dir());
        break;
      }
      case Path::SingleDelete:
        for (const auto& id : ids) (void)call("api_delete_meeting", {{"meetingId", id}});
        break;
      case Path::Erasure:
        ASSERT_TRUE(answer(h.call("api_erasure_apply", {{"query", "Ingrid Solberg"}, {"mode", "deleteSessions"}}, std::chrono::seconds(300))).is_object());
        break;
      case Path::DeleteEverything:
        ASSERT_TRUE(answer(h.call("api_delete_everything", {{"confirmation", "delete everything"}}, std::chrono::seconds(300))).is_object());
        break;
    }
    EXPECT_GE(step, std::size_t(kMeetings - 1)) << "the run took a step per meeting";
    std::vector<std::future<void>> pending;
    {
      std::lock_guard lock(mutex);
      pending.swap(asked);
    }
    for (auto& hold : pending) hold.get();
  }

  std::vector<std::string> ids;
  std::mutex mutex;
  std::vector<std::future<void>> asked;
  std::set<std::string> asked_of;
  std::size_t holds_asked = 0;
  std::vector<std::pair<std::string, json>> answers;
  std::map<std::string, Snapshot> kept_as;
  std::map<std::string, Snapshot> before;
};

// The runs over many meetings that keep the rows: a hold asked at any moment of one keeps its
// meeting as the run found it.
bool one_run_keeps_rows(Path path) { return path == Path::FreeUpAudio || path == Path::AudioPeriodChange; }

TEST_P(RemovalHolds, EveryHoldAnsweredOkKeepsItsMeetingAsItWas) {
  run_path(GetParam());
  // Every hold asked was answered: two at each of the seven moments, and one far ahead while a
  // meeting not yet asked about is left there.
  ASSERT_EQ(answers.size(), holds_asked);
  ASSERT_GE(holds_asked, 19u);
  std::size_t ok = 0;
  for (const auto& [id, answer] : answers) {
    SCOPED_TRACE(id);
    if (!answer.is_null()) {
      // Refused in words: the run under way decided what it keeps when it began, or the meeting
      // was gone by the time the hold could look.
      EXPECT_TRUE(answer == (json{"err", "Wait until the erasure or deletion in progress ends."}) || answer == (json{"err", "Meeting not found"}))
          << answer;
      continue;
    }
    ++ok;
    EXPECT_EQ(snapshot(id), kept_as.at(id)) << "changed after its hold answered ok";
    EXPECT_TRUE(kept_as.at(id).held);
    if (one_run_keeps_rows(GetParam())) {
      Snapshot found = before.at(id);
      found.held = true;
      EXPECT_EQ(snapshot(id), found) << "not as the run found it";
    }
  }
  EXPECT_EQ(set_aside_left(), std::vector<std::string>{}) << "set aside after the run answered";
  // The runs that keep the rows still removed the audio of every meeting not held.
  if (GetParam() == Path::FreeUpAudio || GetParam() == Path::AudioPeriodChange || GetParam() == Path::AudioAfterWriteUp) {
    for (const auto& id : ids) {
      if (asked_of.contains(id)) continue;
      EXPECT_EQ(snapshot(id).folder, std::vector<std::string>{"meeting.md"}) << id;
    }
  }
  // Where a run leaves holds to be asked, the holds far ahead of it answer ok, and hold.
  if (GetParam() != Path::Erasure && GetParam() != Path::DeleteEverything) {
    EXPECT_GE(ok, 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(EachRemoval, RemovalHolds,
                         ::testing::Values(Path::FreeUpAudio, Path::DailySweep, Path::SettingChange, Path::AudioPeriodChange, Path::AudioAfterWriteUp,
                                           Path::SingleDelete, Path::Erasure, Path::DeleteEverything),
                         [](const ::testing::TestParamInfo<Path>& info) { return name_of(info.param); });

}  // namespace removal_holds_test
}  // namespace
