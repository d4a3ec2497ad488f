// The active dictation language and the dictation history commands.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/manager.h"
#include "dictation/history_commands.h"
#include "dictation/dictation.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/fresh_process.h"
#include "sync/process_state.h"

namespace {

using app_lib::test_support::CommandHarness;
using nlohmann::json;

// Payloads come out in the order the harness holds the events, so comparing the whole vector
// checks count, order and content at once.
std::vector<json> events_named(const CommandHarness& h, std::string_view name) {
  std::vector<json> out;
  for (const auto& e : h.events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

// Before the seed: the language is the process's, and start-up seeds it once, so the case runs in
// a process of its own.
TEST(DictationLanguage, EmptyBeforeTheSeedThenTheTranscriptDefault) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<app_lib::shell::Stores>(h.app().app_data_dir())));
  EXPECT_EQ(h.call("get_dictation_language"), json(""));

  // No transcript language preference stored: the start-up seeds "auto".
  app_lib::dictation::init(h.app());
  EXPECT_EQ(h.call("get_dictation_language"), json("auto"));
  EXPECT_EQ(app_lib::dictation::commands::get_dictation_language_internal(), "auto");
}

TEST(DictationLanguage, EverySetIsAnnouncedEvenWithoutAChange) {
  // Declared before the harness, so it is destroyed after it.
  const brisel_core::process_state::Scope put_back;  // the dictation language is the process's
  CommandHarness h;
  ASSERT_EQ(h.call("set_dictation_language", {{"language", "da"}}), json(nullptr));
  ASSERT_EQ(h.call("set_dictation_language", {{"language", "da"}}), json(nullptr));
  EXPECT_EQ(h.call("get_dictation_language"), json("da"));
  // Two sets of the same value must give two payloads; announcing only real changes would leave
  // one "da" here.
  EXPECT_EQ(events_named(h, "dictation-language-changed"), (std::vector<json>{"da", "da"}));
}

TEST(DictationHistory, ListsNewestFirstAndDeletesOnce) {
  CommandHarness h;
  // Without a database the call fails; with an empty one, below, it succeeds with an empty array.
  EXPECT_FALSE(h.call("list_dictations")) << "no database yet";
  auto db = h.open_database();
  ASSERT_TRUE(db);
  EXPECT_EQ(h.call("list_dictations"), json::array());
  {
    auto conn = db->pool()->acquire();
    ASSERT_TRUE(conn);
    // The expected order is b, a, c, which neither insertion order nor ids in either direction
    // would give. b is half a second later than a, and c falls on the day before.
    ASSERT_TRUE((*conn)->execute(R"sql(INSERT INTO dictations (id, text, created_at, duration_ms) VALUES
        ('dictation-a', 'older', '2026-12-17T10:00:00+00:00', 1200),
        ('dictation-b', 'newest', '2026-12-17T10:00:00.5+00:00', NULL),
        ('dictation-c', 'oldest', '2026-12-16T23:59:59.999+00:00', 0))sql"));
  }
  const json listed = *h.call("list_dictations");
  // Must stop the test on a mismatch: indexing a const json array past its end is undefined.
  ASSERT_EQ(listed.size(), 3u);
  // Compares the whole object: the fraction .5 stays as stored, and a NULL duration is a null
  // field, not a missing one or 0.
  EXPECT_EQ(listed[0], json({{"id", "dictation-b"}, {"text", "newest"}, {"created_at", "2026-12-17T10:00:00.5+00:00"}, {"duration_ms", nullptr}}));
  EXPECT_EQ(listed[1]["id"], "dictation-a");
  EXPECT_EQ(listed[1]["duration_ms"], 1200);
  EXPECT_EQ(listed[2]["id"], "dictation-c");

  EXPECT_EQ(h.call("delete_dictation", {{"id", "dictation-a"}}), json(true));
  // A repeated or unknown id answers false, not an error.
  EXPECT_EQ(h.call("delete_dictation", {{"id", "dictation-a"}}), json(false));
  EXPECT_EQ(h.call("delete_dictation", {{"id", "nobody"}}), json(false));
  EXPECT_EQ(h.call("list_dictations")->size(), 2u);
}

}  // namespace
