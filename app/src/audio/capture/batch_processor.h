// Batching of the pipeline's per-chunk metrics: items are folded into one summary per batch of a
// fixed size, or per whatever gathered once a period passed without a new item.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "shell/channel.h"
#include "shell/runtime.h"

namespace app_lib::audio::batch_processor {

// A list one task appends to and others read.
template <typename T>
struct SharedList {
  mutable std::shared_mutex mutex;
  std::vector<T> items;

  std::vector<T> snapshot() const {
    std::shared_lock lock(mutex);
    return items;
  }
};

template <typename Item, typename Summary>
class BatchProcessor {
 public:
  using Fold = std::function<Summary(std::span<const Item>)>;

  // Starts the batching task on the run time; it ends, after folding what is left, once every
  // sender of `receiver` is gone. The future is ready when it has ended.
  static std::future<void> start(shell::Runtime& runtime, shell::Receiver<Item> receiver, Fold fold,
                                 std::shared_ptr<SharedList<Summary>> summaries, std::size_t batch_size,
                                 std::chrono::steady_clock::duration period) {
    std::promise<void> done;
    auto finished = done.get_future();
    runtime.spawn_blocking([receiver = std::move(receiver), fold = std::move(fold), summaries = std::move(summaries), batch_size,
                            period, done = std::move(done)]() mutable {
      run(receiver, fold, *summaries, batch_size, period);
      done.set_value();
    });
    return finished;
  }

 private:
  static void run(shell::Receiver<Item>& receiver, const Fold& fold, SharedList<Summary>& summaries, std::size_t batch_size,
                  std::chrono::steady_clock::duration period) {
    std::vector<Item> batch;
    batch.reserve(batch_size);
    auto last_fold = std::chrono::steady_clock::now();
    const auto fold_batch = [&] {
      Summary summary = fold(batch);
      {
        std::unique_lock lock(summaries.mutex);
        summaries.items.push_back(std::move(summary));
      }
      batch.clear();
      batch.reserve(batch_size);
      last_fold = std::chrono::steady_clock::now();
    };
    for (;;) {
      auto next = receiver.recv_for(period);
      if (auto* item = std::get_if<Item>(&next)) {
        batch.push_back(std::move(*item));
        if (batch.size() >= batch_size) fold_batch();
      } else if (std::holds_alternative<shell::TimedOut>(next)) {
        if (!batch.empty() && std::chrono::steady_clock::now() - last_fold >= period) fold_batch();
      } else {
        if (!batch.empty()) fold_batch();
        return;
      }
    }
  }
};

// One input chunk as the pipeline saw it.
struct AudioMetric {
  std::chrono::steady_clock::time_point timestamp;
  std::uint64_t chunk_id = 0;
  std::size_t sample_count = 0;
  double duration_ms = 0.0;
  float level = 0.0f;  // mean absolute sample value
};

// One batch of metrics.
struct AudioMetricsSummary {
  std::chrono::steady_clock::duration span{};
  std::size_t count = 0;
  std::uint64_t total_samples = 0;
  double total_duration_ms = 0.0;
  double chunk_rate = 0.0;  // metrics per second of span; 0 when the span is 0
  float average_level = 0.0f;
};

// The fold of a batch of one or more metrics.
AudioMetricsSummary fold_metrics(std::span<const AudioMetric> batch);

// The pipeline's metrics: batches of 50, or what gathered after 5 s without a new metric.
class AudioMetricsBatcher {
 public:
  static constexpr std::size_t kBatchSize = 50;
  static constexpr std::chrono::seconds kPeriod{5};

  explicit AudioMetricsBatcher(shell::Runtime& runtime, std::chrono::steady_clock::duration period = kPeriod);

  // Never waits.
  void record(AudioMetric metric) { sender_.send(std::move(metric)); }
  std::shared_ptr<SharedList<AudioMetricsSummary>> summaries() const { return summaries_; }

 private:
  std::shared_ptr<SharedList<AudioMetricsSummary>> summaries_;
  shell::Sender<AudioMetric> sender_;
};

}  // namespace app_lib::audio::batch_processor
