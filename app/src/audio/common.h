// Shared audio helpers: the engine lifecycle lock, the rules that turn recognised text into
// transcript lines and `transcripts.json`, and the spans speaker separation starts from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/speech_segment.h"
#include "audio/transcript_line.h"
#include "engines/diarization.h"
#include "sync/cancel_token.h"
#include "whisper/confidence.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::common {

// --- Engine lifecycle lock ---
//
// Serialises a recording start (which needs its engine loaded and must keep it) with the unload
// of engines after batch work. The guard may move between threads; dropping it releases the lock.
// Holders are served in the order they asked.

class EngineLifecycleGuard {
 public:
  EngineLifecycleGuard(EngineLifecycleGuard&&) noexcept;
  EngineLifecycleGuard& operator=(EngineLifecycleGuard&&) noexcept;
  EngineLifecycleGuard(const EngineLifecycleGuard&) = delete;
  EngineLifecycleGuard& operator=(const EngineLifecycleGuard&) = delete;
  ~EngineLifecycleGuard();

  struct Lock;

 private:
  friend EngineLifecycleGuard acquire_engine_lifecycle_lock();
  explicit EngineLifecycleGuard(std::shared_ptr<Lock> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<Lock> lock_;
};

// Waits, without a time limit, until the process-wide lock is free and returns its guard. The lock
// is made on first use. Never fails.
EngineLifecycleGuard acquire_engine_lifecycle_lock();

// How many hold or wait for the lock right now (diagnostics; tests wait on it to order askers).
std::uint64_t engine_lifecycle_queue_length();

// --- Cancel of a slot's run ---
//
// The cancel request of the one run that holds a slot (an import, a re-transcription) as a token
// its waits on the network watch, beside the slot's flag that its steps look at: a cancel then
// ends an upload or a request left hanging at once, not at the next step. The run that claims the
// slot renews it; the cancel command cancels it.
class RunCancel {
 public:
  // A fresh token for the run that has just claimed the slot.
  void renew();
  // Cancels the current token.
  void cancel();
  // The current token, kept alive for as long as the caller holds it.
  std::shared_ptr<brisel_core::sync::CancelToken> token() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<brisel_core::sync::CancelToken> token_ = std::make_shared<brisel_core::sync::CancelToken>();
};

// Which engine a batch used.
enum class BatchEngine { Whisper, Parakeet, Tolmar };

// "parakeet" gives Parakeet, "tolmar" Tolmar, any other provider or none Whisper.
BatchEngine batch_engine_for_provider(std::optional<std::string_view> provider);

// How the batch unload reaches an engine: each engine module installs one that takes a reference
// to the application's engine (briefly locking its slot) and unloads it, doing nothing when the
// slot is empty. None installed means nothing to unload.
using EngineUnloader = std::function<void(shell::AppHandle&)>;
void set_engine_unloader(BatchEngine engine, EngineUnloader unloader);

// After a batch: under the lock, unloads the batch's engine unless a recording runs, which keeps
// it ("Skipping model unload after batch: recording in progress"). Blocks; never fails.
void unload_engine_after_batch(shell::AppHandle& app, BatchEngine engine);

// --- Transcript lines ---

// One piece of recognised text and where it lies in the audio.
struct RecognisedPiece {
  std::string text;
  double start_ms = 0.0;
  double end_ms = 0.0;
};

// One line per piece: a new "transcript-<uuid>" id, the text trimmed of Unicode white space, the
// current time as RFC 3339, start, end and duration in seconds; no confidence.
std::vector<api::api::TranscriptSegment> create_transcript_segments(std::span<const RecognisedPiece> pieces);

// How sure the recogniser was of a line, by the line's start in whole milliseconds.
using ConfidenceTable = std::unordered_map<std::int64_t, brisel_core::whisper::confidence::LineConfidence>;

// The key of a line starting at `start_ms`: rounded half away from zero, NaN as 0, saturating.
std::int64_t confidence_key(double start_ms);

// As create_transcript_segments, and each line whose start is in `table` takes its confidence
// (limited to 0..1; none when not finite) and, when the word still sits at its offsets in the
// trimmed text, its least certain word.
std::vector<api::api::TranscriptSegment> create_scored_transcript_segments(std::span<const RecognisedPiece> pieces,
                                                                           const ConfidenceTable& table);

// Writes the meeting folder's `transcripts.json` (pretty-printed, keys in alphabetical order:
// "last_updated", "segments", "total_segments", "version" "1.0"; each segment with
// "audio_end_time", "audio_start_time", "duration" (null when absent or not finite), "id",
// "sequence_id" (its position) and "text" and "timestamp"), replacing any earlier file in one step.
std::expected<void, std::string> write_transcripts_json(const std::filesystem::path& folder,
                                                        std::span<const api::api::TranscriptSegment> segments);

// --- Long utterances ---

// Import and re-transcription give the recogniser at most this many samples (25 s at 16 kHz).
inline constexpr std::size_t kMaxRecognitionSamples = 400'000;

// Cuts an utterance longer than `max_samples` into pieces of at most about that length, each cut
// at the quietest 100 ms within 3 s of the limit (never within 1 s of the piece's start); where
// nothing there is quiet, 1 s after the quietest point. The pieces cover every sample once, in
// order; their times are linear in the sample index and the last ends at the utterance's end.
std::vector<vad::SpeechSegment> split_segment_at_silence(const vad::SpeechSegment& segment, std::size_t max_samples);

// --- Speaker separation ---

// The detector's utterances on the user's own microphone as segments of the user's voice
// (cluster kOwnVoice), in order, their times narrowed to 32-bit seconds; their samples are
// released.
std::vector<brisel_core::engines::diarization::Segment> me_segments_from_vad(std::vector<vad::SpeechSegment> segments);

}  // namespace app_lib::audio::common
