// A batch run on the real whisper.cpp engine: two workers each load a synthetic "tiny" model and
// transcribe every chunk (its decoder ends each window at once, so the texts are empty).

#include <gtest/gtest.h>

#include "batch_fakes.h"
#include "support/scratch_dir.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/parallel_processor.h"

namespace {
namespace parallel_whisper_integration_test {

using namespace app_lib::whisper_engine::parallel_processor;

TEST(ParallelWhisper, TwoWorkersTranscribeEveryChunk) {
  brisel_core::test_support::ScratchDir dir;
  brisel_core::test_support::WhisperShape tiny;
  tiny.n_vocab = 51865;
  tiny.ends_at_once = true;
  ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(dir.path() / "ggml-tiny.bin", tiny));

  app_lib::shell::Runtime runtime(2);
  auto exit = std::make_shared<brisel_core::sync::CancelToken>();
  Environment env;
  env.runtime = &runtime;
  env.models_dir = [&] { return std::optional<std::filesystem::path>(dir.path()); };
  env.language = [] { return std::optional<std::string>("en"); };
  env.exit = exit;
  auto monitor = std::make_shared<SystemMonitor>(std::make_shared<batch_test::FakeSnapshot>());
  auto [processor, events] = ParallelProcessor::create({.max_workers = 2, .monitor_interval_ms = 3'600'000}, monitor, env);

  std::vector<AudioChunk> chunks;
  for (std::uint32_t id = 1; id <= 2; ++id) chunks.push_back(batch_test::chunk(id, 16'000));
  ASSERT_TRUE(processor->start_processing(std::move(chunks), "tiny"));
  // Two model loads and two transcriptions: half a minute on an idle machine, several minutes on
  // one loaded many times over.
  ASSERT_TRUE(batch_test::eventually([&] { return processor->get_processing_status().completed_chunks == 2; }, std::chrono::seconds(540)));
  processor->stop_processing();
  const auto queue = processor->queue_snapshot();
  EXPECT_TRUE(queue.failed.empty());
  EXPECT_EQ(queue.completed.at(1).model_name, "tiny");
  EXPECT_EQ(queue.completed.at(2).start_time_ms, 2000.0);
  exit->cancel();
}

}  // namespace parallel_whisper_integration_test
}  // namespace
