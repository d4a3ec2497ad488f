// The search's counting pass reads each meeting's lines once and every delivery once for all
// meetings; each meeting's figures must stay what scrub_sources counts for it alone, and the
// deliveries it counts what a change of that meeting rewrites. Meeting ids here hold a quote, LIKE
// wildcards, or begin another meeting's id; lines lack an id or have an empty one.
#include <gtest/gtest.h>

#include <algorithm>

#include "database/row_fixture.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/erasure_scrub.h"

namespace {
namespace erasure_count_test {

using namespace brisel_core;
using namespace brisel_core::settings::privacy::erasure;
using database::row_test::ok;

constexpr std::string_view kFixture = R"sql(
INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('spk-anna', 'Anna', 't', 't'), ('spk-bob', 'Bob', 't', 't');
INSERT INTO meetings (id, title, created_at, updated_at) VALUES
  ('m1', 'Call', '2026-05-01T10:00:00+00:00', 't'), ('m1"x', 'Call', '2026-05-02T10:00:00+00:00', 't'),
  ('m%_1', 'Call', '2026-05-03T10:00:00+00:00', 't'), ('m', 'Call', '2026-05-04T10:00:00+00:00', 't'),
  ('m11', 'Call', '2026-05-05T10:00:00+00:00', 't'), ('quiet', 'Call', '2026-05-06T10:00:00+00:00', 't');
INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES
  ('a1', 'm1', 'Anna says hi', '00:01', 1.0, 'spk-anna'),
  ('a2', 'm1', 'Hello Anna', '00:02', 2.0, 'spk-bob'),
  ('a3', 'm1', 'Anna moved away', '00:03', 3.0, 'spk-anna'),
  (NULL, 'm11', 'Anna without an id', '00:01', 1.0, 'spk-anna'),
  ('', 'm11', 'Anna with an empty id', '00:02', 2.0, 'spk-bob'),
  ('b3', 'm11', 'Anna plain', '00:03', 3.0, NULL);
INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES
  ('m1', 'a2', 'Anna, edited', 'spk-anna', 't'), ('m1', 'a3', 'Anna, corrected', 'spk-bob', 't');
INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('w', 'https://hook.example', 's', '[]', 't', 't');
INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at, meeting_id, response_body_snippet, last_error) VALUES
  ('d1', 'w', 'e', '{"meeting_id":"m"}', 't', 't', 'm1', 'Anna', NULL),
  ('d2', 'w', 'e', '{"meeting_id":"m1"x","t":"Anna"}', 't', 't', NULL, 'Anna', NULL),
  ('d3', 'w', 'e', '{}', 't', 't', 'm%_1', NULL, 'Anna'),
  ('d4', 'w', 'e', '{"meeting_id":"nobody","t":"Anna"}', 't', 't', NULL, NULL, NULL),
  ('d5', 'w', 'e', '{"meeting_id": "m11","t":"Anna"}', 't', 't', NULL, NULL, NULL),
  ('d6', 'w', 'e', '{"meeting_id":"m11","t":"Anna"}', 't', 't', 'm11', NULL, NULL);
)sql";

class Counting : public database::row_test::RowFixture {
 protected:
  const Needle anna = *Needle::create("Anna");
  void SetUp() override {
    RowFixture::SetUp();
    exec(kFixture);
  }
};

TEST_F(Counting, EachMeetingCountsWhatItsOwnScrubCountsAndItsDeliveriesWhatItsChangeRewrites) {
  struct Case {
    std::string_view meeting;
    std::uint64_t lines;
    std::uint64_t mentions;
  };
  // m1: a1 and a2 (moved to her) are hers; a3 (moved away) and its edit, d1 by its column and d2,
  // whose payload holds m1's compact member before the rest of m1"x's id. m11: the line without an
  // id is hers but never left out by id, and its empty id leaves out the line whose id is empty.
  const Case cases[] = {{"m1", 2, 5}, {"m1\"x", 0, 2}, {"m%_1", 0, 1}, {"m", 0, 1}, {"m11", 1, 3}, {"quiet", 0, 0}};

  auto c = ok(pool().acquire());
  const IdSet speakers = {"spk-anna"};
  const auto meetings = ok(load_meetings(*c));
  const auto deliveries = ok(count_deliveries(*c, meetings, anna));
  for (const auto& meeting : meetings) {
    SCOPED_TRACE(meeting.id);
    const auto expected = std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.meeting == meeting.id; });
    ASSERT_NE(expected, std::end(cases));
    const auto scan = ok(scan_meeting(*c, anna, meeting, speakers, deliveries));
    EXPECT_EQ(scan.line_count, expected->lines);
    EXPECT_EQ(scan.mention_count, expected->mentions);
    EXPECT_EQ(scan.found, expected->mentions > 0 || expected->lines > 0);

    // The meeting alone: its lines as load_lines gives them, then every source with hers left out.
    IdSet hers;
    for (const auto& line : ok(load_lines(*c, meeting.id))) {
      if (line.effective_speaker() && speakers.contains(*line.effective_speaker())) hers.insert(line.id);
    }
    EXPECT_EQ(hers.size(), scan.line_count);
    EXPECT_EQ(ok(scrub_sources(*c, meeting.id, hers, anna, ScrubMode::Counting)), scan.mention_count);

    // What changing the meeting rewrites in the deliveries, rolled back for the next meeting.
    std::uint64_t rewritten = 0;
    (void)c->transaction([&](database::Connection& tx) -> database::DbResult<void> {
      rewritten = ok(scrub_deliveries(tx, meeting.id, anna, ScrubMode::Changing));
      return std::unexpected(database::DbError::protocol("rolled back"));
    });
    const auto counted = deliveries.find(meeting.id);
    EXPECT_EQ(counted == deliveries.end() ? 0 : counted->second, rewritten);
  }
}

TEST_F(Counting, ADeliveryNoMeetingFindsNeitherCountsNorFailsTheSearch) {
  // Stored as bytes, it is read only where a meeting finds it, as the per-meeting query read it.
  exec(R"sql(INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at, meeting_id) VALUES
               ('b1', 'w', 'e', CAST('{"t":"Anna"}' AS BLOB), 't', 't', NULL))sql");
  auto c = ok(pool().acquire());
  const auto meetings = ok(load_meetings(*c));
  EXPECT_TRUE(count_deliveries(*c, meetings, anna).has_value());
  // One that a meeting finds fails as scrub_deliveries fails on it.
  exec(R"sql(UPDATE webhook_deliveries SET payload = CAST('{"meeting_id":"quiet"}' AS BLOB) WHERE id = 'b1')sql");
  EXPECT_FALSE(scrub_deliveries(*c, "quiet", anna, ScrubMode::Counting));
  EXPECT_FALSE(count_deliveries(*c, meetings, anna));
}

}  // namespace erasure_count_test
}  // namespace
