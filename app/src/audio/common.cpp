/*
 * Holds shared steps for turning recognised speech into stored transcripts, and for keeping a
 * batch's engine unload apart from other holders of one process-wide lock. That lock hands out
 * tickets; a guard owns one turn and gives it back on destruction, and the unload checks for a
 * running recording only once it has its turn. Recognised pieces become transcript segments in the
 * same order, gain confidence values looked up by rounded start time, and are written as JSON.
 * Long speech segments are cut near quiet spots, with times interpolated so that the pieces stay
 * contiguous.
 */
#include "audio/common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

#include "audio/running_recording.h"
#include "database/date_time.h"
#include "log/log.h"
#include "sessions/confidence.h"
#include "shell/store.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace app_lib::audio::common {

namespace {
constexpr auto kTarget = "app_lib::audio::common";
}

// A ticket lock: holders are served in the order they asked, and any thread may release.
struct EngineLifecycleGuard::Lock {
  std::mutex mutex;
  std::condition_variable turn;
  // The lock is free when both counters are equal. With next_ticket 3 and serving 1, ticket 1
  // holds the lock, ticket 2 waits, and the queue length is 2.
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;

  void acquire() {
    std::unique_lock lock(mutex);
    const auto ticket = next_ticket++;
    // The predicate also covers spurious wake-ups and a turn that came before the wait began.
    turn.wait(lock, [&] { return serving == ticket; });
  }
  std::uint64_t queue_length() {
    std::lock_guard lock(mutex);
    return next_ticket - serving;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      ++serving;
    }
    // Waiters share one condition variable but wait for different tickets. Waking just one could
    // pick a thread whose turn it is not; it would sleep again and the rightful one would never
    // wake.
    turn.notify_all();
  }
};

// Moving empties the source's lock_, so its destructor releases nothing and each ticket is given
// back once.
EngineLifecycleGuard::EngineLifecycleGuard(EngineLifecycleGuard&&) noexcept = default;
EngineLifecycleGuard& EngineLifecycleGuard::operator=(EngineLifecycleGuard&& other) noexcept {
  // Without this test a self-move would release the turn while the guard went on holding lock_,
  // and the destructor would release it a second time.
  if (this != &other) {
    if (lock_) lock_->release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}
EngineLifecycleGuard::~EngineLifecycleGuard() {
  if (lock_) lock_->release();
}

namespace {

const std::shared_ptr<EngineLifecycleGuard::Lock>& lifecycle_lock() {
  // Made once, race-free, on first use; it lives for the rest of the process.
  static const auto lock = std::make_shared<EngineLifecycleGuard::Lock>();
  return lock;
}

}  // namespace

void RunCancel::renew() {
  // Replaces the token instead of resetting it: work that took the earlier token keeps it,
  // cancelled or not, and a later cancel() reaches only the new one.
  std::lock_guard lock(mutex_);
  token_ = std::make_shared<brisel_core::sync::CancelToken>();
}

void RunCancel::cancel() {
  // The copy keeps the token alive if renew() replaces it meanwhile. A callback that calls back
  // into this object would deadlock if mutex_ were still held.
  std::shared_ptr<brisel_core::sync::CancelToken> current;
  {
    std::lock_guard lock(mutex_);
    current = token_;
  }
  current->cancel();  // outside the lock: its callbacks run here
}

std::shared_ptr<brisel_core::sync::CancelToken> RunCancel::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

// Blocks until the caller's turn. The lock is not recursive: a thread that already holds a guard
// and asks again waits for its own release, forever.
EngineLifecycleGuard acquire_engine_lifecycle_lock() {
  const auto& lock = lifecycle_lock();
  lock->acquire();
  return EngineLifecycleGuard(lock);
}

// Counts the holder too: 0 means free, 1 means held with nobody waiting. The number may be
// outdated as soon as it is returned.
std::uint64_t engine_lifecycle_queue_length() { return lifecycle_lock()->queue_length(); }

// The match is exact and case-sensitive; no provider, or an unknown one, gives Whisper.
BatchEngine batch_engine_for_provider(std::optional<std::string_view> provider) {
  if (provider == "parakeet") return BatchEngine::Parakeet;
  if (provider == "tolmar") return BatchEngine::Tolmar;
  return BatchEngine::Whisper;
}

namespace {

std::mutex g_unloaders_mutex;
// Indexed by the BatchEngine value, so a further engine needs a larger array. An empty entry means
// that nothing is registered and the unload is skipped.
std::array<EngineUnloader, 3> g_unloaders;

// Returns a copy, so the unloader runs without g_unloaders_mutex held.
EngineUnloader unloader_for(BatchEngine engine) {
  std::lock_guard lock(g_unloaders_mutex);
  return g_unloaders[static_cast<std::size_t>(engine)];
}

std::string_view engine_name(BatchEngine engine) {
  switch (engine) {
    case BatchEngine::Whisper: return "Whisper";
    case BatchEngine::Parakeet: return "Parakeet";
    case BatchEngine::Tolmar: return "Tolmar";
  }
  return "unknown";
}

}  // namespace

void set_engine_unloader(BatchEngine engine, EngineUnloader unloader) {
  std::lock_guard lock(g_unloaders_mutex);
  g_unloaders[static_cast<std::size_t>(engine)] = std::move(unloader);
}

void unload_engine_after_batch(shell::AppHandle& app, BatchEngine engine) {
  // Held until return, so also while the unloader runs. An unloader must therefore not take the
  // lifecycle lock itself, as it would wait for this very guard.
  auto guard = acquire_engine_lifecycle_lock();
  // Read under the lock: either a start ran first and this sees its recording, or this unload
  // runs first and the start then finds the engine slots as the unload left them.
  if (recording_commands::running_flags(app).recording.load()) {
    brisel_core::log::info(kTarget, "Skipping model unload after batch: recording in progress");
    return;
  }
  auto unload = unloader_for(engine);
  if (!unload) return;
  try {
    unload(app);
  } catch (const std::exception& e) {
    // The batch is over either way; a failed unload only leaves the model loaded.
    brisel_core::log::debug(kTarget, "{} unload after batch failed: {}", engine_name(engine), e.what());
  } catch (...) {
    brisel_core::log::debug(kTarget, "{} unload after batch failed", engine_name(engine));
  }
}

// Gives exactly one segment per piece, in order, even when trimming leaves the text empty; the
// scored variant relies on equal indexes. The timestamp is the moment of creation, not a position
// in the audio. A piece from 1500 to 4000 ms gets start 1.5, end 4.0 and duration 2.5 seconds.
std::vector<api::api::TranscriptSegment> create_transcript_segments(std::span<const RecognisedPiece> pieces) {
  std::vector<api::api::TranscriptSegment> segments;
  segments.reserve(pieces.size());
  for (const auto& piece : pieces) {
    api::api::TranscriptSegment segment;
    segment.id = "transcript-" + brisel_core::text::new_uuid_v4();
    segment.text = std::string(brisel_core::text::trim_unicode_space(piece.text));
    segment.timestamp = brisel_core::database::to_db_text(brisel_core::database::now_utc());
    const double start = piece.start_ms / 1000.0;
    const double end = piece.end_ms / 1000.0;
    segment.audio_start_time = start;
    segment.audio_end_time = end;
    segment.duration = end - start;
    segments.push_back(std::move(segment));
  }
  return segments;
}

// Rounds to whole milliseconds, halves away from zero: 1234.5 becomes 1235. The table's keys must
// be formed the same way or lookups miss. NaN shares key 0 with a start at zero.
std::int64_t confidence_key(double start_ms) {
  if (std::isnan(start_ms)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // Handled before llround, whose result is unspecified for values outside the integer's range.
  if (start_ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (start_ms <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return std::llround(start_ms);
}

std::vector<api::api::TranscriptSegment> create_scored_transcript_segments(std::span<const RecognisedPiece> pieces,
                                                                           const ConfidenceTable& table) {
  auto segments = create_transcript_segments(pieces);
  if (table.empty()) return segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto entry = table.find(confidence_key(pieces[i].start_ms));
    // A piece without an entry stays in the result, just without a score.
    if (entry == table.end()) continue;
    auto& segment = segments[i];
    const auto& scored = entry->second;
    segment.confidence = scored.confidence;
    if (scored.uncertain_word && scored.uncertain_start && scored.uncertain_end) {
      // The offsets were taken on the recogniser's text; trimming may have moved them.
      if (brisel_core::sessions::confidence::range_matches(segment.text, *scored.uncertain_word, *scored.uncertain_start,
                                                           *scored.uncertain_end)) {
        segment.uncertain_word = scored.uncertain_word;
        segment.uncertain_start = scored.uncertain_start;
        segment.uncertain_end = scored.uncertain_end;
      }
    }
    // clamp would let NaN through, so values that are not finite are removed, infinity included,
    // while 1.2 becomes 1.0. An uncertain word set above stays either way.
    if (std::isfinite(*segment.confidence)) {
      segment.confidence = std::clamp(*segment.confidence, 0.0f, 1.0f);
    } else {
      segment.confidence.reset();
    }
  }
  return segments;
}

namespace {

nlohmann::ordered_json seconds_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace

// No segments still produces a file, with an empty list and a total of 0. Confidence and uncertain
// words are not written.
std::expected<void, std::string> write_transcripts_json(const std::filesystem::path& folder,
                                                        std::span<const api::api::TranscriptSegment> segments) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    // An ordered object writes its keys in the order they are assigned, so reordering these lines
    // changes the file's layout.
    nlohmann::ordered_json object;
    object["audio_end_time"] = seconds_or_null(s.audio_end_time);
    object["audio_start_time"] = seconds_or_null(s.audio_start_time);
    object["duration"] = seconds_or_null(s.duration);
    object["id"] = s.id;
    object["sequence_id"] = i;
    object["text"] = s.text;
    object["timestamp"] = s.timestamp;
    list.push_back(std::move(object));
  }
  nlohmann::ordered_json file;
  file["last_updated"] = brisel_core::database::to_db_text(brisel_core::database::now_utc());
  file["segments"] = std::move(list);
  file["total_segments"] = segments.size();
  file["version"] = "1.0";
  // Texts that are not UTF-8 are written with U+FFFD rather than failing the whole file.
  const std::string text = file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto written = shell::write_file_atomically(folder / "transcripts.json", text);
  if (!written) return std::unexpected(written.error());
  brisel_core::log::info(kTarget, "Wrote transcripts.json with {} segments", segments.size());
  return {};
}

namespace {

// The sample counts match their durations only for 16 kHz audio.
constexpr std::size_t kQuietWindow = 1600;       // 100 ms
constexpr std::size_t kQuietStep = 160;          // 10 ms
constexpr std::size_t kSearchReach = 48'000;     // 3 s either side of the limit
constexpr std::size_t kMinPiece = 16'000;        // 1 s: no cut closer to a piece's start
constexpr std::size_t kLoudFallback = 16'000;    // without a quiet point, cut 1 s after the quietest
// On samples scaled to ±1 this is about -34 dB relative to full scale.
constexpr float kQuietRms = 0.02f;

// The window must not be empty, since its size is the divisor.
float window_rms(std::span<const float> window) {
  double sum = 0.0;
  for (const float s : window) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(window.size())));
}

}  // namespace

// max_samples is the point to cut around, not a strict ceiling: a cut may fall up to 3 s later, or
// about 4 s when nothing quiet is found. With 1,120,000 samples and a limit of 480,000, the first
// search covers 432,000 to 528,000; a quietest window starting at 470,400 puts the cut at 471,200.
std::vector<vad::SpeechSegment> split_segment_at_silence(const vad::SpeechSegment& segment, std::size_t max_samples) {
  const std::vector<float>& samples = segment.samples;
  const std::size_t n = samples.size();
  if (max_samples >= n) return {segment};

  // n is not zero here, as an empty segment returned above. A segment from 1000 to 71000 ms with
  // 1,120,000 samples gives 0.0625 ms each, so sample 471,200 lies at 30450 ms.
  const double ms_per_sample = (segment.end_ms - segment.start_ms) / static_cast<double>(n);
  const auto at = [&](std::size_t index) { return segment.start_ms + static_cast<double>(index) * ms_per_sample; };
  const auto piece = [&](std::size_t from, std::size_t to, double end_ms) {
    return vad::SpeechSegment{{samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to)},
                              at(from),
                              end_ms,
                              segment.confidence};
  };
  const std::size_t last_window = n >= kQuietWindow ? n - kQuietWindow : 0;

  std::vector<vad::SpeechSegment> pieces;
  std::size_t b = 0;
  for (;;) {
    if (max_samples >= n - b) {
      pieces.push_back(piece(b, n, segment.end_ms));
      break;
    }
    const std::size_t target = b + max_samples;
    // The comparison keeps the unsigned subtraction from wrapping when the target is less than 3 s
    // into the samples.
    const std::size_t lo = std::max(target >= kSearchReach ? target - kSearchReach : 0, b + kMinPiece);
    const std::size_t hi = std::min(last_window, target + kSearchReach);
    float best = std::numeric_limits<float>::max();
    std::size_t best_pos = target;
    // When no window fits, best keeps its huge start value, so the loud branch below cuts relative
    // to the target.
    if (hi >= lo + kQuietWindow) {
      for (std::size_t w = lo; w + kQuietWindow <= hi; w += kQuietStep) {
        const float rms = window_rms(std::span<const float>(samples).subspan(w, kQuietWindow));
        // The strict comparison keeps the earliest of equally quiet windows.
        if (rms < best) {
          best = rms;
          // Cutting in the window's middle leaves 50 ms of the quiet stretch on each side.
          best_pos = w + kQuietWindow / 2;
        }
      }
    }
    std::size_t cut = 0;
    if (best <= kQuietRms) {
      cut = best_pos;
      brisel_core::log::debug(kTarget, "Splitting at silence boundary: sample {} (RMS={:.4f})", cut, best);
    } else {
      cut = std::min(best_pos + kLoudFallback, n);
      brisel_core::log::debug(kTarget, "No silence near sample {} (quietest RMS={:.4f}); splitting at sample {}", target, best, cut);
    }
    // The next piece starts at at(cut) too, so neighbours meet without gap or overlap. The last
    // one takes the segment's own end, free of rounding.
    pieces.push_back(piece(b, cut, cut == n ? segment.end_ms : at(cut)));
    if (cut >= n) break;
    // The cut lies at least kMinPiece past b in both branches, so the loop ends even for a
    // max_samples of 0.
    b = cut;
  }
  return pieces;
}

// Labels each segment as kOwnVoice, in input order, without looking at its samples. Times go from
// milliseconds to seconds: 2500 becomes 2.5.
std::vector<brisel_core::engines::diarization::Segment> me_segments_from_vad(std::vector<vad::SpeechSegment> segments) {
  std::vector<brisel_core::engines::diarization::Segment> spans;
  spans.reserve(segments.size());
  for (auto& segment : segments) {
    spans.push_back({static_cast<float>(segment.start_ms / 1000.0), static_cast<float>(segment.end_ms / 1000.0),
                     brisel_core::engines::diarization::kOwnVoice});
    segment.samples = {};
  }
  return spans;
}

}  // namespace app_lib::audio::common
