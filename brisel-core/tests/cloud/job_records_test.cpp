// The job records on the wire: the upload's metadata as written, and the strict reading of the
// service's handle, status and result answers.
#include <gtest/gtest.h>

#include "cloud/job_types.h"

namespace {
namespace job_records_test {

using namespace brisel_core::cloud;

// Markers are written in the order given, 1500 before 0. An empty vocabulary is still written as
// [], whereas a missing summary language leaves out its member entirely.
TEST(JobRecords, RequestIsCompactWithTheSummaryLanguageLeftOutWhenNone) {
  JobRequest request;
  request.language = "auto";
  request.vocabulary = {"Brisel", "Ana"};
  request.markers_ms = {1500, 0};
  EXPECT_EQ(request.to_json_text(), R"({"language":"auto","vocabulary":["Brisel","Ana"],"markersMs":[1500,0],"source":"mac"})");
  request.source = "watch";
  request.summary_language = "da";
  request.vocabulary.clear();
  EXPECT_EQ(request.to_json_text(), R"({"language":"auto","vocabulary":[],"markersMs":[1500,0],"source":"watch","summaryLanguage":"da"})");
}

TEST(JobRecords, ResultReadsItsOptionalMembersAsTheServiceMayLeaveThem) {
  struct Case {
    const char* body;
    std::size_t speakers;
    const char* outcome;
  };
  // Speakers may be null or missing, and both read as an empty list. The outcome is kept as JSON
  // text: null becomes the word "null", and an object is written again with its keys in order,
  // "extra" before "summary". The unknown member "plan" is ignored.
  const Case cases[] = {
      {R"({"transcript":[],"outcome":null,"speakers":null})", 0, "null"},
      {R"({"transcript":[],"outcome":null})", 0, "null"},
      {R"({"transcript":[],"outcome":{"summary":"s","extra":[1]},"speakers":[{"id":"A"}],"plan":"x"})", 1, R"({"extra":[1],"summary":"s"})"},
  };
  for (const auto& c : cases) {
    auto result = JobResult::read(c.body);
    ASSERT_TRUE(result) << c.body << ": " << result.error();
    EXPECT_EQ(result->speakers.size(), c.speakers) << c.body;
    EXPECT_EQ(result->outcome, c.outcome) << c.body;
  }

  auto full = JobResult::read(R"({"transcript":[{"start":1,"end":2.5,"text":" hi "},{"start":3,"end":4,"text":"yo","speaker":null},
      {"start":5,"end":6,"text":"x","speaker":"S1"}],"outcome":null,
      "speakers":[{"id":"S1"},{"id":"S2","seconds":12.5,"embedding":[0.5,-1],"embeddingModel":"m"},{"id":"S3","embedding":null}]})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->transcript.size(), 3u);
  EXPECT_EQ(full->transcript[0].text, " hi ");
  EXPECT_EQ(full->transcript[0].end, 2.5);
  // A speaker that is missing and one that is null both read as none, and the segment's text keeps
  // its blanks.
  EXPECT_FALSE(full->transcript[0].speaker);
  EXPECT_FALSE(full->transcript[1].speaker);
  EXPECT_EQ(full->transcript[2].speaker, "S1");
  // With only an id given, the other members take empty values and the speaker is still accepted.
  const CloudSpeaker& only_id = full->speakers[0];
  EXPECT_EQ(only_id.seconds, 0);
  EXPECT_TRUE(only_id.embedding.empty());
  EXPECT_EQ(only_id.embedding_model, "");
  // 0.5 and -1 are exact as floats, so they can be compared for equality.
  EXPECT_EQ(full->speakers[1].embedding, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(full->speakers[1].embedding_model, "m");
  EXPECT_TRUE(full->speakers[2].embedding.empty());
}

TEST(JobRecords, UnreadableAnswers) {
  // A null second element means that only the failure is checked, not its wording. Unlike
  // speakers, the transcript may not be null, and the outcome must be present even when it is
  // null. A repeated member is refused, inside a segment as well, and so is anything after the
  // closing brace.
  const std::pair<const char*, const char*> results[] = {
      {R"({"transcript":null,"outcome":null})", "invalid type: null, expected a sequence for `transcript`"},
      {R"({"outcome":null})", "missing field `transcript`"},
      {R"({"transcript":[]})", "missing field `outcome`"},
      {R"({"transcript":[],"outcome":null,"transcript":[]})", "duplicate field `transcript`"},
      {R"({"transcript":[{"start":1,"end":2}],"outcome":null})", "missing field `text`"},
      {R"({"transcript":[{"start":"1","end":2,"text":"a"}],"outcome":null})", nullptr},
      {R"({"transcript":[{"start":1,"end":2,"text":"a","text":"b"}],"outcome":null})", "duplicate field `text`"},
      {R"({"transcript":[],"outcome":null,"speakers":[{"seconds":1}]})", "missing field `id`"},
      {R"({"transcript":[],"outcome":null} [])", nullptr},
  };
  for (const auto& [body, why] : results) {
    auto read = JobResult::read(body);
    // Stops here on an unexpected success, since there would be no error text to read below.
    ASSERT_FALSE(read) << body;
    if (why) {
      EXPECT_EQ(read.error(), why) << body;
    }
  }

  // Refused in turn: an unknown state, a missing time, a null time, a state in capitals, and a
  // repeated member even though both values agree.
  for (const char* body : {R"({"status":"paused","transcribedUntil":1})", R"({"status":"done"})", R"({"status":"done","transcribedUntil":null})",
                           R"({"status":"DONE","transcribedUntil":1})", R"({"status":"done","status":"done","transcribedUntil":1})"}) {
    EXPECT_FALSE(JobStatus::read(body)) << body;
  }
  EXPECT_EQ(JobStatus::read(R"({"status":"done"})").error(), "missing field `transcribedUntil`");
  const std::pair<const char*, JobState> states[] = {{"queued", JobState::Queued},   {"transcribing", JobState::Transcribing},
                                                     {"writing", JobState::Writing}, {"done", JobState::Done},
                                                     {"failed", JobState::Failed},   {"cancelled", JobState::Cancelled}};
  for (const auto& [name, state] : states) {
    // The extra member "eta" is passed over, so the service may add members without breaking the
    // reading of a status.
    auto status = JobStatus::read(std::string(R"({"status":")") + name + R"(","transcribedUntil":42.5,"eta":3})");
    ASSERT_TRUE(status) << name;
    EXPECT_EQ(status->status, state);
    EXPECT_EQ(status->transcribed_until, 42.5);
  }
  // This is the capitalised name, not the word used on the wire, so it cannot be put into an
  // answer and read back.
  EXPECT_EQ(job_state_name(JobState::Transcribing), "Transcribing");

  // The id is taken as it stands, slash included.
  EXPECT_EQ(JobHandle::read(R"({"jobId":"j/1"})")->job_id, "j/1");
  // A missing id, a number in its place, a repeated id and text that is not JSON each give no
  // handle.
  for (const char* body : {"{}", R"({"jobId":7})", R"({"jobId":"a","jobId":"b"})", "not json"}) EXPECT_FALSE(JobHandle::read(body)) << body;
}

}  // namespace job_records_test
}  // namespace
