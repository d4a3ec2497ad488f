/*
 * Turns JSON into audio chunks, admits a batch of them, and hands the batch to workers that run as
 * separate tasks. A batch passes `chunks_from_json`, then `start_processing`, which makes its
 * refusals first, then replaces the queue, clears the flags and spawns the workers. The processor
 * and its tasks meet only in the pieces that `shared()` copies out: queue, queue lock, flags,
 * permits, monitor and event sender. `create` has to come first, since it caps the worker count
 * and fills the empty seams that later calls use unchecked.
 */
#include "whisper_engine/parallel_processor.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <set>

#include "log/log.h"
#include "text/quoted.h"
#include "whisper_engine/catalogue.h"
#include "whisper_engine/parallel_worker.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine::parallel_processor {
namespace {

// The order is a contract: an array form is read by these positions, and `chunk_from_values` takes
// index 0 as the id, 1 as the samples and so on. Reordering the keys here without reordering the
// reads there would mix up the fields.
constexpr std::array<const char*, 5> kChunkKeys = {"id", "data", "sample_rate", "start_time_ms", "duration_ms"};

// Accepts 0 to 4294967295 and refuses 4294967296 or -1 with the number in the text. A JSON float
// such as 3.0 is refused as a wrong type even though it is whole, because nlohmann stores it as a
// float and not as an integer.
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& v, std::string_view key) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // nlohmann's `is_number_integer` is also true for unsigned values, so this test comes first: a
  // value above the int64 range would not survive the signed read below.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}` for `{}`, expected u32", n, key));
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // A signed value can still be non-negative when the JSON was built in code from an `int`. The
    // sign is tested before the cast, as -1 cast to unsigned would become a huge number.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}` for `{}`, expected u32", n, key));
  }
  return std::unexpected(fmt::format("invalid type: {} for `{}`, expected u32", v.type_name(), key));
}

// Whole numbers pass as well: `is_number` covers integers, and `get` converts them, so 1500 and
// 1500.0 read alike.
std::expected<double, std::string> read_f64(const nlohmann::json& v, std::string_view key) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(fmt::format("invalid type: {} for `{}`, expected f64", v.type_name(), key));
}

// One element that is not a number refuses the whole array. nlohmann writes NaN and infinity as
// `null` in JSON text, so such a sample does not come back through here. An empty array is
// accepted; `unreadable` deals with it at the start of a batch.
std::expected<std::vector<float>, std::string> read_samples(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {} for `data`, expected a sequence", v.type_name()));
  std::vector<float> samples;
  samples.reserve(v.size());
  for (const auto& s : v) {
    if (!s.is_number()) return std::unexpected(fmt::format("invalid type: {} in `data`, expected f32", s.type_name()));
    samples.push_back(s.get<float>());
  }
  return samples;
}

// The five values in key order, from either form.
std::expected<AudioChunk, std::string> chunk_from_values(const std::array<const nlohmann::json*, 5>& v) {
  AudioChunk chunk;
  // The fields are read in key order and the first failure is returned, so a chunk with a bad id
  // and a bad rate reports only the id. The pointers must be non-null; `chunk_from_json` fills all
  // five before it calls.
  auto id = read_u32(*v[0], "id");
  if (!id) return std::unexpected(id.error());
  auto data = read_samples(*v[1]);
  if (!data) return std::unexpected(data.error());
  auto rate = read_u32(*v[2], "sample_rate");
  if (!rate) return std::unexpected(rate.error());
  auto start = read_f64(*v[3], "start_time_ms");
  if (!start) return std::unexpected(start.error());
  auto duration = read_f64(*v[4], "duration_ms");
  if (!duration) return std::unexpected(duration.error());
  return AudioChunk{*id, std::move(*data), *rate, *start, *duration};
}

}  // namespace

void to_json(nlohmann::json& out, const AudioChunk& c) {
  out = nlohmann::json{{"id", c.id}, {"data", c.data}, {"sample_rate", c.sample_rate}, {"start_time_ms", c.start_time_ms},
                               {"duration_ms", c.duration_ms}};
}

// Both forms are reduced to five pointers into `value`, so the checks on types and ranges exist
// once and the samples are not copied on the way. The pointers are good only as long as `value`
// lives, which covers this call.
std::expected<AudioChunk, std::string> chunk_from_json(const nlohmann::json& value) {
  std::array<const nlohmann::json*, 5> values{};
  if (value.is_array()) {
    if (value.size() != kChunkKeys.size()) return std::unexpected(fmt::format("invalid length {}, expected 5 elements", value.size()));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto found = value.find(kChunkKeys[i]);
      // Only absence is caught here. A key that is present with `null` is found, and is then
      // refused by its reader as a wrong type.
      if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", kChunkKeys[i]));
      values[i] = &*found;
    }
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct AudioChunk", value.type_name()));
  }
  return chunk_from_values(values);
}

std::expected<std::vector<AudioChunk>, std::string> chunks_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
  std::vector<AudioChunk> chunks;
  chunks.reserve(value.size());
  for (const auto& element : value) {
    auto chunk = chunk_from_json(element);
    // Chunks already read are dropped with the error, so a caller gets the whole batch or none of
    // it.
    if (!chunk) return std::unexpected(chunk.error());
    chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

void to_json(nlohmann::json& out, const ProcessingStatus& s) {
  out = nlohmann::json{{"total_chunks", s.total_chunks},         {"pending_chunks", s.pending_chunks},
                               {"processing_chunks", s.processing_chunks}, {"completed_chunks", s.completed_chunks},
                               {"failed_chunks", s.failed_chunks},       {"retry_queue_size", s.retry_queue_size},
                               {"is_paused", s.is_paused},               {"is_stopped", s.is_stopped}};
}

// ---- engine seam ----

namespace {

// Adapts the Whisper engine to the narrow interface the workers use, which lets an `Environment`
// supply another engine through `make_engine`.
class WhisperBatchEngine final : public BatchEngine {
 public:
  explicit WhisperBatchEngine(std::shared_ptr<whisper_engine::WhisperEngine> engine) : engine_(std::move(engine)) {}
  void discover_models() override { engine_->discover_models(); }
  std::expected<void, std::string> load_model(const std::string& name) override { return engine_->load_model(name); }
  std::expected<Transcript, std::string> transcribe(std::vector<float> audio, std::optional<std::string> language,
                                                    std::shared_ptr<std::atomic<bool>> abort) override {
    auto scored = engine_->transcribe_audio_scored_abortable(std::move(audio), std::move(language), std::nullopt, std::move(abort));
    if (!scored) return std::unexpected(scored.error());
    std::optional<float> confidence;
    // The engine's confidence is an optional record; only its number is passed on, and an absent
    // record stays absent instead of becoming 0.
    if (scored->confidence) confidence = scored->confidence->confidence;
    return Transcript{std::move(scored->text), confidence};
  }

 private:
  std::shared_ptr<whisper_engine::WhisperEngine> engine_;
};

}  // namespace

// Each call of the returned function makes a new engine, so two workers that call it do not share
// a loaded model.
EngineFactory whisper_engine_factory() {
  return [](std::optional<std::filesystem::path> models_dir) -> std::expected<std::shared_ptr<BatchEngine>, std::string> {
    auto engine = whisper_engine::WhisperEngine::new_with_models_dir(std::move(models_dir));
    if (!engine) return std::unexpected(engine.error());
    return std::make_shared<WhisperBatchEngine>(std::move(*engine));
  };
}

// ---- permits ----

bool Permits::acquire(const brisel_core::sync::CancelToken& exit) {
  // The callback takes `mutex_`, so it is registered before the lock is taken and removed after
  // the lock is released; running it on a thread that already holds the mutex would deadlock. Its
  // empty locked block closes a gap: without it, a cancel could fall between a waiter's test of
  // the condition and its sleep, and the wake-up would be lost.
  const auto id = exit.on_cancel([this] {
    { std::lock_guard lock(mutex_); }
    freed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return free_ > 0 || exit.is_cancelled(); });
  // Cancellation wins over a free permit: a wait that ends with both true returns false and takes
  // nothing, so the caller has no permit to give back.
  const bool got = free_ > 0 && !exit.is_cancelled();
  if (got) --free_;
  lock.unlock();
  exit.remove_on_cancel(id);
  return got;
}

// One permit can satisfy one waiter, so waking one is enough. Call it once for each `acquire` that
// returned true; an extra call would raise the number of workers allowed at once.
void Permits::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

// ---- the processor ----

ParallelProcessor::ParallelProcessor(ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, Environment env,
                                     shell::Sender<ProcessingEvent> events)
    : config_(config),
      env_(std::move(env)),
      monitor_(std::move(monitor)),
      queue_mutex_(std::make_shared<std::shared_mutex>()),
      queue_(std::make_shared<ChunkQueue>()),
      is_paused_(std::make_shared<std::atomic<bool>>(false)),
      is_stopped_(std::make_shared<std::atomic<bool>>(false)),
      permits_(std::make_shared<Permits>(config.max_workers)),
      events_(std::move(events)) {}

std::pair<std::shared_ptr<ParallelProcessor>, shell::Receiver<ProcessingEvent>> ParallelProcessor::create(ParallelConfig config,
                                                                                                          std::shared_ptr<SystemMonitor> monitor,
                                                                                                          Environment environment) {
  auto [sender, receiver] = shell::unbounded_channel<ProcessingEvent>();
  // The cap is applied before construction because the constructor sizes the permits from
  // `max_workers`. A request for 6 gives a stored configuration of 4 and four permits.
  if (config.max_workers > SystemMonitor::kMaxWorkers) {
    brisel_core::log::warn(kTarget, "Limiting workers from {} to {} for system safety", config.max_workers, SystemMonitor::kMaxWorkers);
    config.max_workers = SystemMonitor::kMaxWorkers;
  }
  // Only these three seams get defaults. An empty `models_dir` is tested where `start_processing`
  // uses it.
  if (!environment.clock) environment.clock = brisel_core::sync::system_clock();
  if (!environment.make_engine) environment.make_engine = whisper_engine_factory();
  if (!environment.exit) environment.exit = std::make_shared<brisel_core::sync::CancelToken>();
  // The constructor is private, so `std::make_shared` could not reach it.
  std::shared_ptr<ParallelProcessor> processor(new ParallelProcessor(config, std::move(monitor), std::move(environment), std::move(sender)));
  brisel_core::log::info(kTarget, "Parallel processor initialized with {} workers", config.max_workers);
  return {std::move(processor), std::move(receiver)};
}

// Copies the shared pointers, not what they point to: a task holding the result sees later changes
// of the flags and the queue, and keeps them alive after the processor is gone. The configuration
// and environment are plain copies.
ParallelProcessor::Shared ParallelProcessor::shared() const {
  return Shared{config_, env_, monitor_, queue_mutex_, queue_, is_paused_, is_stopped_, permits_, events_};
}

std::expected<std::size_t, std::string> ParallelProcessor::worker_count() {
  auto safe = monitor_->calculate_safe_worker_count();
  if (!safe) return std::unexpected(safe.error());
  // The smaller limit wins: a configured 2 with a safe count of 3 gives 2, and a configured 4 with
  // a safe count of 3 gives 3.
  const std::size_t count = std::min(config_.max_workers, *safe);
  brisel_core::log::info(kTarget, "Calculated safe worker count: {} (system: {}, config: {})", count, *safe, config_.max_workers);
  return count;
}

namespace {

constexpr std::uint32_t kSpeechRate = 16000;

// A batch no run could finish: results are kept by chunk id, so a repeated id would silently take
// the place of another chunk; and a model the catalogue does not name, or one whose file the
// workers' models folder does not hold as a model, is one no worker can load, which would leave
// every chunk waiting for ever. The folder is looked at as a worker's scan looks at it.
std::expected<void, std::string> check_batch(const std::vector<AudioChunk>& chunks, const std::string& model_name,
                                             const std::optional<std::filesystem::path>& models_dir) {
  std::set<std::uint32_t> ids;
  for (const auto& chunk : chunks) {
    // `insert` reports false in `second` for an id already present, so ids 1, 2, 1 are refused at
    // the third chunk.
    if (!ids.insert(chunk.id).second) return std::unexpected(fmt::format("chunk id {} is given more than once", chunk.id));
  }
  const auto* entry = whisper_engine::find_catalogue_entry(model_name);
  if (!entry) return std::unexpected("unknown model " + brisel_core::text::debug_quoted(model_name));
  const auto folder = models_dir ? models_dir : whisper_engine::WhisperEngine::default_models_dir();
  // With no folder given and no default one, the model counts as missing, so the caller gets the
  // same text as for a file that was not downloaded.
  const auto status = folder ? whisper_engine::file_status(*entry, *folder / entry->file) : whisper_engine::ModelStatus::missing();
  using Kind = whisper_engine::ModelStatus::Kind;
  switch (status.kind) {
    case Kind::Available: return {};
    case Kind::Missing: return std::unexpected(fmt::format("The model {} is not downloaded", model_name));
    case Kind::Corrupted: return std::unexpected(fmt::format("The model {} is corrupted and cannot be loaded", model_name));
    case Kind::Downloading: return std::unexpected(fmt::format("The model {} is currently downloading", model_name));
    case Kind::Error: return std::unexpected(fmt::format("The model {} has error: {}", model_name, status.message));
  }
  return {};
}

// Why no recognition can read the chunk: the engine takes 16 kHz mono samples as they are, and
// would take samples at another rate for speech at the wrong speed.
std::optional<std::string> unreadable(const AudioChunk& chunk) {
  // Emptiness is tested first, so an empty chunk at 44100 Hz is reported as holding no samples,
  // not as having the wrong rate.
  if (chunk.data.empty()) return fmt::format("Chunk {} holds no audio samples", chunk.id);
  if (chunk.sample_rate != kSpeechRate) {
    return fmt::format("Chunk {} is at {} Hz; batch transcription takes {} Hz mono audio", chunk.id, chunk.sample_rate, kSpeechRate);
  }
  return std::nullopt;
}

}  // namespace

// The checks that can refuse all come before the queue is replaced, so a refusal leaves the
// figures of the previous batch readable. Keep any new check above that point.
std::expected<void, std::string> ParallelProcessor::start_processing(std::vector<AudioChunk> chunks, const std::string& model_name) {
  brisel_core::log::info(kTarget, "Starting parallel processing of {} chunks with model {}", chunks.size(), model_name);
  if (auto checked = check_batch(chunks, model_name, env_.models_dir ? env_.models_dir() : std::nullopt); !checked) return checked;
  // The figures are those of this moment, not of the last time a page asked for them.
  monitor_->refresh_system_info();
  auto status = monitor_->check_resource_constraints();
  if (!status) return std::unexpected(status.error());
  if (!status->can_proceed) {
    return std::unexpected(fmt::format("Cannot start processing: {}", status->get_primary_constraint().value_or("Resource constraints violated")));
  }
  auto count = worker_count();
  if (!count) return std::unexpected(count.error());
  {
    // Clearing and filling happen under one exclusive lock, so a status request, or a worker left
    // from an earlier run, sees either the old batch or the complete new one.
    std::unique_lock lock(*queue_mutex_);
    *queue_ = ChunkQueue{};
    // A chunk no attempt can read fails at once, without a retry; the rest wait in the given order.
    for (auto& chunk : chunks) {
      if (auto reason = unreadable(chunk)) {
        brisel_core::log::warn(kTarget, "{}", *reason);
        // The warning above reads the reason before it is moved from here. A retry count of 0 with
        // `will_retry` false marks a chunk that was never attempted.
        queue_->failed[chunk.id] = ProcessingError{chunk.id, std::move(*reason), 0, false};
      } else {
        queue_->pending.push_back(std::move(chunk));
      }
    }
  }
  // The new workers share these same atomics, so both are cleared before the spawn; a stop flag
  // left from the last run would otherwise be what they first see.
  is_paused_->store(false);
  is_stopped_->store(false);
  spawn_workers(*count, model_name);
  start_resource_monitoring(shared());
  brisel_core::log::info(kTarget, "Parallel processing started with {} workers", *count);
  return {};
}

void ParallelProcessor::spawn_workers(std::size_t count, const std::string& model_name) {
  // Workers of an earlier run are let go, not stopped: they keep their permits and take from the
  // new queue until it is done.
  workers_.clear();
  for (std::uint32_t id = 0; id < count; ++id) {
    brisel_core::log::info(kTarget, "Creating worker {}", id);
    auto slot = std::make_shared<EngineSlot>();
    // The processor's `Worker` and the running task hold the same slot, so the slot stays alive
    // until both have let go of it.
    workers_.push_back(Worker{id, slot, create_worker(id, model_name, slot, shared())});
  }
}

// Sets the flag and returns without waiting for chunks already in recognition. The result of the
// send is dropped, since the pause holds whether or not anyone receives the event.
void ParallelProcessor::pause_processing() {
  is_paused_->store(true);
  (void)events_.send(ProcessingEvent{.kind = ProcessingEvent::Kind::Paused});
}

// Leaves `is_stopped` alone, so it does not revive a stopped batch; that takes a new start.
void ParallelProcessor::resume_processing() {
  is_paused_->store(false);
  (void)events_.send(ProcessingEvent{.kind = ProcessingEvent::Kind::Resumed});
}

// The flag is set before the first wait, so all workers can wind down together while this thread
// blocks on them in turn. `workers_` is used without a lock, here and in `spawn_workers`, so a
// start and a stop must not overlap.
void ParallelProcessor::stop_processing() {
  is_stopped_->store(true);
  for (Worker& worker : workers_) {
    if (!worker.handle) continue;
    auto handle = std::move(*worker.handle);
    worker.handle.reset();
    // `get` rethrows what ended a crashed task. Catching it inside the loop keeps one crash from
    // skipping the wait for the remaining workers.
    try {
      handle.get();  // a worker's own error text is passed over
    } catch (const std::exception& e) {
      brisel_core::log::error(kTarget, "Worker {} failed to stop cleanly: {}", worker.id, e.what());
    }
  }
  workers_.clear();
}

// The shared lock keeps the five sizes consistent with each other. With 2 pending, 1 processing, 3
// completed, 1 failed and 1 in the retry queue, the total is 7.
ProcessingStatus ParallelProcessor::get_processing_status() const {
  std::shared_lock lock(*queue_mutex_);
  ProcessingStatus s;
  s.pending_chunks = queue_->pending.size();
  s.processing_chunks = queue_->processing.size();
  s.completed_chunks = queue_->completed.size();
  s.failed_chunks = queue_->failed.size();
  s.retry_queue_size = queue_->retry_queue.size();
  s.total_chunks = s.pending_chunks + s.processing_chunks + s.completed_chunks + s.failed_chunks;
  s.is_paused = is_paused_->load();
  s.is_stopped = is_stopped_->load();
  return s;
}

// Copies the whole queue, samples included, while holding the shared lock, so on a large batch it
// is costly and delays workers that want to take a chunk.
ChunkQueue ParallelProcessor::queue_snapshot() const {
  std::shared_lock lock(*queue_mutex_);
  return *queue_;
}

}  // namespace app_lib::whisper_engine::parallel_processor
