// The known voices with their shares of speaking time, and what a corrected line teaches the
// vocabulary.

#include "sessions/actions.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"

namespace {
namespace actions_test {

using namespace brisel_core::sessions::actions;
using brisel_core::database::Null;
using brisel_core::database::Value;
using brisel_core::database::row_test::ok;
using brisel_core::dictionary::correction::Correction;

class Actions : public brisel_core::database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting("meeting-1");
    add_meeting("meeting-2");
  }
  void speaker(std::string_view id, std::string_view name) {
    run("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')",
        {id, name});
  }
  void line(std::string_view id, std::string_view meeting, Value speaker, Value start, Value end, Value duration = Null{},
            std::string_view text = "words") {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker_id) "
        "VALUES (?, ?, ?, '00:00', ?, ?, ?, ?)",
        {id, meeting, text, start, end, duration, speaker});
  }
};

TEST_F(Actions, VoicesAndTheirShares) {
  line("me", "meeting-1", "speaker-me", 0.0, 500.0);  // the user is never a listed voice
  EXPECT_TRUE(ok(all_voices(pool())).empty());

  speaker("speaker-ann", "Anna");
  speaker("speaker-s1", "Speaker 1");
  speaker("speaker-quiet", "Speaker AB");
  speaker("speaker-idle", "Bo");  // no lines, not listed
  line("a1", "meeting-1", "speaker-ann", 0.0, 60.0);
  line("a2", "meeting-2", "speaker-ann", Null{}, 5.0, 30.0);  // no start: its duration counts
  line("s1", "meeting-1", "speaker-s1", 10.0, 40.0);
  line("q1", "meeting-2", "speaker-quiet", Null{}, Null{});  // neither: 0 s

  auto voices = ok(all_voices(pool()));
  std::vector<std::string> json;
  for (const auto& v : voices) json.push_back(v.to_json());
  EXPECT_EQ(json, (std::vector<std::string>{
                      R"({"id":"speaker-ann","name":"Anna","named":true,"lines":2,"share":0.75,"sessions":2})",
                      R"({"id":"speaker-s1","name":"Speaker 1","named":false,"lines":1,"share":0.25,"sessions":1})",
                      R"({"id":"speaker-quiet","name":"Speaker AB","named":false,"lines":1,"share":0.0,"sessions":1})",
                  }));

  // One meeting's lines only; corrections of a line's speaker are not followed.
  exec("INSERT INTO transcript_edits (meeting_id, line_id, speaker_id, created_at) VALUES ('meeting-2', 'a2', 'speaker-s1', "
       "'2025-01-01T00:00:00+00:00')");
  voices = ok(session_voices(pool(), "meeting-2"));
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0].id, "speaker-ann");
  EXPECT_EQ(voices[0].share, 1.0);
  EXPECT_EQ(voices[0].sessions, 1);

  // Speaking time counts from zero: a line ending before its start adds nothing, and when nothing
  // is left every share is 0.
  exec("UPDATE transcripts SET audio_start_time = 100.0, audio_end_time = 10.0, duration = NULL WHERE meeting_id = 'meeting-2'");
  for (const auto& v : ok(session_voices(pool(), "meeting-2"))) EXPECT_EQ(v.share, 0.0) << v.id;

  pool().close();
  EXPECT_FALSE(all_voices(pool()));
}

TEST_F(Actions, PlaceholderNamesAreNotNamed) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"Speaker 1", false}, {"Speaker AB", false}, {"  Speaker 12  ", false}, {"Speaker a", true},
      {"Speaker ", true},   {"Anna", true},        {"Speaker A-1", true},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string id = "speaker-" + std::to_string(i);
    speaker(id, names[i].first);
    line("l" + std::to_string(i), "meeting-1", id, 0.0, 1.0);
  }
  for (const auto& v : ok(all_voices(pool()))) {
    const auto& [name, named] = names[std::stoul(v.id.substr(8))];
    EXPECT_EQ(v.named, named) << "'" << name << "'";
  }
}

TEST_F(Actions, ALineEditTeachesFromTheRecognisedText) {
  line("t1", "meeting-1", Null{}, 0.0, 1.0, Null{}, "call jon smith tomorrow");
  exec("INSERT INTO transcript_edits (meeting_id, line_id, text, created_at) VALUES ('meeting-1', 't1', 'call John smith tomorrow', "
       "'2025-01-01T00:00:00+00:00')");

  struct Call {
    std::string before, after;
    bool require_filter;
  };
  std::vector<Call> asked;
  std::vector<std::string> contributed;
  CorrectionLearning learning;
  learning.corrections = [&](std::string_view before, std::string_view after, bool require_filter) {
    asked.push_back({std::string(before), std::string(after), require_filter});
    return std::vector<Correction>{{"jon", "John"}, {"smith", "Smith"}};
  };
  learning.contribute = [&](brisel_core::database::Pool&, std::string_view misheard, std::string_view term, std::string_view source) {
    contributed.push_back(std::string(misheard) + ">" + std::string(term) + "@" + std::string(source));
  };

  // The comparison starts from the recognised words, not from the earlier correction.
  learn_from_line_edit(pool(), "meeting-1", "t1", "call John Smith tomorrow", true, learning);
  learn_from_line_edit(pool(), "meeting-1", "t1", "call John Smith tomorrow", false, learning);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].before, "call jon smith tomorrow");
  EXPECT_EQ(asked[0].after, "call John Smith tomorrow");
  EXPECT_FALSE(asked[0].require_filter);  // asked for explicitly: every correction
  EXPECT_TRUE(asked[1].require_filter);   // learned by preference: only the likely names
  EXPECT_EQ(contributed, (std::vector<std::string>{"jon>John@correction", "smith>Smith@correction", "jon>John@correction",
                                                   "smith>Smith@correction"}));

  // A line of another meeting, an unknown line, or a closed database learn nothing, quietly.
  asked.clear();
  learn_from_line_edit(pool(), "meeting-2", "t1", "x", true, learning);
  learn_from_line_edit(pool(), "meeting-1", "t9", "x", true, learning);
  pool().close();
  learn_from_line_edit(pool(), "meeting-1", "t1", "x", true, learning);
  EXPECT_TRUE(asked.empty());
}

}  // namespace actions_test
}  // namespace
