// The parallel batch transcriber: a queue of audio chunks that several Whisper workers take from,
// each with a model of its own, under the resource monitor's limits. Everything lives in memory:
// results are only counted, nothing is written or sent to the pages.
//
// Locks: the queue's lock is taken for each take, idle check and return of a result, never
// across recognition; the flags are atomics; a worker's engine slot is held for reading across
// its recognition. No two of them are held at once, except by `get_processing_status`, which
// reads the flags under the queue's lock so that its figures belong to one moment.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/channel.h"
#include "shell/runtime.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"
#include "whisper_engine/system_monitor.h"

namespace app_lib::whisper_engine::parallel_processor {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::whisper_engine::parallel_processor";

using system_monitor::SystemMonitor;

// One piece of audio to transcribe (not the recording pipeline's chunk): 16 kHz mono. A start
// fails a chunk without samples or at another `sample_rate` at once; the workers take the samples
// as they are.
struct AudioChunk {
  std::uint32_t id = 0;
  std::vector<float> data;
  std::uint32_t sample_rate = 0;
  double start_time_ms = 0.0;
  double duration_ms = 0.0;
};
// An object with the five keys in order.
void to_json(nlohmann::json& out, const AudioChunk& chunk);
// An object with all five keys (others ignored, none repeated), or an array of exactly five
// values in key order; "id" and "sample_rate" whole numbers that fit 32 bits.
std::expected<AudioChunk, std::string> chunk_from_json(const nlohmann::json& value);
// Every element in order; the first that cannot be read is the answer.
std::expected<std::vector<AudioChunk>, std::string> chunks_from_json(const nlohmann::json& value);

struct TranscriptionResult {
  std::uint32_t chunk_id = 0;
  std::string text;
  std::optional<float> confidence;
  std::uint64_t processing_time_ms = 0;
  std::string model_name;
  double start_time_ms = 0.0;
};

struct ProcessingError {
  std::uint32_t chunk_id = 0;
  std::string error;
  std::uint32_t retry_count = 0;
  bool will_retry = false;
};

// What the workers and the monitor report. The channel has no reader in this program.
struct ProcessingEvent {
  enum class Kind { WorkerStarted, WorkerStopped, ChunkCompleted, ChunkFailed, ResourceConstraint, Paused, Resumed };
  Kind kind = Kind::WorkerStarted;
  std::uint32_t worker_id = 0;
  std::optional<TranscriptionResult> result{};
  std::optional<ProcessingError> error{};
  std::string constraint{};
};

struct ChunkQueue {
  std::vector<AudioChunk> pending;
  std::vector<std::pair<AudioChunk, std::uint32_t>> retry_queue;
  std::map<std::uint32_t, AudioChunk> processing;
  std::map<std::uint32_t, TranscriptionResult> completed;
  std::map<std::uint32_t, ProcessingError> failed;
};

struct ProcessingStatus {
  std::uint64_t total_chunks = 0;  // pending + processing + completed + failed; not the retry queue
  std::uint64_t pending_chunks = 0;
  std::uint64_t processing_chunks = 0;
  std::uint64_t completed_chunks = 0;
  std::uint64_t failed_chunks = 0;
  std::uint64_t retry_queue_size = 0;
  bool is_paused = false;
  bool is_stopped = false;
};
void to_json(nlohmann::json& out, const ProcessingStatus& status);

struct ParallelConfig {
  std::size_t max_workers = 2;
  std::uint64_t memory_budget_mb = 512;
  std::uint32_t max_retries = 3;
  std::uint64_t monitor_interval_ms = 10'000;
};

// What a worker needs of a Whisper engine.
class BatchEngine {
 public:
  struct Transcript {
    std::string text;
    std::optional<float> confidence;
  };
  virtual ~BatchEngine() = default;
  virtual void discover_models() = 0;
  virtual std::expected<void, std::string> load_model(const std::string& name) = 0;
  // Ends early once `abort` is set.
  virtual std::expected<Transcript, std::string> transcribe(std::vector<float> audio, std::optional<std::string> language,
                                                            std::shared_ptr<std::atomic<bool>> abort) = 0;
};
// Makes a worker's engine over the Whisper models folder.
using EngineFactory = std::function<std::expected<std::shared_ptr<BatchEngine>, std::string>(std::optional<std::filesystem::path>)>;
// `WhisperEngine::new_with_models_dir` over whisper.cpp.
EngineFactory whisper_engine_factory();

// The processor's seams; the state fills the real ones.
struct Environment {
  shell::Runtime* runtime = nullptr;
  std::shared_ptr<brisel_core::sync::Clock> clock;
  EngineFactory make_engine;
  std::function<std::optional<std::filesystem::path>()> models_dir;
  std::function<std::optional<std::string>()> language;
  std::chrono::steady_clock::duration transcription_limit = std::chrono::seconds(120);
  // Cancelled when the program ends: workers leave their waits and abort recognition, so that
  // the run time's shutdown never waits for a paused batch.
  std::shared_ptr<brisel_core::sync::CancelToken> exit;
};

// Worker permits, shared by every run of one processor.
class Permits {
 public:
  explicit Permits(std::size_t count) : free_(count) {}
  // False when `exit` ended the wait.
  bool acquire(const brisel_core::sync::CancelToken& exit);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
};

struct EngineSlot {
  std::shared_mutex mutex;
  std::shared_ptr<BatchEngine> engine;
};

struct Worker {
  std::uint32_t id = 0;
  std::shared_ptr<EngineSlot> engine;
  // Ready when the task has ended: its own error text, or an exception when it crashed.
  std::optional<std::future<std::expected<void, std::string>>> handle;
};

class ParallelProcessor {
 public:
  // Caps max_workers at 4 (with a warning); starts nothing.
  static std::pair<std::shared_ptr<ParallelProcessor>, shell::Receiver<ProcessingEvent>> create(ParallelConfig config,
                                                                                                std::shared_ptr<SystemMonitor> monitor,
                                                                                                Environment environment);

  const ParallelConfig& config() const { return config_; }

  // Refuses a batch with a repeated chunk id or a model the catalogue does not name; then
  // refreshes the monitor, checks the limits, fills the queue (a chunk no engine can read goes
  // straight to the failed table), clears both flags and starts the workers and a resource
  // monitor. The error is the failed check's text; a refused start changes nothing.
  std::expected<void, std::string> start_processing(std::vector<AudioChunk> chunks, const std::string& model_name);
  void pause_processing();
  void resume_processing();
  // Sets `is_stopped` and waits for every worker of the last start to end.
  void stop_processing();
  ProcessingStatus get_processing_status() const;

  // For tests and the status: the queue as it is now.
  ChunkQueue queue_snapshot() const;
  bool is_paused() const { return is_paused_->load(); }
  bool is_stopped() const { return is_stopped_->load(); }

  // The shared pieces a worker or the monitor holds; they outlive the processor.
  struct Shared {
    ParallelConfig config;
    Environment env;
    std::shared_ptr<SystemMonitor> monitor;
    std::shared_ptr<std::shared_mutex> queue_mutex;
    std::shared_ptr<ChunkQueue> queue;
    std::shared_ptr<std::atomic<bool>> is_paused;
    std::shared_ptr<std::atomic<bool>> is_stopped;
    std::shared_ptr<Permits> permits;
    mutable shell::Sender<ProcessingEvent> events;
  };

 private:
  ParallelProcessor(ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, Environment env, shell::Sender<ProcessingEvent> events);
  Shared shared() const;
  std::expected<std::size_t, std::string> worker_count();
  void spawn_workers(std::size_t count, const std::string& model_name);

  ParallelConfig config_;
  Environment env_;
  std::shared_ptr<SystemMonitor> monitor_;
  std::shared_ptr<std::shared_mutex> queue_mutex_;
  std::shared_ptr<ChunkQueue> queue_;
  std::shared_ptr<std::atomic<bool>> is_paused_;
  std::shared_ptr<std::atomic<bool>> is_stopped_;
  std::shared_ptr<Permits> permits_;
  shell::Sender<ProcessingEvent> events_;
  std::vector<Worker> workers_;
};

}  // namespace app_lib::whisper_engine::parallel_processor
