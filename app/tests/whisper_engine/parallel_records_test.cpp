// The batch transcriber's records: chunks read from and written to JSON, the status counts and
// the processor's worker cap.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "batch_fakes.h"
#include "support/log_capture.h"
#include "whisper_engine/parallel_processor.h"

namespace {
namespace parallel_records_test {

using namespace app_lib::whisper_engine::parallel_processor;
using nlohmann::json;

// A chunk that reads without error; each test changes one thing in a copy, so an error can only
// come from that change. The whole numbers for the two times also check that integers are taken
// where the record holds doubles.
json good_chunk() { return json{{"id", 1}, {"data", {0.0, 0.5}}, {"sample_rate", 16000}, {"start_time_ms", 0}, {"duration_ms", 1000}}; }

TEST(ParallelRecords, ReadsChunks) {
  struct Case {
    const char* name;
    json value;
    // No value means the chunk must be read, and must then equal good_chunk() field by field.
    std::optional<std::string> error;
  };
  json extra = good_chunk();
  extra["extra"] = true;
  json missing = good_chunk();
  missing.erase("duration_ms");
  json wide = good_chunk();
  // 2^32, one past the largest u32: a plain cast would turn it into id 0, so it must be refused.
  wide["id"] = 4294967296ull;
  json negative_rate = good_chunk();
  // Unchecked, -1 would wrap to 4294967295 Hz.
  negative_rate["sample_rate"] = -1;
  json fractional_id = good_chunk();
  // Refused as a wrong type, not cut down to 1.
  fractional_id["id"] = 1.5;
  const std::vector<Case> cases = {
      {"extra key ignored", extra, std::nullopt},
      {"missing duration", missing, "missing field `duration_ms`"},
      {"array form", json::array({1, {0.0, 0.5}, 16000, 0, 1000}), std::nullopt},
      {"array of four", json::array({1, {0.0}, 16000, 0}), "invalid length 4, expected 5 elements"},
      {"id beyond 32 bits", wide, "invalid value: integer `4294967296` for `id`, expected u32"},
      {"negative rate", negative_rate, "invalid value: integer `-1` for `sample_rate`, expected u32"},
      {"fractional id", fractional_id, "invalid type: number for `id`, expected u32"},
      {"a text", json("chunk"), "invalid type: string, expected struct AudioChunk"},
  };
  for (const auto& c : cases) {
    auto read = chunk_from_json(c.value);
    if (c.error) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      // Shared by the extra-key and the array form, which carry the same values; the array gives
      // them in the order id, data, sample rate, start, duration. 0.5 is exact as a float, so
      // plain equality holds.
      EXPECT_EQ(read->id, 1u);
      EXPECT_EQ(read->data, (std::vector<float>{0.0f, 0.5f}));
      EXPECT_EQ(read->sample_rate, 16000u);
      EXPECT_EQ(read->start_time_ms, 0.0);
      EXPECT_EQ(read->duration_ms, 1000.0);
    }
  }
}

TEST(ParallelRecords, ListFailsAsAWholeAtItsFirstBadElement) {
  json bad = good_chunk();
  bad.erase("duration_ms");
  // The two good chunks before the bad one are not handed back, and the error does not say which
  // element failed.
  auto read = chunks_from_json(json::array({good_chunk(), good_chunk(), bad}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `duration_ms`");
  // Object and array forms may be mixed in one list. Reading judges only shape and type: no
  // samples and a rate of 8000 pass here, and it is the run that fails such chunks.
  auto fine = chunks_from_json(json::array({good_chunk(), json::array({2, json::array(), 8000, 1.5, 2.5})}));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->at(1).id, 2u);
  EXPECT_EQ(fine->at(1).start_time_ms, 1.5);
}

TEST(ParallelRecords, WritesChunksWithTheFiveKeysInOrder) {
  const json written = batch_test::chunk(3, 2);
  // The keys come out alphabetically because nlohmann's json keeps objects sorted. Two samples at
  // 16000 Hz last 0.125 ms, and the fake chunk carries its id as its first sample and its start in
  // seconds.
  EXPECT_EQ(written.dump(), R"({"data":[3.0,0.0],"duration_ms":0.125,"id":3,"sample_rate":16000,"start_time_ms":3000.0})");
  auto back = chunk_from_json(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, batch_test::chunk(3, 2).data);
}

TEST(ParallelRecords, StatusOfANewProcessor) {
  auto monitor = std::make_shared<SystemMonitor>(std::make_shared<batch_test::FakeSnapshot>());
  // Declared before the processor and so destroyed after it; the environment holds only a plain
  // pointer to it.
  app_lib::shell::Runtime runtime(1);
  Environment env;
  env.runtime = &runtime;
  auto [processor, events] = ParallelProcessor::create({}, monitor, env);
  const json empty = processor->get_processing_status();
  EXPECT_EQ(empty, json::parse(R"({"total_chunks":0,"pending_chunks":0,"processing_chunks":0,"completed_chunks":0,
                                   "failed_chunks":0,"retry_queue_size":0,"is_paused":false,"is_stopped":false})"));
}

TEST(ParallelRecords, WorkerCap) {
  auto monitor = std::make_shared<SystemMonitor>(std::make_shared<batch_test::FakeSnapshot>());
  app_lib::shell::Runtime runtime(1);
  Environment env;
  env.runtime = &runtime;
  app_lib::test_support::LogCapture log;
  EXPECT_EQ(ParallelProcessor::create({.max_workers = 8}, monitor, env).first->config().max_workers, 4u);
  EXPECT_EQ(log.count("Limiting workers from 8 to 4 for system safety"), 1u);
  EXPECT_EQ(ParallelProcessor::create({.max_workers = 0}, monitor, env).first->config().max_workers, 0u);
  // Still the one line from the request for 8: zero workers is a valid setting, taken as it is
  // without a limit message.
  EXPECT_EQ(log.count_starting("Limiting workers"), 1u);
  EXPECT_EQ(log.count("Parallel processor initialized with 0 workers"), 1u);
}

}  // namespace parallel_records_test
}  // namespace
