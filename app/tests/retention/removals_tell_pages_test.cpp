// Every path that removes a meeting tells the pages the same way: they are asked to forget it
// ("page-copies-request", action "forget"), on which the sidebar reads its list again and the page
// drops the copies and values the back end names. The page is played by the test, on the commands
// the real one calls.

#include <future>

#include "database/pool.h"

#include "privacy/page_copies.h"
#include "retention/daily_sweep.h"
#include "retention/pass_time.h"
#include "retention/retention.h"
#include "retention_fixture.h"
#include "settings/kv.h"
#include "support/eventually.h"
#include "sync/clock.h"

namespace {
namespace removals_tell_pages_test {

using namespace app_lib;
using namespace app_lib::retention::test;
using app_lib::test_support::eventually;

struct RemovalCase {
  std::string name;
  std::function<void(class RemovalsTellPages&)> remove;
  friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
};

class RemovalsTellPages : public RetentionApp, public ::testing::WithParamInterface<RemovalCase> {
 public:
  using RetentionApp::call;
  using RetentionApp::pool;

  void SetUp() override {
    RetentionApp::SetUp();
    open_database();
    (void)retention::vouched_time(pool(), *brisel_core::sync::system_clock(), retention::Reading::Pass);
    old_folder = add("m-old", 10, recordings(), {"audio.mp4"});
    new_folder = add("m-new", 1, recordings(), {"audio.mp4"});
    ASSERT_EQ(call("page_copies_ready"), nullptr);
  }

  // The start's daily pass, on the real calendar time.
  void daily_pass() {
    auto clock = std::make_shared<brisel_core::sync::ManualClock>(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(brisel_core::database::now_utc()));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "7d"));
    retention::start_daily_sweep(h.app(), {.clock = clock,
                                           .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                           .clear_staged_exports = [](shell::AppHandle&, std::chrono::seconds) {}});
    ASSERT_TRUE(clock->await_timers(1)) << "the daily pass";
  }

  // The forget questions asked so far.
  std::vector<std::string> forgets() {
    std::vector<std::string> asked;
    for (const auto& e : h.events()) {
      if (e.name == "page-copies-request" && e.payload["action"] == "forget") asked.push_back(e.payload["request"].get<std::string>());
    }
    return asked;
  }

  // The page reports a copy and a stored value of each meeting, as pageCopies.ts does, and drops
  // what the back end names; answers what was named.
  nlohmann::json answer(const std::string& request) {
    const json copies = json::array({json{{"id", "copy-old"}, {"folder", old_folder.string()}, {"text", "Old lines"}, {"saved", true}},
                                     json{{"id", "copy-new"}, {"folder", new_folder.string()}, {"text", "New lines"}, {"saved", true}}});
    const json values = json::array({json{{"key", "brisel.speaker-guess-declined.m-old"}, {"value", "1"}},
                                     json{{"key", "brisel.speaker-guess-declined.m-new"}, {"value", "1"}}});
    const json verdict = call("page_copies_report", {{"request", request}, {"copies", copies}, {"values", values}});
    EXPECT_EQ(call("page_copies_done", {{"request", request}}), nullptr);
    return verdict;
  }

  fs::path old_folder, new_folder;
};

// A read of the library held open, as a search's scan holds one: the removal's emptying of the
// log into the file waits until it ends.
class OpenRead {
 public:
  explicit OpenRead(brisel_core::database::Pool& pool) : conn_(*pool.acquire()) {
    EXPECT_TRUE(conn_->execute("BEGIN"));
    EXPECT_TRUE(conn_->fetch_one<std::int64_t>("SELECT count(*) AS n FROM transcripts", {}, [](const brisel_core::database::Row& r) { return r.integer("n"); }));
  }
  ~OpenRead() { EXPECT_TRUE(conn_->execute("COMMIT")); }

 private:
  brisel_core::database::PooledConnection conn_;
};

// The removal runs while the page answers: a removal waits for the pages' answer before it ends.
// The pages are asked the moment the rows are gone, while a search's read still holds the log:
// the log is emptied once the read ends, after the question, as it could not be before it.
TEST_P(RemovalsTellPages, TheRemovedMeetingIsForgottenAndNothingElse) {
  auto search = std::make_optional<OpenRead>(pool());
  auto removed = std::async(std::launch::async, [this] { GetParam().remove(*this); });
  ASSERT_TRUE(eventually([&] { return !forgets().empty(); })) << "the pages were not asked to forget";
  search.reset();
  const json verdict = answer(forgets().front());
  EXPECT_EQ(verdict["copies"], json::array({"copy-old"}));
  EXPECT_EQ(verdict["keys"], json::array({"brisel.speaker-guess-declined.m-old"}));
  removed.get();
  EXPECT_FALSE(exists("m-old"));
  EXPECT_TRUE(exists("m-new"));
  EXPECT_EQ(forgets().size(), 1u) << "asked once";
  EXPECT_FALSE(fs::exists(h.data_dir() / privacy::page_copies::kAskedFile)) << "answered, nothing is left to ask at the next start";
  EXPECT_EQ(fs::file_size(h.data_dir() / "meeting_minutes.sqlite-wal"), 0u) << "the log of the removed meeting was emptied once the read ended";
}

INSTANTIATE_TEST_SUITE_P(EachRemoval, RemovalsTellPages,
                         ::testing::Values(RemovalCase{"SingleDelete",
                                                       [](RemovalsTellPages& t) {
                                                         EXPECT_EQ(t.call("api_delete_meeting", {{"meetingId", "m-old"}})["status"], "success");
                                                       }},
                                           RemovalCase{"RetentionAtASettingsChange",
                                                       [](RemovalsTellPages& t) { EXPECT_TRUE(t.call("api_set_retention", {{"text", "7d"}}).is_object()); }},
                                           RemovalCase{"DailyPass", [](RemovalsTellPages& t) { t.daily_pass(); }}),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

// A pass that deletes no meeting whole (none due, or only audio due) asks the pages nothing and
// keeps nothing to ask at the next start.
TEST_F(RemovalsTellPages, APassThatDeletesNoMeetingAsksNothing) {
  EXPECT_TRUE(call("api_set_retention", {{"text", "30d"}, {"audio", "7d"}}).is_object());
  EXPECT_TRUE(exists("m-old"));
  EXPECT_EQ(entries(old_folder), std::vector<std::string>{}) << "the audio went";
  // A held meeting is never due.
  EXPECT_TRUE(call("api_set_hold", {{"meetingId", "m-old"}, {"held", true}}) == nullptr);
  EXPECT_TRUE(call("api_set_retention", {{"text", "7d"}}).is_object());
  EXPECT_TRUE(exists("m-old"));
  EXPECT_TRUE(forgets().empty());
  EXPECT_FALSE(fs::exists(h.data_dir() / privacy::page_copies::kAskedFile));
}

}  // namespace removals_tell_pages_test
}  // namespace
