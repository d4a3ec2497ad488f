/*
 * Folds a batch of metrics into one summary and starts the background task that applies this fold
 * to what the batcher records, appending each result to the shared list.
 */
#include "audio/capture/batch_processor.h"

namespace app_lib::audio::batch_processor {

AudioMetricsSummary fold_metrics(std::span<const AudioMetric> batch) {
  AudioMetricsSummary summary;
  // Returns before front() and the division by the batch size, neither of which is valid for an
  // empty batch.
  if (batch.empty()) return summary;
  const auto span = batch.back().timestamp - batch.front().timestamp;
  // Timestamps that arrive out of order can make the difference negative; that counts as 0.
  summary.span = span > std::chrono::steady_clock::duration::zero() ? span : std::chrono::steady_clock::duration::zero();
  summary.count = batch.size();
  double level_sum = 0;
  for (const auto& metric : batch) {
    summary.total_samples += metric.sample_count;
    summary.total_duration_ms += metric.duration_ms;
    level_sum += metric.level;
  }
  summary.average_level = static_cast<float>(level_sum / static_cast<double>(batch.size()));
  const double seconds = std::chrono::duration<double>(summary.span).count();
  // The span covers only the gaps: 50 metrics 10 ms apart span 490 ms and give about 102 per
  // second, while a single metric gives 0.
  summary.chunk_rate = seconds > 0 ? static_cast<double>(batch.size()) / seconds : 0.0;
  return summary;
}

namespace {

shell::Sender<AudioMetric> start_batching(shell::Runtime& runtime, const std::shared_ptr<SharedList<AudioMetricsSummary>>& summaries,
                                          std::chrono::steady_clock::duration period) {
  auto [sender, receiver] = shell::unbounded_channel<AudioMetric>();
  // Nothing waits for the task: it ends by itself once the batcher, and with it the sender, is gone.
  (void)BatchProcessor<AudioMetric, AudioMetricsSummary>::start(runtime, std::move(receiver), fold_metrics, summaries,
                                                                AudioMetricsBatcher::kBatchSize, period);
  // A structured binding is not moved implicitly on return.
  return std::move(sender);
}

}  // namespace

// summaries_ must stay declared before sender_, whose initialiser passes the list to the task.
AudioMetricsBatcher::AudioMetricsBatcher(shell::Runtime& runtime, std::chrono::steady_clock::duration period)
    : summaries_(std::make_shared<SharedList<AudioMetricsSummary>>()), sender_(start_batching(runtime, summaries_, period)) {}

}  // namespace app_lib::audio::batch_processor
