// The live transcription worker: turns the speech segments of one running recording into
// "transcript-update" events, strictly in the order they arrive.
//
// One task per recording: a dispatcher that counts each segment and hands it on, exactly one
// worker (so lines come out in order), and a refresher of the vocabulary prompt. When segments
// pile up behind a slow Whisper call, the worker joins them (with 0.3 s of silence between) into
// one call of at most 28 s. When the input ends the worker drains what is left; the dispatcher
// then checks that every segment it counted was accounted for.
//
// The counters (`LiveProgress`) are the application's, so that the stop and the skip command can
// watch and steer the task of its running recording; each task start resets them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/running_recording.h"
#include "audio/transcription/confidence.h"
#include "audio/transcription/engine.h"
#include "audio/transcription/provider.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::audio::transcription::worker {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::transcription::worker";

using recording_state::AudioChunk;
using provider::LineConfidence;
using provider::TranscriptionError;

// The live task's progress, one per application (part of its recording's state), in its managed
// state from the first use.
struct LiveProgress {
  // Set once the worker announced the first detected speech of a recording; each start clears it.
  std::atomic<bool> speech_detected_emitted{false};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> completed{0};  // finished in any way, skipped included
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<bool> drain_started{false};  // the input of the current task has ended
  std::atomic<bool> falling_behind_warned{false};
  // Never reset: sequence ids keep increasing across the application's recordings.
  std::atomic<std::uint64_t> sequence{0};
  // The skip flag, shared with a running Whisper recognition as its abort flag.
  const std::shared_ptr<std::atomic<bool>> skip = std::make_shared<std::atomic<bool>>(false);

  // The confidence of every line the task emitted, for the save of the finished transcript.
  confidence::LiveCache confidences;

  // Wakes drain waiters at every completion and at the end of the input.
  std::mutex drain_mutex;
  std::condition_variable drain_changed;
  void notify_drain();
};
LiveProgress& live_progress(shell::AppHandle& app);
std::shared_ptr<LiveProgress> shared_live_progress(shell::AppHandle& app);

// One live transcript line: the payload of "transcript-update".
struct TranscriptUpdate {
  std::string text;
  std::string timestamp;  // UTC time of day, "HH:MM:SS"
  std::string source = "Audio";
  std::uint64_t sequence_id = 0;
  double chunk_start_time = 0.0;
  bool is_partial = false;
  std::optional<float> confidence{};
  std::optional<std::string> uncertain_word{};
  std::optional<std::uint32_t> uncertain_start{};
  std::optional<std::uint32_t> uncertain_end{};
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  bool operator==(const TranscriptUpdate&) const = default;
};
// Every key is written; absent values as null; a 32-bit confidence in its shortest form.
void to_json(nlohmann::json& out, const TranscriptUpdate& update);
// The event's payload text: as to_json, with the keys in the record's order (the pages and any
// other reader may rely on it, which a JSON value's sorted keys would not keep).
std::string transcript_update_text(const TranscriptUpdate& update);
// Reads a payload back: the four confidence keys may be missing or null, the other nine are required.
std::expected<TranscriptUpdate, std::string> transcript_update_from_json(const nlohmann::json& payload);
// As above from a payload text holding exactly one JSON object.
std::expected<TranscriptUpdate, std::string> parse_transcript_update(std::string_view text);

// How often a running task reads the vocabulary prompt again.
inline constexpr std::chrono::seconds kPromptRefresh{90};

// What a task runs on. Tests give their own engine and clock.
struct WorkerSeams {
  std::function<std::expected<engine::TranscriptionEngine, std::string>(shell::AppHandle&)> engine;
  // Times each transcription for the averages and the falling-behind estimate, and paces the
  // prompt's refresh.
  std::shared_ptr<brisel_core::sync::Clock> clock = brisel_core::sync::system_clock();
  static WorkerSeams defaults();
};

// Starts the task of one recording on the segments of `receiver`; the future is ready when the
// task has ended (after its final count check). The task reaches the application through its
// link: it stops when the application's end begins (`ending()`), transcribing and sending nothing
// more, and is never started once the application has ended.
std::future<void> start_transcription_task(shell::AppHandle& app, recording_state::AudioReceiver receiver);
std::future<void> start_transcription_task_with(shell::AppHandle& app, recording_state::AudioReceiver receiver, WorkerSeams seams);

// After the input has ended: counts every unfinished segment as skipped and ends a recognition in
// progress early; returns how many were unfinished. Before that: "The recording is still running;
// there is no transcription backlog to skip".
std::expected<std::uint64_t, std::string> skip_pending_transcription(shell::AppHandle& app);

// For a stop that drains the worker.
struct DrainProgress {
  std::uint64_t queued = 0;
  std::uint64_t completed = 0;
  std::uint64_t skipped = 0;
  bool input_finished = false;
};
DrainProgress drain_progress(shell::AppHandle& app);
// Waits until the input has ended and every queued segment is completed, or the deadline passes;
// true in the first case. Wakes at every completion, so a caller may also watch progress.
bool wait_for_drain(shell::AppHandle& app, std::chrono::steady_clock::time_point deadline);

// --- the merge rule ---

// The number of segments from `first` on that one Whisper call takes: the longest run in which
// every gap is at most 4.0 s, every rate equals the first's, and the joined length (0.3 s per
// join) stays at most 28.0 s. 0 when `first` is past the end.
std::size_t merge_batch_size(const std::deque<AudioChunk>& queue, std::size_t first = 0);
// How many calls the queue makes when the rule is applied from its front again and again.
std::size_t count_merge_batches(const std::deque<AudioChunk>& queue);
// The segments joined with 0.3 s of zeros between them, carrying the first one's timestamp, id,
// rate and device; nothing for an empty list.
std::optional<AudioChunk> merge_chunks(std::vector<AudioChunk> chunks);

// Emits "transcription-progress".
void emit_transcription_progress(shell::AppHandle& app, std::uint32_t worker_id, std::uint64_t completed, std::uint64_t queued,
                                 std::optional<std::uint64_t> avg_chunk_ms);

// "HH:MM:SS" of a wall-clock time in UTC; before 1970, "00:00:00".
std::string utc_time_of_day(std::chrono::system_clock::time_point now);

}  // namespace app_lib::audio::transcription::worker
