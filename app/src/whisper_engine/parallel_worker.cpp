// The two loops of a batch run: the workers that transcribe chunks and the resource monitor that
// pauses them.
#include "whisper_engine/parallel_worker.h"

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace app_lib::whisper_engine::parallel_processor {
namespace {

// Used for both waits in the worker loop: a lifted pause or a chunk queued again is noticed after
// about 100 ms at most.
constexpr std::chrono::milliseconds kIdleWait{100};
// An automatic pause comes at most once in this span.
constexpr std::chrono::seconds kPauseSpacing{30};

using Result = std::expected<void, std::string>;

// The result of the send is dropped on purpose: progress events must not fail or stop the work
// when one cannot be delivered.
void post(const ParallelProcessor::Shared& shared, ProcessingEvent event) { (void)shared.events.send(std::move(event)); }

bool leaving(const ParallelProcessor::Shared& shared) { return shared.is_stopped->load() || shared.env.exit->is_cancelled(); }

// Retries come before fresh chunks. With pending {3, 2, 1} and retries {7, 9}, and nothing added
// meanwhile, the calls hand out 9, 7, 1, 2, 3. A fresh chunk starts with retry count 0; a retried
// one carries the count it was queued with.
std::optional<std::pair<AudioChunk, std::uint32_t>> take_chunk(const ParallelProcessor::Shared& shared) {
  std::unique_lock lock(*shared.queue_mutex);
  ChunkQueue& q = *shared.queue;
  std::optional<std::pair<AudioChunk, std::uint32_t>> taken;
  // Both lists are used from their end: retries first, the most recent one first.
  if (!q.retry_queue.empty()) {
    taken = std::move(q.retry_queue.back());
    q.retry_queue.pop_back();
  } else if (!q.pending.empty()) {
    taken.emplace(std::move(q.pending.back()), 0);
    q.pending.pop_back();
  }
  // Done under the same lock as the removal. Otherwise another worker could find all lists empty
  // while this chunk is in hand, and leave although the chunk may still come back as a retry.
  if (taken) q.processing[taken->first.id] = taken->first;
  return taken;
}

// Chunks in processing count as open work, because a failed attempt puts its chunk back into
// retry_queue.
bool queue_done(const ParallelProcessor::Shared& shared) {
  std::shared_lock lock(*shared.queue_mutex);
  const ChunkQueue& q = *shared.queue;
  return q.pending.empty() && q.retry_queue.empty() && q.processing.empty();
}

// Takes the chunk out of processing and files it as completed, to be retried or failed, all under
// one lock, so queue_done never sees it missing in between.
void return_chunk(std::uint32_t worker_id, AudioChunk chunk, std::uint32_t retry_count, std::expected<TranscriptionResult, std::string> outcome,
                  const ParallelProcessor::Shared& shared) {
  const std::uint32_t id = chunk.id;
  std::optional<ProcessingEvent> event;
  {
    std::unique_lock lock(*shared.queue_mutex);
    ChunkQueue& q = *shared.queue;
    q.processing.erase(id);
    if (outcome) {
      // The event gets a copy, since the next line moves the result into the queue's record.
      event = ProcessingEvent{.kind = ProcessingEvent::Kind::ChunkCompleted, .worker_id = worker_id, .result = *outcome};
      q.completed[id] = std::move(*outcome);
    } else {
      // With max_retries 3, attempts carrying counts 0, 1 and 2 are queued again as 1, 2 and 3,
      // and the one carrying 3 is final: four attempts in all. With 0 the first failure is final.
      const bool will_retry = retry_count < shared.config.max_retries;
      ProcessingError error{id, outcome.error(), retry_count, will_retry};
      event = ProcessingEvent{.kind = ProcessingEvent::Kind::ChunkFailed, .worker_id = worker_id, .error = error};
      if (will_retry) {
        q.retry_queue.emplace_back(std::move(chunk), retry_count + 1);
        brisel_core::log::warn(kTarget, "Worker {} failed chunk {}, queued for retry {}/{}", worker_id, id, retry_count + 1,
                               shared.config.max_retries);
      } else {
        q.failed[id] = std::move(error);
        brisel_core::log::error(kTarget, "Worker {} permanently failed chunk {} after {} retries", worker_id, id, retry_count);
      }
    }
  }
  // Sent after queue_mutex is released, so a slow send does not hold up the other workers. Both
  // branches above have set the event.
  post(shared, std::move(*event));
}

// Holds the slot exclusively for the whole load. The engine goes into the slot only once its model
// is loaded, so a failure leaves the slot as it was.
Result load_engine(std::uint32_t worker_id, const std::string& model_name, EngineSlot& slot, const ParallelProcessor::Shared& shared) {
  std::unique_lock lock(slot.mutex);
  auto engine = shared.env.make_engine(shared.env.models_dir ? shared.env.models_dir() : std::nullopt);
  if (!engine) return std::unexpected(fmt::format("Failed to create WhisperEngine: {}", engine.error()));
  // A scan never fails; a model it does not find is refused by the load below.
  (*engine)->discover_models();
  // Needs the scan just made: load_model accepts only what the last scan found available.
  if (auto loaded = (*engine)->load_model(model_name); !loaded) {
    return std::unexpected(fmt::format("Failed to load model {}: {}", model_name, loaded.error()));
  }
  slot.engine = std::move(*engine);
  brisel_core::log::info(kTarget, "Worker {} loaded model {}", worker_id, model_name);
  return {};
}

// Chunks until the queue is done or the processor stopped.
void work(std::uint32_t worker_id, const std::string& model_name, EngineSlot& slot, const ParallelProcessor::Shared& shared) {
  auto& clock = *shared.env.clock;
  for (;;) {
    if (leaving(shared)) return;
    // A stop ends only this wait: the worker may still take one more chunk.
    while (shared.is_paused->load() && !leaving(shared)) clock.sleep_for(kIdleWait, shared.env.exit.get());
    if (shared.env.exit->is_cancelled()) return;
    auto taken = take_chunk(shared);
    if (!taken) {
      // Nothing to take is not yet the end. If another worker still has chunk 5 in progress, this
      // one sleeps and looks again, since chunk 5 may fail and need a new attempt.
      if (queue_done(shared)) return;
      clock.sleep_for(kIdleWait, shared.env.exit.get());
      continue;
    }
    auto outcome = process_chunk_safely(worker_id, slot, taken->first, model_name, shared);
    // A failed attempt is filed like a good one and the loop goes on; one bad chunk does not end
    // the worker.
    return_chunk(worker_id, std::move(taken->first), taken->second, std::move(outcome), shared);
  }
}

// The permit comes before the engine, so a worker waiting for its turn has not loaded a model yet.
Result run_worker(std::uint32_t worker_id, const std::string& model_name, EngineSlot& slot, const ParallelProcessor::Shared& shared) {
  if (!shared.permits->acquire(*shared.env.exit)) return std::unexpected(std::string("Failed to acquire worker permit: the program is ending"));
  // Declared only after a successful acquire, and gives the permit back on every way out,
  // including a failed load and an exception.
  struct Release {
    Permits& permits;
    ~Release() { permits.release(); }
  } release{*shared.permits};
  brisel_core::log::info(kTarget, "Worker {} started", worker_id);
  post(shared, ProcessingEvent{.kind = ProcessingEvent::Kind::WorkerStarted, .worker_id = worker_id});
  if (auto loaded = load_engine(worker_id, model_name, slot, shared); !loaded) return loaded;
  work(worker_id, model_name, slot, shared);
  brisel_core::log::info(kTarget, "Worker {} stopped", worker_id);
  post(shared, ProcessingEvent{.kind = ProcessingEvent::Kind::WorkerStopped, .worker_id = worker_id});
  return {};
}

}  // namespace

std::future<std::expected<void, std::string>> create_worker(std::uint32_t worker_id, std::string model_name, std::shared_ptr<EngineSlot> engine,
                                                              ParallelProcessor::Shared shared) {
  // A promise cannot be copied; behind a shared_ptr the task lambda stays copyable.
  auto done = std::make_shared<std::promise<Result>>();
  auto handle = done->get_future();
  shared.env.runtime->spawn_blocking([worker_id, model_name = std::move(model_name), engine = std::move(engine), shared = std::move(shared), done] {
    try {
      done->set_value(run_worker(worker_id, model_name, *engine, shared));
    } catch (...) {
      // An error returned by run_worker arrives as the future's value, while an exception is
      // rethrown by the future's get().
      done->set_exception(std::current_exception());
    }
  });
  return handle;
}

// Holds the slot's lock for reading during the whole attempt, so load_engine cannot replace the
// engine under a running recognition.
std::expected<TranscriptionResult, std::string> process_chunk_safely(std::uint32_t worker_id, EngineSlot& slot, const AudioChunk& chunk,
                                                                     const std::string& model_name, const ParallelProcessor::Shared& shared) {
  auto& clock = *shared.env.clock;
  const auto started = clock.now();
  brisel_core::log::debug(kTarget, "Worker {} processing chunk {} ({:.1f}s audio)", worker_id, chunk.id, chunk.duration_ms / 1000.0);
  std::shared_lock lock(slot.mutex);
  if (!slot.engine) return std::unexpected(fmt::format("WhisperEngine not loaded for worker {}", worker_id));
  const auto language = shared.env.language ? shared.env.language() : std::nullopt;

  // At the limit the recognition itself is ended through its abort flag, so that it does not go
  // on beside the next chunk; the program's end aborts it the same way.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  // Both flags are shared with the callbacks, so one that runs late still writes to live memory
  // after this call has returned.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto limit = clock.after(shared.env.transcription_limit, [abort, timed_out] {
    timed_out->store(true);
    abort->store(true);
  });
  const auto on_exit = shared.env.exit->on_cancel([abort] { abort->store(true); });
  auto transcript = slot.engine->transcribe(chunk.data, language, abort);
  limit->cancel();
  // Without the removal, each chunk would leave a callback and its flag registered on the exit
  // token.
  shared.env.exit->remove_on_cancel(on_exit);

  // Comes before the look at the transcript: an aborted attempt counts as failed even when the
  // engine answered with a text.
  if (timed_out->load() || abort->load()) return std::unexpected(fmt::format("Transcription timeout for chunk {}", chunk.id));
  if (!transcript) return std::unexpected(fmt::format("Transcription failed for chunk {}: {}", chunk.id, transcript.error()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  brisel_core::log::debug(kTarget, "Worker {} completed chunk {} in {}ms", worker_id, chunk.id, elapsed);
  return TranscriptionResult{chunk.id, std::move(transcript->text), transcript->confidence, static_cast<std::uint64_t>(elapsed), model_name,
                             chunk.start_time_ms};
}

// ---- the resource monitor ----

namespace {

// A chain that keeps itself alive: next() arms a timer, the timer queues a check, and the check's
// task calls next() again. Each lambda holds a reference, so the object goes away once next() arms
// nothing more.
class ResourceMonitoring : public std::enable_shared_from_this<ResourceMonitoring> {
 public:
  // Starting the span at creation means that no automatic pause comes in the first 30 s.
  explicit ResourceMonitoring(ParallelProcessor::Shared shared) : shared_(std::move(shared)), last_pause_(shared_.env.clock->now()) {}

  // The wait holds no thread: the timer only hands the check to the blocking pool, since the
  // refresh waits 200 ms.
  void next() {
    if (shared_.is_stopped->load() || shared_.env.exit->is_cancelled()) return;
    auto self = shared_from_this();
    shared_.env.clock->after(std::chrono::milliseconds(shared_.config.monitor_interval_ms), [self] {
      // After the program's end began the run time may be gone.
      if (self->shared_.env.exit->is_cancelled()) return;
      self->shared_.env.runtime->spawn_blocking([self] {
        self->check();
        // Armed only after the check, so checks never overlap. With an interval of 5000 ms and a
        // refresh of 200 ms they start about 5.2 s apart.
        self->next();
      });
    });
  }

 private:
  void check() {
    // The figures are refreshed for every check: a machine loaded after start-up must pause the
    // batch, and one loaded at launch must not hold it paused for ever.
    shared_.monitor->refresh_system_info();
    auto status = shared_.monitor->check_resource_constraints();
    // Without figures the pause flag stays as it is; the next check comes as usual.
    if (!status) {
      brisel_core::log::error(kTarget, "Failed to check system resources: {}", status.error());
      return;
    }
    auto& clock = *shared_.env.clock;
    if (!status->can_proceed) {
      // After a pause at 0 s that was lifted at 10 s, being over a limit at 20 s changes nothing,
      // while at 35 s it pauses again.
      if (clock.now() - last_pause_ <= kPauseSpacing) return;
      const std::string constraint = status->get_primary_constraint().value_or("Resource constraints violated");
      brisel_core::log::warn(kTarget, "Resource constraint detected: {}", constraint);
      post(shared_, ProcessingEvent{.kind = ProcessingEvent::Kind::ResourceConstraint, .constraint = constraint});
      shared_.is_paused->store(true);
      post(shared_, ProcessingEvent{.kind = ProcessingEvent::Kind::Paused});
      // Lifting has no spacing: the first check within the limits does it.
      last_pause_ = clock.now();
    } else if (shared_.is_paused->load()) {
      brisel_core::log::info(kTarget, "Resources available, auto-resuming processing");
      shared_.is_paused->store(false);
      post(shared_, ProcessingEvent{.kind = ProcessingEvent::Kind::Resumed});
    }
  }

  ParallelProcessor::Shared shared_;
  brisel_core::sync::SteadyTime last_pause_;
};

}  // namespace

// The object must be owned by a shared_ptr before next() runs, because shared_from_this throws
// otherwise. The temporary pointer ends with this statement, and the armed timer then holds the
// object.
void start_resource_monitoring(ParallelProcessor::Shared shared) { std::make_shared<ResourceMonitoring>(std::move(shared))->next(); }

}  // namespace app_lib::whisper_engine::parallel_processor
