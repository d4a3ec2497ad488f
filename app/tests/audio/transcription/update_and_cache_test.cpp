// The "transcript-update" record on the wire and the live confidence cache that saving applies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "audio/transcription/confidence.h"
#include "audio/transcription/worker.h"

namespace app_lib::audio::transcription {
namespace {

// Covers the update record as JSON and the cache of live confidences. A record is written either
// as a JSON value or as text in a fixed key order, and reading either form back must give an equal
// record, while malformed input is refused with an error. The cache files each confidence under
// its start time in whole milliseconds; record fills it as lines arrive, and apply later
// overwrites the values of those saved lines whose start gives the same key.
TEST(TranscriptUpdate, WritesEveryKeyAndReadsBackStrictly) {
  worker::TranscriptUpdate u{.text = " hi", .timestamp = "09:05:03", .sequence_id = 7, .chunk_start_time = 1.5, .confidence = 0.8f,
                             .audio_start_time = 1.5, .audio_end_time = 2.75, .duration = 1.25};
  const nlohmann::json j = u;
  EXPECT_EQ(j.size(), 13u);
  EXPECT_EQ(j["confidence"].dump(), "0.8") << "a 32-bit confidence in its shortest form";
  EXPECT_TRUE(j["uncertain_word"].is_null());
  EXPECT_EQ(j["source"], "Audio");
  auto back = worker::parse_transcript_update(j.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, u);

  nlohmann::json without = j;
  for (const char* key : {"confidence", "uncertain_word", "uncertain_start", "uncertain_end"}) without.erase(key);
  auto lean = worker::transcript_update_from_json(without);
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->confidence);
  for (const char* key : {"duration", "sequence_id", "text"}) {
    nlohmann::json lacking = j;
    lacking.erase(key);
    EXPECT_FALSE(worker::transcript_update_from_json(lacking)) << key;
  }
  EXPECT_FALSE(worker::parse_transcript_update(j.dump() + " {}"));
  EXPECT_FALSE(worker::parse_transcript_update("[1]"));
  EXPECT_TRUE(worker::parse_transcript_update(j.dump() + " \r\n\t"));
  nlohmann::json negative = j;
  negative["sequence_id"] = -1;
  EXPECT_FALSE(worker::transcript_update_from_json(negative));
}

TEST(TranscriptUpdate, ThePayloadTextKeepsTheRecordsKeyOrder) {
  // Here the confidence is absent and the uncertain word present. Its start offset of 0 is a real
  // value, which the round trip must keep apart from null.
  const worker::TranscriptUpdate u{.text = "b", .timestamp = "00:00:01", .sequence_id = 2, .uncertain_word = "b", .uncertain_start = 0u,
                                   .uncertain_end = 1u, .duration = 0.5};
  const std::string text = worker::transcript_update_text(u);
  // ordered_json keeps the order of the text; plain nlohmann::json sorts its keys and would hide a
  // wrong order.
  const nlohmann::ordered_json read = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : read.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "timestamp", "source", "sequence_id", "chunk_start_time", "is_partial", "confidence",
                                            "uncertain_word", "uncertain_start", "uncertain_end", "audio_start_time", "audio_end_time",
                                            "duration"}));
  auto back = worker::parse_transcript_update(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, u);
}

TEST(TranscriptUpdate, TimeOfDayInUtc) {
  using namespace std::chrono;
  // The three whole days drop out, leaving 9 h, 5 min and 3 s.
  EXPECT_EQ(worker::utc_time_of_day(system_clock::time_point(seconds(86400 * 3 + 9 * 3600 + 5 * 60 + 3))), "09:05:03");
  // A time before the epoch gives midnight and does not wrap to 23:59:55.
  EXPECT_EQ(worker::utc_time_of_day(system_clock::time_point(seconds(-5))), "00:00:00");
}

TEST(LiveConfidence, KeysAreWholeMillisecondsRoundedAwayFromZero) {
  // 12.3456 s is 12345.6 ms, hence 12346; the next value, 12344.9 ms, gives 12345. Half a
  // millisecond goes to 1 or -1, where rounding to even would give 0.
  EXPECT_EQ(confidence::start_key(12.3456), 12346);
  EXPECT_EQ(confidence::start_key(12.3449), 12345);
  EXPECT_EQ(confidence::start_key(0.0005), 1);
  EXPECT_EQ(confidence::start_key(-0.0005), -1);
  EXPECT_EQ(confidence::start_key(NAN), 0);
  // Too large a start saturates, since converting an out-of-range double to an integer is
  // undefined in C++.
  EXPECT_EQ(confidence::start_key(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(LiveConfidence, SavingTakesTheLiveValuesOfExactlyMatchingLines) {
  confidence::LiveCache cache;
  // Offsets 4 to 10 are "budget" in "the budget holds": four characters come before it, and the
  // end is exclusive.
  cache.record({0.4f, "budget", 4, 10}, 12.3456);
  // Above the valid range; it is applied as 1.0.
  cache.record({1.2f}, 20.0);
  cache.record({0.9f}, 30.0);
  cache.record({0.3f}, 30.0);  // the later line of the same start wins
  // NaN is no usable confidence, so applying it clears the page's value for that line.
  cache.record({NAN}, 40.0);

  // Each line starts with the page's own 0.77 and "page", values found nowhere in the cache, so
  // the checks can tell kept from replaced.
  auto line = [](std::optional<double> start, std::string text) {
    api::api::TranscriptSegment s;
    s.text = std::move(text);
    s.audio_start_time = start;
    s.confidence = 0.77f;
    s.uncertain_word = "page";
    s.uncertain_start = 0;
    s.uncertain_end = 4;
    return s;
  };
  // The second space in the second line moves "budget" to 5 to 11, so the cached offsets no longer
  // match it. The third line's start gives key 12345, one short of the cached 12346.
  std::vector<api::api::TranscriptSegment> lines = {line(12.3456, "the budget holds"), line(12.3456, "the  budget holds"), line(12.3449, "x"),
                                                    line(20.0, "a"),                   line(30.0, "b"),                   line(40.0, "c"),
                                                    line(std::nullopt, "d")};
  cache.apply(lines);
  EXPECT_EQ(lines[0].confidence, 0.4f);
  EXPECT_EQ(lines[0].uncertain_word, "budget");
  EXPECT_EQ(lines[0].uncertain_end, 10u);
  // Edited on the page: the word no longer sits at its offsets.
  EXPECT_EQ(lines[1].confidence, 0.4f);
  EXPECT_FALSE(lines[1].uncertain_word);
  EXPECT_FALSE(lines[1].uncertain_start);
  // No exact key: the page's values stay.
  EXPECT_EQ(lines[2].confidence, 0.77f);
  EXPECT_EQ(lines[2].uncertain_word, "page");
  EXPECT_EQ(lines[3].confidence, 1.0f);
  EXPECT_FALSE(lines[3].uncertain_word) << "a cached line without an uncertain word clears the page's";
  EXPECT_EQ(lines[4].confidence, 0.3f);
  EXPECT_FALSE(lines[5].confidence);
  // A line without a start time has no key to look up and keeps its values.
  EXPECT_EQ(lines[6].confidence, 0.77f);
}

}  // namespace
}  // namespace app_lib::audio::transcription
