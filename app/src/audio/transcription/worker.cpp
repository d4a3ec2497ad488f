/*
 * Transcribes a running recording: a dispatcher thread takes speech segments from the recorder's
 * channel, counts them and passes them to one worker, which joins neighbouring segments for
 * Whisper, runs the engine and sends each line as an event. A third thread rebuilds the engine's
 * prompt at intervals. The tasks share LiveProgress, whose queued and completed counters decide
 * when the backlog is drained. Each batch the worker takes must therefore be added to completed,
 * also when it is skipped or fails. The end of input is flagged first and the work channel closed
 * after that.
 */
#include "audio/transcription/worker.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "audio/transcription/chunk_transcription.h"
#include "audio/transcription/confidence.h"
#include "dictionary/prompt.h"
#include "log/log.h"
#include "record_flow/failure.h"
#include "shell/channel.h"
#include "shell/event_bus.h"
#include "database/state.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::audio::transcription::worker {

// Wakes the threads in wait_for_drain. The counters are atomics changed without drain_mutex, so
// the mutex is taken and released once before notifying. Without that, a waiter that has just
// found its condition false but does not sleep yet would miss the wake-up.
void LiveProgress::notify_drain() {
  { std::lock_guard lock(drain_mutex); }
  drain_changed.notify_all();
}

// Creates the progress record on first use and keeps it in the application's state, so the task,
// the skip command and the drain waiters work on the same object. Threads that may outlast a
// caller hold the shared pointer.
std::shared_ptr<LiveProgress> shared_live_progress(shell::AppHandle& app) { return app.state().get_or_make<LiveProgress>(); }
LiveProgress& live_progress(shell::AppHandle& app) { return *shared_live_progress(app); }

namespace {

// Seconds of silence put between two segments that are joined into one engine pass.
constexpr double kJoinSilence = 0.3;
// Longest pause in seconds between two segments that may still be joined; a longer one starts a
// new batch.
constexpr double kMaxGap = 4.0;
// Upper limit in seconds for a joined batch, the inserted silences included. A single segment may
// be longer, since the limit is tested only when another one is added.
constexpr double kMaxMerged = 28.0;
constexpr std::uint32_t kWorkerId = 0;
// How often the dispatcher, while no segment comes, looks whether the application's end began.
constexpr std::chrono::milliseconds kEndingLook{100};

// Counts n segments as dealt with, whether transcribed, skipped or failed, and lets the drain
// waiters look again. The count comes before the wake-up, or they would read the old value.
void add_completed(LiveProgress& live, std::uint64_t n) {
  live.completed.fetch_add(n);
  live.notify_drain();
}

// Length in seconds, for example 48000 samples at 16000 Hz give 3.0. A rate of 0 is taken as 1 to
// avoid dividing by zero.
double seconds_of(const AudioChunk& chunk) { return double(chunk.data.size()) / double(chunk.sample_rate ? chunk.sample_rate : 1); }

// Rounds to the nearest whole number within the range of 64 bits: 2.5 gives 3, negative values
// give 0.
std::uint64_t saturating_round(double value) {
  // Written as a negated comparison so that NaN also ends here.
  if (!(value > 0.0)) return 0;
  const double r = std::round(value);
  // The bound is 2^64 as a double. Converting a value that large to the integer type would be
  // undefined behaviour.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Shortest decimal form of a 32-bit float, as a double that prints the same way.
double shortest(float value) {
  // Infinity and NaN have no decimal form to go through. For the rest, widening directly would
  // expose the float's error: 0.1f becomes 0.10000000149011612, while the way through text gives
  // 0.1.
  if (!std::isfinite(value)) return double(value);
  return std::stod(fmt::format("{}", value));
}

// Sends an event whose loss must not stop transcription: a standard exception from serialising or
// sending is dropped here.
void emit_quietly(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception&) {
  }
}

std::string confidence_text(const std::optional<LineConfidence>& c) { return c ? fmt::format("{:.2f}", c->confidence) : std::string("N/A"); }

// State one task shares between its dispatcher, worker and refresher.
struct TaskShared {
  // Optional because the channel is made after this struct; the dispatcher fills it before the
  // worker starts.
  std::optional<shell::Receiver<AudioChunk>> work;  // the worker's alone
  // Set by the dispatcher once no more segments will come. The worker needs it to finish, and the
  // refresher ends on it.
  std::atomic<bool> input_finished{false};
  // Guards prompt, which the refresher replaces and the worker copies before each engine pass.
  std::shared_mutex prompt_mutex;
  std::optional<std::string> prompt;
  // Used only for sleeping and waking the refresher; it protects no data of its own.
  std::mutex refresh_mutex;
  std::condition_variable refresh_wake;
};

// Takes segments from the work channel, forms batches and transcribes them one after another,
// which keeps the lines in the order of the audio. Its members without atomics or locks belong to
// the thread that calls run().
class Worker {
 public:
  Worker(shell::AppHandle& app, std::shared_ptr<TaskShared> shared, engine::TranscriptionEngine engine, WorkerSeams seams)
      : app_(app), live_(shared_live_progress(app)), shared_(std::move(shared)), engine_(std::move(engine)), seams_(std::move(seams)) {}

  void run() {
    brisel_core::log::info(kTarget, "👷 Worker {} started", kWorkerId);
    describe_engine();
    if (engine_.is_model_loaded()) {
      brisel_core::log::info(kTarget, "✅ Worker {} pre-validation: {} model '{}' is loaded and ready", kWorkerId, label_, model_);
    } else {
      brisel_core::log::warn(kTarget, "⚠️ Worker {} pre-validation: {} model not loaded - chunks may be skipped", kWorkerId, label_);
    }
    // The skip flag is shared with LiveProgress and also handed to the engine call, so raising it
    // affects waiting segments as well as a recognition under way.
    skip_ = live_->skip;
    while (step()) {
    }
  }

 private:
  // Refreshes what is derived from the engine. It must run again whenever engine_ is replaced,
  // because the new engine may be of another kind, and only Whisper gets joined segments.
  void describe_engine() {
    label_ = engine_.label();
    model_ = engine_.current_model().value_or("unknown");
    merging_ = engine_.kind() == engine::TranscriptionEngine::Kind::Whisper;
  }

  // Moves everything that is already in the channel to pending_ without blocking. Batching can
  // only join segments it sees there.
  void pull_waiting() {
    while (auto chunk = shared_->work->try_recv()) pending_.push_back(std::move(*chunk));
  }

  // Number of engine passes the waiting segments will take: fewer than the segments when Whisper
  // joins them, otherwise one for each.
  std::size_t batches_pending() const { return merging_ ? count_merge_batches(pending_) : pending_.size(); }

  // Mean time of one engine pass, not of one segment. There is none until a pass has been timed,
  // which also rules out a division by zero.
  std::optional<std::uint64_t> average_ms() const {
    if (timed_ == 0) return std::nullopt;
    return total_ms_ / timed_;
  }

  // One pass of the loop; false once the worker is done.
  bool step() {
    // The application's end: nothing more is transcribed or sent.
    if (app_.ending()->is_cancelled()) return false;
    // Blocks only when nothing is left over from an earlier pull. If the channel has closed, recv
    // gives nothing and the batch below stays empty.
    if (pending_.empty()) {
      if (auto chunk = shared_->work->recv()) pending_.push_back(std::move(*chunk));
    }
    pull_waiting();
    // Engines other than Whisper get one segment at a time; n is 0 when nothing is pending.
    const std::size_t n = merging_ ? merge_batch_size(pending_) : (pending_.empty() ? 0 : 1);
    std::vector<AudioChunk> batch;
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    // Taken before merge_chunks consumes the batch, since the joined chunk no longer knows where
    // its last segment ended.
    const double last_end = n ? batch.back().timestamp + seconds_of(batch.back()) : 0.0;

    auto merged = merge_chunks(std::move(batch));
    // No segment in hand. The worker may end only when the input is finished and completed has
    // caught up with queued; until then it sleeps briefly and tries again.
    if (!merged) {
      if (!shared_->input_finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
      }
      if (live_->completed.load() < live_->queued.load()) {
        brisel_core::log::warn(kTarget, "👷 Worker {} detected potential chunk loss: {}/{} completed, waiting...", kWorkerId, live_->completed.load(),
                               live_->queued.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
      }
      brisel_core::log::info(kTarget, "👷 Worker {} finishing - all {}/{} chunks processed", kWorkerId, live_->completed.load(), live_->queued.load());
      brisel_core::log::info(kTarget, "👷 Worker {} completed", kWorkerId);
      return false;
    }

    // Skipped segments are counted as completed too, otherwise the drain would never reach the
    // queued count.
    if (skip_->load()) {
      live_->skipped.fetch_add(n);
      add_completed(*live_, n);
      emit_transcription_progress(app_, kWorkerId, live_->completed.load(), live_->queued.load(), average_ms());
      return true;
    }
    const std::uint64_t chunk_id = merged->chunk_id;
    // Keeps the log short: single segments are mentioned only when their id is a multiple of ten,
    // joined batches whenever they occur.
    if (chunk_id % 10 == 0 || n >= 2) {
      const std::string suffix = n >= 2 ? fmt::format(" and {} more queued after it, in one pass", n - 1) : std::string();
      brisel_core::log::info(kTarget, "👷 Worker {} processing chunk {}{} with {} samples", kWorkerId, chunk_id, suffix, merged->data.size());
    }
    // Loading is tried only when the model is gone. If it fails, this batch is given up but still
    // counted, and the next batch tries again.
    if (!engine_.is_model_loaded() && !recover_model(chunk_id)) {
      add_completed(*live_, n);
      emit_transcription_progress(app_, kWorkerId, live_->completed.load(), live_->queued.load(), average_ms());
      return true;
    }
    const double start = merged->timestamp;
    // A joined batch has 0.3 s of silence where the real pause was, so its sample count does not
    // give its time span. Segments at 10.0 s lasting 2 s and at 13.0 s lasting 1 s hold 3.3 s of
    // samples but cover 4.0 s.
    const double duration = n >= 2 ? last_end - start : seconds_of(*merged);

    // The call gets a copy of the samples, so that they are still here for the second attempt
    // below.
    auto result = transcribe_timed(*merged);
    // The model can also disappear between the check above and the engine call. It is loaded again
    // and the same batch is tried once more, not repeatedly.
    if (!result && result.error().is<provider::ModelNotLoaded>()) {
      brisel_core::log::warn(kTarget, "Worker {}: Model unloaded during transcription", kWorkerId);
      if (!recover_model(chunk_id)) {
        add_completed(*live_, n);
        emit_transcription_progress(app_, kWorkerId, live_->completed.load(), live_->queued.load(), average_ms());
        return true;
      }
      result = transcribe_timed(*merged);
    }
    // An empty result while the skip flag is up counts as skipped. Text that was recognised before
    // the flag took effect is still sent as a line below.
    if (skip_->load() && result && result->text.empty()) live_->skipped.fetch_add(n);

    if (!result) {
      const TranscriptionError& error = result.error();
      if (error.is<provider::ModelNotLoaded>()) {
        brisel_core::log::warn(kTarget, "Worker {}: Model unloaded during transcription", kWorkerId);
        add_completed(*live_, n);
        return true;
      }
      // Too little audio is logged at info level and counted, without a warning event for the user
      // interface.
      if (error.is<provider::AudioTooShort>()) {
        brisel_core::log::info(kTarget, "Worker {}: {}", kWorkerId, error.display());
        add_completed(*live_, n);
        return true;
      }
      // Other failures cost only this batch: the warning is sent, finish_batch counts the segments
      // and the loop goes on.
      brisel_core::log::warn(kTarget, "Worker {}: Transcription failed: {}", kWorkerId, error.display());
      emit_quietly(app_, "transcription-warning", nlohmann::json(error.display()));
    } else {
      emit_line(*result, start, duration);
    }
    finish_batch(n, chunk_id);
    return true;
  }

  // Runs the engine once and adds the time to the average that progress and the backlog estimate
  // use. The chunk is taken by value because the engine call consumes it.
  std::expected<ChunkTranscript, TranscriptionError> transcribe_timed(AudioChunk chunk) {
    std::optional<std::string> prompt;
    {
      // The prompt is copied under the lock and the lock released before recognition, so a long
      // engine pass does not hold up the refresher.
      std::shared_lock lock(shared_->prompt_mutex);
      prompt = shared_->prompt;
    }
    const auto began = seams_.clock->now();
    auto result = transcribe_chunk_with_provider(engine_, std::move(chunk), std::move(prompt), app_, skip_, false);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(seams_.clock->now() - began);
    // Passes that end with the skip flag up are left out, because an aborted one would make the
    // average too short.
    if (!skip_->load()) {
      total_ms_ += static_cast<std::uint64_t>(elapsed.count());
      ++timed_;
    }
    return result;
  }

  // A batch found the model gone (an idle unload, another area's unload): the selected model is
  // loaded again, so that the rest of the meeting is still transcribed. When that fails the
  // failure is reported as a transcription failure once per task, and later batches try again.
  bool recover_model(std::uint64_t chunk_id) {
    brisel_core::log::warn(kTarget, "⚠️ Worker {}: Model unloaded before chunk {}, loading the selected model again", kWorkerId, chunk_id);
    // With no engine function set, this becomes an ordinary failure instead of a call on an empty
    // std::function.
    std::expected<engine::TranscriptionEngine, std::string> again =
        seams_.engine ? seams_.engine(app_) : std::expected<engine::TranscriptionEngine, std::string>(std::unexpected(std::string("No engine")));
    if (again && again->is_model_loaded()) {
      // The batch in hand keeps the size it was formed with; the new engine's merging rule applies
      // from the next batch on.
      engine_ = std::move(*again);
      describe_engine();
      brisel_core::log::info(kTarget, "✅ Worker {}: {} model '{}' loaded again", kWorkerId, label_, model_);
      return true;
    }
    // Two ways to fail: the engine could not be had, with its own error text, or it came back
    // without a model.
    const std::string reason = again ? std::string("No transcription model is loaded") : again.error();
    brisel_core::log::error(kTarget, "Worker {}: the model could not be loaded again: {}", kWorkerId, reason);
    // Each later batch may fail in the same way, so without this flag a long backlog would repeat
    // the same error event.
    if (!reload_failure_reported_) {
      reload_failure_reported_ = true;
      record_flow::failure::record_engine_failed(app_, reason);
      const std::string error = TranscriptionError::engine_failed(reason).display();
      emit_quietly(app_, "transcription-error",
                   nlohmann::json{{"actionable", false}, {"error", error}, {"phase", "active"}, {"userMessage", "Transcription failed: " + error}});
    }
    return false;
  }

  // Sends the recognised text as a transcript update placed at start, in seconds of the recording.
  // The first line that has text also announces that speech was detected.
  void emit_line(const ChunkTranscript& result, double start, double duration) {
    brisel_core::log::info(kTarget, "🔍 Worker {} transcription result: {} chars, confidence={}, partial={}", kWorkerId, result.text.size(),
                           confidence_text(result.confidence), result.partial);
    // Text of white space alone ends here, before a sequence number is taken or speech is reported
    // as detected.
    if (result.text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return;
    brisel_core::log::info(kTarget, "✅ Worker {} transcribed {} chars (confidence: {}, partial: {})", kWorkerId, result.text.size(),
                           confidence_text(result.confidence), result.partial);
    // exchange returns the previous value, so only the first caller that finds false sends the
    // event.
    if (!live_->speech_detected_emitted.exchange(true)) {
      try {
        app_.emit("speech-detected", nlohmann::json{{"message", "Speech activity detected"}});
        brisel_core::log::info(kTarget, "🎤 ✅ First speech detected - successfully emitted speech-detected event");
      } catch (const std::exception& e) {
        brisel_core::log::error(kTarget, "🎤 ❌ Failed to emit speech-detected event: {}", e.what());
      }
    } else {
      brisel_core::log::debug(kTarget, "🔍 Speech already detected in this session, not re-emitting");
    }
    TranscriptUpdate update;
    // Taken only once a line is certain to be built, so empty results leave no gaps in the
    // numbering.
    update.sequence_id = live_->sequence.fetch_add(1);
    // Stored under the same start time that the update carries, which ties the score to its line.
    if (result.confidence) live_->confidences.record(*result.confidence, start);
    update.text = result.text;
    update.timestamp = utc_time_of_day(std::chrono::system_clock::now());
    update.chunk_start_time = start;
    update.is_partial = result.partial;
    if (result.confidence) {
      update.confidence = result.confidence->confidence;
      // The offsets describe the uncertain word and are passed on only together with it.
      if (result.confidence->uncertain_word) {
        update.uncertain_word = result.confidence->uncertain_word;
        update.uncertain_start = result.confidence->uncertain_start;
        update.uncertain_end = result.confidence->uncertain_end;
      }
    }
    update.audio_start_time = start;
    update.audio_end_time = start + duration;
    update.duration = duration;
    try {
      shell::emit_text(app_.events(), "transcript-update", transcript_update_text(update));
    } catch (const std::exception& e) {
      brisel_core::log::error(kTarget, "Worker {}: Failed to emit transcript update: {}", kWorkerId, e.what());
    }
  }

  // Counts a transcribed or failed batch, then reports progress and checks the backlog. The count
  // must come first, since the figures below are read from it.
  void finish_batch(std::size_t n, std::uint64_t chunk_id) {
    add_completed(*live_, n);
    const std::uint64_t completed = live_->completed.load();
    const std::uint64_t queued = live_->queued.load();
    // A batch can jump past a multiple of five, so the quotients before and after are compared.
    // With n = 3 and completed = 11, 8 / 5 is 1 and 11 / 5 is 2, and the line is logged.
    if (completed / 5 != (completed - n) / 5 || chunk_id % 10 == 0 || shared_->input_finished.load()) {
      brisel_core::log::info(kTarget, "Worker {}: Progress {}/{} chunks ({:.1f}%)", kWorkerId, completed, queued,
                             double(completed) / double(std::max<std::uint64_t>(queued, 1)) * 100.0);
    }
    // Fetches what arrived during recognition so that the number of batches reflects the present
    // backlog.
    pull_waiting();
    const std::size_t batches = batches_pending();
    // The counters are unsigned, so the comparison keeps the difference from wrapping around.
    const std::uint64_t backlog = queued > completed ? queued - completed : 0;
    std::optional<std::uint64_t> reported;
    if (auto average = average_ms()) {
      // With nothing outstanding the plain average is reported, which also keeps the division
      // below away from a backlog of 0.
      if (completed >= queued) {
        reported = *average;
      } else {
        // Spreads the time of the remaining passes over the waiting segments, so that segments
        // times this value gives the real work. At 3000 ms a pass, 2 batches holding 6 segments
        // give 1000 ms each, 6 s in total. The result is kept at 1 ms or more.
        const double spread = double(*average) * double(std::max<std::size_t>(batches, 1)) / double(backlog);
        reported = std::max<std::uint64_t>(saturating_round(spread), 1);
      }
    }
    emit_transcription_progress(app_, kWorkerId, completed, queued, reported);
    warn_if_falling_behind(backlog, batches);
  }

  // Warns once per task when the waiting work is estimated at more than 30 s. An average of 8000
  // ms and 4 batches give 32 s, which is enough.
  void warn_if_falling_behind(std::uint64_t backlog, std::size_t batches) {
    const auto average = average_ms();
    // No estimate is possible before the first timed pass, and after the input has ended the
    // warning is not given.
    if (!average || shared_->input_finished.load()) return;
    const double estimate = double(*average) * double(batches) / 1000.0;
    // The exchange stands last on purpose: it marks the warning as given, which may happen only
    // when the other conditions hold.
    if (backlog < 2 || !(estimate > 30.0) || live_->falling_behind_warned.exchange(true)) return;
    brisel_core::log::warn(kTarget, "🐢 Transcription is falling behind: {} chunks waiting, about {:.1f} s of work for {} model '{}'", backlog, estimate,
                           label_, model_);
    // Another provider is suggested only to users of Whisper; for the others the field is null.
    const bool whisper = engine_.kind() == engine::TranscriptionEngine::Kind::Whisper;
    // The pages read the model under "model"; "mode" stays for earlier readers.
    emit_quietly(app_, "transcription-falling-behind",
                 nlohmann::json{{"provider", label_},
                                {"mode", model_},
                                {"model", model_},
                                {"backlog", backlog},
                                {"est_seconds", saturating_round(estimate)},
                                {"suggest_provider", whisper ? nlohmann::json("parakeet") : nlohmann::json(nullptr)}});
  }

  shell::AppHandle& app_;
  std::shared_ptr<LiveProgress> live_;
  std::shared_ptr<TaskShared> shared_;
  engine::TranscriptionEngine engine_;
  WorkerSeams seams_;
  std::string label_;
  std::string model_;
  bool merging_ = false;
  // Segments taken from the channel but not yet in a batch, oldest first.
  std::deque<AudioChunk> pending_;
  std::uint64_t total_ms_ = 0;
  std::uint64_t timed_ = 0;
  // Empty until run() fetches it, so step() must not be called before.
  std::shared_ptr<std::atomic<bool>> skip_;
  bool reload_failure_reported_ = false;
};

// How much prompt the engine's loaded model reads; asked at every refresh, since the worker may
// load another model meanwhile. Only Whisper takes a prompt.
std::optional<brisel_core::dictionary::PromptWindow> prompt_window_of(const engine::TranscriptionEngine& engine) {
  if (engine.kind() != engine::TranscriptionEngine::Kind::Whisper) return std::nullopt;
  // Index 0 is the Whisper engine in the variant. The check above keeps std::get from throwing for
  // another kind.
  return std::get<0>(engine.held)->prompt_window();
}

// Loops until the input has finished, building the prompt anew after each wait of kPromptRefresh.
// Until the first build is done the worker transcribes without a prompt.
void refresh_prompt(std::shared_ptr<TaskShared> shared, std::shared_ptr<brisel_core::database::Pool> pool, brisel_core::sync::Clock& clock,
                    const engine::TranscriptionEngine& engine) {
  for (;;) {
    // Built outside the lock because it works on the database; the worker waits only for the short
    // swap below.
    auto prompt = brisel_core::dictionary::build_initial_prompt(*pool, prompt_window_of(engine));
    {
      std::unique_lock lock(shared->prompt_mutex);
      shared->prompt = std::move(prompt);
    }
    std::unique_lock lock(shared->refresh_mutex);
    // The end of the input wakes the refresher at once, so it does not hold a thread for the
    // rest of its wait after the recording.
    clock.wait_for(lock, shared->refresh_wake, kPromptRefresh, [&] { return shared->input_finished.load(); });
    // The wait also returns when its time is up, so the flag decides between another round and the
    // end.
    if (shared->input_finished.load()) return;
  }
}

// Prepares the shared progress for a new recording. drain_started goes down before the counters
// are cleared, because 0 of 0 with the flag still up would pass for a finished drain. The sequence
// counter and the speech-detected flag are left as they are.
void reset_task_state(shell::AppHandle& app, LiveProgress& live) {
  live.skip->store(false);
  live.confidences.reset();
  live.drain_started.store(false);
  live.skipped.store(0);
  live.falling_behind_warned.store(false);
  live.queued.store(0);
  live.completed.store(0);
  record_flow::failure::reset(app);
}

// While the task runs, the application's end stops a recognition under way (the skip flag is its
// abort flag) and wakes the prompt's refresher.
class EndWatch {
 public:
  EndWatch(shell::AppHandle& app, std::shared_ptr<LiveProgress> live) : ending_(app.ending()) {
    // The callback holds its own reference to the progress record, which keeps the record alive
    // for as long as the callback is registered.
    id_ = ending_->on_cancel([live = std::move(live)] { live->skip->store(true); });
  }
  // Takes the callback off the token, so that it does not stay registered after the task.
  ~EndWatch() { ending_->remove_on_cancel(id_); }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  bool ended() const { return ending_->is_cancelled(); }

 private:
  std::shared_ptr<brisel_core::sync::CancelToken> ending_;
  std::uint64_t id_ = 0;
};

// The next segment of the input, or none once it has ended or the application's end began.
std::optional<AudioChunk> next_segment(recording_state::AudioReceiver& input, const EndWatch& end) {
  // Waits in pieces of 100 ms. A timeout is neither a chunk nor Closed and leads to another look
  // at the ending; once that has begun, segments still in the input are left there.
  while (!end.ended()) {
    auto got = input.recv_for(kEndingLook);
    if (auto* chunk = std::get_if<AudioChunk>(&got)) return std::move(*chunk);
    if (std::holds_alternative<shell::Closed>(got)) return std::nullopt;
  }
  return std::nullopt;
}

// Runs a recording's whole transcription on the calling thread: engine, refresher, worker,
// forwarding, then the wait for the worker and the final count.
void run_dispatcher(shell::AppHandle& app, recording_state::AudioReceiver input, WorkerSeams seams) {
  brisel_core::log::info(kTarget, "🚀 Starting optimized parallel transcription task - guaranteeing zero chunk loss");
  const auto shared_live = shared_live_progress(app);
  LiveProgress& live = *shared_live;
  // Must come before EndWatch is made. The other way round, a skip flag raised by the
  // application's end could be cleared again.
  reset_task_state(app, live);
  const EndWatch end(app, shared_live);

  // No segment is read until the engine is there; meanwhile they wait in the input channel.
  auto engine = seams.engine ? seams.engine(app) : std::expected<engine::TranscriptionEngine, std::string>(std::unexpected(std::string("No engine")));
  if (!engine) {
    brisel_core::log::error(kTarget, "Failed to initialize transcription engine: {}", engine.error());
    record_flow::failure::record_engine_unavailable(app, engine.error());
    emit_quietly(app, "transcription-error",
                 nlohmann::json{{"error", engine.error()},
                                {"userMessage", "Recording failed: Unable to initialize speech recognition. Please check your model settings."},
                                {"actionable", true},
                                {"phase", "active"}});
    // Closing the input drops what is in it and makes later sends fail.
    { auto closed = std::move(input); }
    // Nothing was queued, so raising this flag makes the drain complete at once, and
    // wait_for_drain does not sit out its deadline.
    live.drain_started.store(true);
    live.notify_drain();
    return;
  }

  // The channel has no limit, so a slow engine does not stop the dispatcher from taking segments
  // off the recorder.
  auto [work_tx, work_rx] = shell::unbounded_channel<AudioChunk>();
  auto shared = std::make_shared<TaskShared>();
  shared->work.emplace(std::move(work_rx));
  std::future<void> refresher;
  // Without a database there is no refresher: the prompt stays empty and the future invalid, hence
  // the valid() checks before waiting.
  if (auto state = app.state().get<state::AppState>(); state && state->db_manager) {
    auto pool = state->pool();
    auto done = std::make_shared<std::promise<void>>();
    refresher = done->get_future();
    app.runtime().spawn_blocking([shared, pool, clock = seams.clock, done, engine = *engine] {
      refresh_prompt(shared, pool, *clock, engine);
      done->set_value();
    });
  }

  brisel_core::log::info(kTarget, "📊 Starting {} transcription worker{} (serial mode for ordered emission)", 1, "");
  auto worker_done = std::make_shared<std::promise<void>>();
  auto worker_future = worker_done->get_future();
  const bool worker_started = app.link().spawn_blocking([shared, engine = std::move(*engine), seams, worker_done](shell::AppHandle& app) mutable {
    // An exception must not leave this thread's function. It travels through the promise and comes
    // out at worker_future.get() in the dispatcher.
    try {
      Worker(app, shared, std::move(engine), std::move(seams)).run();
      worker_done->set_value();
    } catch (...) {
      worker_done->set_exception(std::current_exception());
    }
  });
  // Refused only once the application has ended; a worker let go unrun has nothing to wait for.
  if (!worker_started) worker_done->set_value();

  {
    // Held in an optional so that the channel can be closed at an exact point by resetting it.
    std::optional<shell::Sender<AudioChunk>> sender(std::move(work_tx));
    while (auto chunk = next_segment(input, end)) {
      // Counted before sending, since the worker could otherwise finish the segment first and
      // completed would run ahead of queued.
      const std::uint64_t queued = live.queued.fetch_add(1) + 1;
      brisel_core::log::debug(kTarget, "📥 Dispatching chunk {} to workers (total queued: {})", chunk->chunk_id, queued);
      if (!sender->send(std::move(*chunk))) brisel_core::log::error(kTarget, "❌ Failed to send chunk to workers - this should not happen!");
    }
    // The flag before the close: the worker ends only once it sees the flag.
    shared->input_finished.store(true);
    // Raised only after the last segment was counted. From here on queued no longer grows, so
    // completed reaching it means the end.
    live.drain_started.store(true);
    sender.reset();
  }
  {
    // Locking once makes sure the refresher is either asleep and gets the notification, or has yet
    // to test the flag and will see it set.
    std::lock_guard lock(shared->refresh_mutex);
  }
  shared->refresh_wake.notify_all();
  // Needed for a recording without segments, or one already caught up, where no further completed
  // count would wake the waiters.
  live.notify_drain();
  const std::uint64_t total = live.queued.load();
  brisel_core::log::info(kTarget, "📭 Input finished with {} total chunks queued. Waiting for all {} workers to complete...", total, 1);
  emit_quietly(app, "transcription-queue-complete",
               nlohmann::json{{"total_chunks", total}, {"message", fmt::format("{} chunks queued for processing - waiting for completion", total)}});

  if (end.ended()) {
    // The application ends with the recording: the worker stops at its next segment, and nothing
    // of the rest is counted, reported or sent.
    try {
      // get() waits for the worker and rethrows its exception, which no longer matters when the
      // application is closing.
      worker_future.get();
    } catch (...) {
    }
    if (refresher.valid()) refresher.wait();
    brisel_core::log::info(kTarget, "Transcription task ended with the application ({} of {} chunks done)", live.completed.load(), total);
    return;
  }
  try {
    // A failure of the worker is only logged here. The count below then finds the segments it left
    // behind.
    worker_future.get();
    brisel_core::log::info(kTarget, "✅ Worker {} completed successfully", kWorkerId);
  } catch (const std::exception& e) {
    brisel_core::log::error(kTarget, "❌ Worker {} panicked: {}", kWorkerId, e.what());
  } catch (...) {
    brisel_core::log::error(kTarget, "❌ Worker {} panicked: {}", kWorkerId, "unknown failure");
  }

  // Compares the counters, allowing ten pauses of 100 ms, about one second, before the difference
  // is reported as lost.
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t queued = live.queued.load();
    const std::uint64_t completed = live.completed.load();
    if (queued == completed) {
      brisel_core::log::info(kTarget, "🎉 ALL {} chunks processed successfully - ZERO chunks lost!", queued);
      break;
    }
    if (attempt < 10) {
      brisel_core::log::warn(kTarget, "⚠️ Chunk count mismatch (attempt {}): {} queued, {} completed - waiting for stragglers...", attempt + 1, queued,
                             completed);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    brisel_core::log::error(kTarget, "❌ CRITICAL: After {} attempts, chunk loss detected: {} queued, {} completed", attempt, queued, completed);
    // With 12 queued and 9 completed, 3 are lost. The comparison prevents a wrapped difference.
    const std::uint64_t lost = queued > completed ? queued - completed : 0;
    // Recorded as a failure of the recording, in words meant for the user; the event below carries
    // the numbers.
    record_flow::failure::record(app, lost == 1 ? std::string("Some of the audio was still waiting to be transcribed when the recording ended.")
                                                : fmt::format("{} pieces of audio were still waiting to be transcribed when the recording ended.", lost));
    emit_quietly(app, "transcript-chunk-loss-detected",
                 nlohmann::json{{"chunks_queued", queued},
                                {"chunks_completed", completed},
                                {"chunks_lost", lost},
                                {"message", "Some transcript chunks may have been lost during shutdown"}});
    break;
  }
  // The task's future becomes ready only after the refresher has stopped using the database pool.
  if (refresher.valid()) refresher.wait();
  brisel_core::log::info(kTarget, "✅ Parallel transcription task completed - all workers finished, ready for model unload");
}

}  // namespace

WorkerSeams WorkerSeams::defaults() {
  WorkerSeams seams;
  // Wrapped in a lambda so that the engine is looked up at each call, both at the start and when
  // the worker loads a model again.
  seams.engine = [](shell::AppHandle& app) { return engine::get_or_init_transcription_engine(app); };
  return seams;
}

std::future<void> start_transcription_task(shell::AppHandle& app, recording_state::AudioReceiver receiver) {
  return start_transcription_task_with(app, std::move(receiver), WorkerSeams::defaults());
}

// Starts the dispatcher on a blocking thread and returns a future that becomes ready when the task
// is over. A failure inside the task is logged and does not come out of the future.
std::future<void> start_transcription_task_with(shell::AppHandle& app, recording_state::AudioReceiver receiver, WorkerSeams seams) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // A task let go unrun (the application ended first) is ready at once: its input closes with it.
  struct Ready {
    // The promise while it is still unfulfilled; null after the task has fulfilled it itself.
    std::shared_ptr<std::promise<void>> done;
    ~Ready() {
      if (done) done->set_value();
    }
  };
  (void)app.link().spawn_blocking([receiver = std::move(receiver), seams = std::move(seams), ready = std::make_shared<Ready>(done)](shell::AppHandle& app) mutable {
    try {
      run_dispatcher(app, std::move(receiver), std::move(seams));
    } catch (const std::exception& e) {
      brisel_core::log::error(kTarget, "Transcription task failed: {}", e.what());
    }
    // The pointer is emptied before the promise is set. Otherwise the destructor of Ready would
    // set it a second time, and the exception from that would end the process.
    std::exchange(ready->done, nullptr)->set_value();
  });
  return future;
}

// Gives up the remaining backlog and returns how many segments were unfinished at that moment, the
// batch under way included. It only raises the flag: the worker then counts the rest as skipped,
// and the next task's reset lowers the flag.
std::expected<std::uint64_t, std::string> skip_pending_transcription(shell::AppHandle& app) {
  LiveProgress& live = live_progress(app);
  // Refused while segments still come in, because the flag would also drop speech that has not
  // been recorded yet.
  if (!live.drain_started.load()) return std::unexpected(std::string("The recording is still running; there is no transcription backlog to skip"));
  const std::uint64_t queued = live.queued.load();
  const std::uint64_t completed = live.completed.load();
  const std::uint64_t pending = queued > completed ? queued - completed : 0;
  live.skip->store(true);
  brisel_core::log::info(kTarget, "⏭️ Skipping transcription of {} unfinished chunk(s)", pending);
  return pending;
}

DrainProgress drain_progress(shell::AppHandle& app) {
  const LiveProgress& live = live_progress(app);
  // The four values are read one after another while the worker may be running, so they need not
  // belong to the same instant.
  return DrainProgress{live.queued.load(), live.completed.load(), live.skipped.load(), live.drain_started.load()};
}

// Blocks until the input has ended and the segments are dealt with, or until the deadline; false
// means the deadline came first.
bool wait_for_drain(shell::AppHandle& app, std::chrono::steady_clock::time_point deadline) {
  LiveProgress& live = live_progress(app);
  std::unique_lock lock(live.drain_mutex);
  // drain_started is part of the condition because completed often equals queued in the middle of
  // a recording, whenever the worker has caught up.
  return live.drain_changed.wait_until(lock, deadline, [&live] { return live.drain_started.load() && live.completed.load() >= live.queued.load(); });
}

// --- merging ---

std::size_t merge_batch_size(const std::deque<AudioChunk>& queue, std::size_t first) {
  // Past the end there is no batch; for a valid index the result is at least 1.
  if (first >= queue.size()) return 0;
  const AudioChunk& head = queue[first];
  // Running length of the joined audio. Three segments of 10 s starting at 0, 11 and 22 s give 10,
  // then 20.3, then 30.6, which is over 28, so the batch holds two.
  double merged = seconds_of(head);
  double previous_end = head.timestamp + merged;
  std::size_t count = 1;
  for (std::size_t i = first + 1; i < queue.size(); ++i) {
    const AudioChunk& next = queue[i];
    merged += kJoinSilence;
    // Samples of different rates cannot stand in one buffer, as the joined chunk has a single
    // rate.
    if (next.sample_rate != head.sample_rate) break;
    // The pause runs from the end of the previous segment: one ending at 12.0 s and the next
    // starting at 16.5 s are 4.5 s apart and stay separate.
    if (next.timestamp - previous_end > kMaxGap) break;
    const double length = seconds_of(next);
    merged += length;
    if (merged > kMaxMerged) break;
    previous_end = next.timestamp + length;
    ++count;
  }
  return count;
}

// Walks the queue by the same rule the worker uses, so the estimate matches the real passes. Each
// step moves on by at least one segment, which makes the loop end.
std::size_t count_merge_batches(const std::deque<AudioChunk>& queue) {
  std::size_t batches = 0;
  for (std::size_t at = 0; at < queue.size(); at += merge_batch_size(queue, at)) ++batches;
  return batches;
}

// Joins the batch into one chunk that keeps the first segment's id, timestamp and sample rate. It
// expects segments of one rate, as merge_batch_size selects them; an empty batch gives none.
std::optional<AudioChunk> merge_chunks(std::vector<AudioChunk> chunks) {
  if (chunks.empty()) return std::nullopt;
  if (chunks.size() == 1) return std::move(chunks.front());
  AudioChunk merged = std::move(chunks.front());
  const double silence = double(merged.sample_rate) * kJoinSilence;
  // At 16000 Hz the gap is 4800 zero samples. The comparison keeps the conversion to an integer
  // within range.
  const std::size_t gap = silence >= double(std::numeric_limits<std::size_t>::max()) ? std::numeric_limits<std::size_t>::max() : std::size_t(silence);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    merged.data.insert(merged.data.end(), gap, 0.0f);
    merged.data.insert(merged.data.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  return merged;
}

// Sends the counters as an event. The percentage is cut off, not rounded: 2 of 3 gives 66, and an
// empty queue counts as 100.
void emit_transcription_progress(shell::AppHandle& app, std::uint32_t worker_id, std::uint64_t completed, std::uint64_t queued,
                                 std::optional<std::uint64_t> avg_chunk_ms) {
  std::uint32_t percentage = 100;
  if (queued != 0) {
    const double p = double(completed) / double(queued) * 100.0;
    // Clamped to what 32 bits hold, because converting a double outside that range is undefined.
    percentage = static_cast<std::uint32_t>(std::clamp(p, 0.0, 4294967295.0));
  }
  emit_quietly(app, "transcription-progress",
               nlohmann::json{{"worker_id", worker_id},
                              {"chunks_completed", completed},
                              {"chunks_queued", queued},
                              {"progress_percentage", percentage},
                              {"message", fmt::format("Worker {} processing... ({}/{})", worker_id, completed, queued)},
                              {"avg_chunk_ms", avg_chunk_ms ? nlohmann::json(*avg_chunk_ms) : nlohmann::json(nullptr)},
                              {"chunks_skipped", live_progress(app).skipped.load()}});
}

// Wall-clock time in UTC without the date: 90061 seconds after the epoch give 01:01:01. Times
// before the epoch give midnight, so no negative parts are printed.
std::string utc_time_of_day(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) return "00:00:00";
  return fmt::format("{:02}:{:02}:{:02}", (secs / 3600) % 24, (secs / 60) % 60, secs % 60);
}

// --- the update record ---

namespace {

// Builds the record for either JSON type, so both outputs have the same fields. Absent optional
// values appear as null and their keys stay present.
template <typename Json>
Json update_object(const TranscriptUpdate& u) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"text", u.text},
                       {"timestamp", u.timestamp},
                       {"source", u.source},
                       {"sequence_id", u.sequence_id},
                       {"chunk_start_time", u.chunk_start_time},
                       {"is_partial", u.is_partial},
                       {"confidence", u.confidence ? Json(shortest(*u.confidence)) : Json(nullptr)},
                       {"uncertain_word", opt(u.uncertain_word)},
                       {"uncertain_start", opt(u.uncertain_start)},
                       {"uncertain_end", opt(u.uncertain_end)},
                       {"audio_start_time", u.audio_start_time},
                       {"audio_end_time", u.audio_end_time},
                       {"duration", u.duration}};
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup when an update is converted; this type
// sorts the keys by name.
void to_json(nlohmann::json& out, const TranscriptUpdate& u) { out = update_object<nlohmann::json>(u); }

// Uses the ordered type, so the fields come out in the sequence written above. Invalid UTF-8 in
// the text is replaced rather than thrown as an error, which would lose the whole line.
std::string transcript_update_text(const TranscriptUpdate& u) {
  return update_object<nlohmann::ordered_json>(u).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads an update back and checks its types. A missing required key makes at() throw; the handler
// at the end turns that into an error text, so callers get no JSON exception.
std::expected<TranscriptUpdate, std::string> transcript_update_from_json(const nlohmann::json& p) {
  if (!p.is_object()) return std::unexpected(std::string("a transcript update is a JSON object"));
  try {
    TranscriptUpdate u;
    u.text = p.at("text").get<std::string>();
    u.timestamp = p.at("timestamp").get<std::string>();
    u.source = p.at("source").get<std::string>();
    const auto& seq = p.at("sequence_id");
    // Negative numbers and fractions are refused here, since get would convert them without
    // complaint.
    if (!seq.is_number_unsigned()) return std::unexpected(std::string("sequence_id must be an unsigned integer"));
    u.sequence_id = seq.get<std::uint64_t>();
    auto number = [&](const char* key) {
      const auto& v = p.at(key);
      // Thrown as a JSON error so that it reaches the same handler as a missing key.
      if (!v.is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a number", &v);
      return v.get<double>();
    };
    u.chunk_start_time = number("chunk_start_time");
    u.is_partial = p.at("is_partial").get<bool>();
    u.audio_start_time = number("audio_start_time");
    u.audio_end_time = number("audio_end_time");
    u.duration = number("duration");
    // A missing key and an explicit null mean the same: the field stays empty.
    auto optional = [&](const char* key) -> const nlohmann::json* {
      auto it = p.find(key);
      return it == p.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* c = optional("confidence")) {
      if (!c->is_number()) return std::unexpected(std::string("confidence must be a number"));
      u.confidence = c->get<float>();
    }
    if (auto* w = optional("uncertain_word")) u.uncertain_word = w->get<std::string>();
    for (auto [key, field] : {std::pair{"uncertain_start", &u.uncertain_start}, std::pair{"uncertain_end", &u.uncertain_end}}) {
      if (auto* v = optional(key)) {
        // The range is tested before narrowing; 4294967296 would otherwise turn into 0.
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(std::string(key) + " must be an unsigned 32-bit integer");
        }
        *field = v->get<std::uint32_t>();
      }
    }
    return u;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<TranscriptUpdate, std::string> parse_transcript_update(std::string_view text) {
  // Parsing without exceptions marks bad input as discarded. Further text after the first value
  // also counts as bad input.
  nlohmann::json payload = nlohmann::json::parse(text, nullptr, false);
  if (payload.is_discarded()) return std::unexpected(std::string("not one JSON value"));
  return transcript_update_from_json(payload);
}

}  // namespace app_lib::audio::transcription::worker
