/*
 * Keeps the clock, pause, device, outage and error state of a recording and passes captured chunks
 * to the pipeline. send_audio_chunk is the main path: under sender_mutex_ it starts the clock at
 * the first samples, adds the silence owed for a lost stream or a standstill, then sends the chunk
 * and counts it. Outages and paces are measured on the active clock, which leaves pauses out, so
 * paused time is never owed as silence. Where locks nest, sender_mutex_ comes before start_mutex_,
 * and that before the two pause mutexes. stop_recording settles open outages before it drops the
 * sender; cleanup then clears what a stop leaves.
 */
#include "audio/recording/recording_state.h"

#include <algorithm>
#include <cmath>

#include "audio/devices/configuration.h"
#include "log/log.h"

namespace app_lib::audio::recording_state {

namespace {
constexpr auto kTarget = "app_lib::audio::recording_state";
// Both limits are compared with >=, so the tenth recoverable error already stops the recording.
constexpr std::uint32_t kRecoverableLimit = 10;
constexpr std::uint32_t kTotalLimit = 15;
// How far a source may lag the clock before it counts as behind (a loaded machine's jitter stays
// well inside), how long it must stay behind without catching up before the lag is owed (the
// burst of what the server kept arrives within it), and how much catching up shows a burst.
constexpr double kLagAllowance = 2.0;
constexpr auto kBehindFor = std::chrono::seconds(1);
constexpr double kBurstCatchUp = 0.25;
}  // namespace

// Times here are read through now_, so a caller that passes its own clock controls every duration
// and timeout.
std::shared_ptr<RecordingState> RecordingState::create(std::function<Clock::time_point()> now) {
  return std::shared_ptr<RecordingState>(new RecordingState(std::move(now)));
}

// Whole seconds and the remainder are converted apart: 1500 ms gives 1 + 500000000 / 1e9 = 1.5.
// Both parts carry the sign of a negative duration.
double RecordingState::seconds(Clock::duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Only requests the start: recording_start_ stays empty until the first samples arrive or the wait
// for them runs out. The pause total, stats, outages and paces are not touched here; cleanup
// clears them.
void RecordingState::start_recording() {
  is_recording_ = true;
  {
    std::lock_guard lock(start_mutex_);
    start_requested_ = now_();
    recording_start_.reset();
  }
  error_count_ = 0;
  recoverable_error_count_ = 0;
  std::lock_guard lock(error_mutex_);
  last_error_.reset();
}

// The moment the clock counts from, or nothing while it is still open. Without samples it becomes
// the requested start plus kFirstSamplesWait, even if nobody has stored that yet. Reads both start
// fields, so the caller holds start_mutex_.
std::optional<RecordingState::Clock::time_point> RecordingState::clock_origin(Clock::time_point now) const {
  if (recording_start_) return recording_start_;
  if (!start_requested_) return std::nullopt;
  const auto waited_out = *start_requested_ + kFirstSamplesWait;
  if (now >= waited_out) return waited_out;
  return std::nullopt;
}

void RecordingState::start_clock_at_first_samples(double seconds_long) {
  std::lock_guard lock(start_mutex_);
  if (recording_start_ || !start_requested_) return;
  const auto now = now_();
  // Once the wait has run out, durations were already answered from that origin, so late samples
  // store the same one; moving it would make the clock jump.
  if (auto waited_out = clock_origin(now)) {
    recording_start_ = *waited_out;
    return;
  }
  // The chunk's samples began its length ago; the clock never starts before the start itself.
  const auto began = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_long));
  // With the start requested at 10.0 s, a 0.5 s chunk arriving at 10.8 s puts the origin at 10.3
  // s; one arriving at 10.2 s would give 9.7 s and is held to 10.0 s.
  recording_start_ = std::max(began, *start_requested_);
  brisel_core::log::info(kTarget, "The recording's clock starts at its first samples, {:.3f}s after the start",
                         seconds(*recording_start_ - *start_requested_));
}

void RecordingState::stop_recording() {
  // Read while is_paused_ and pause_start_ still stand: a pause that is running now never reaches
  // total_pause_, and would count as recorded time if the flag fell first.
  const auto now = get_active_recording_duration();
  {
    std::lock_guard lock(sender_mutex_);
    // Has to come before is_recording_ falls and the sender goes, since the closing silence is
    // sent only while both are there. A second stop finds no sender and sends nothing.
    close_open_outages(now);
  }
  is_recording_ = false;
  is_paused_ = false;
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  std::optional<AudioSender> dropped;
  {
    std::lock_guard lock(sender_mutex_);
    dropped = std::move(audio_sender_);
    // A moved-from optional still holds a value; the reset is what makes later chunks answer
    // NotReady.
    audio_sender_.reset();
  }
  dropped.reset();  // outside the lock: closing the channel may wake its receiver
  set_microphone_device(nullptr);
  set_system_device(nullptr);
  brisel_core::log::info(kTarget, "Recording stopped, device references cleared");
}

// The caller holds sender_mutex_. Each outage is cleared whether or not its silence can be sent,
// so none carries over into a later recording.
void RecordingState::close_open_outages(std::optional<double> now) {
  for (const DeviceType source : {DeviceType::Microphone, DeviceType::System}) {
    Outage& outage = source == DeviceType::Microphone ? microphone_outage_ : system_outage_;
    const auto since = std::exchange(outage.since, std::nullopt);
    outage.reopened = false;
    if (!since || !now || !audio_sender_ || !is_recording_) continue;
    // The stream never came back before the stop: the recording still lasted until now.
    const double away = std::max(0.0, *now - *since);
    AudioChunk silence;
    silence.sample_rate = outage.rate;
    silence.device_type = source;
    silence.timestamp = *now;
    // A chunk without data whose whole length is its gap: 2.5 s away at 48000 Hz gives 120000
    // samples. A rate of zero gives none, and nothing is sent.
    silence.gap_before = static_cast<std::uint64_t>(std::llround(away * outage.rate));
    const std::uint64_t samples = silence.gap_before;
    if (samples == 0 || !audio_sender_->send(std::move(silence))) continue;
    brisel_core::log::info(kTarget, "The {} stream was still away at the stop: its last {:.2f}s are kept as silence", device_type_name(source),
                           away);
    ++stats_.chunks_processed;
    (source == DeviceType::Microphone ? stats_.microphone_samples : stats_.system_samples) += samples;
    (source == DeviceType::Microphone ? microphone_pace_ : system_pace_).delivered += away;
  }
}

std::expected<void, std::string> RecordingState::pause_recording() {
  if (!is_recording_) return std::unexpected(std::string("Cannot pause when not recording"));
  if (is_paused_) return std::unexpected(std::string("Recording is already paused"));
  // The flag first: chunks are refused from the moment the pause begins.
  is_paused_ = true;
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_ = now_();
  }
  {
    std::lock_guard lock(sender_mutex_);
    if (audio_sender_) {
      // An empty chunk known by its id, sent straight to the channel because send_audio_chunk
      // drops everything once is_paused_ is set.
      AudioChunk hand_on;
      hand_on.chunk_id = kHandOnChunkId;
      audio_sender_->send(std::move(hand_on));
    }
  }
  brisel_core::log::info(kTarget, "Recording paused");
  return {};
}

std::expected<void, std::string> RecordingState::resume_recording() {
  if (!is_recording_) return std::unexpected(std::string("Cannot resume when not recording"));
  if (!is_paused_) return std::unexpected(std::string("Recording is not paused"));
  {
    std::lock_guard start_lock(start_mutex_);
    std::lock_guard pause_lock(pause_start_mutex_);
    if (auto started = std::exchange(pause_start_, std::nullopt)) {
      // Only the part of the pause after the clock's origin is off the clock it runs on.
      const auto now = now_();
      const auto origin = clock_origin(now);
      // A pause begun at 1 s with the origin at 3 s and the resume at 8 s takes off 5 s, not 7. If
      // the clock has no origin yet, nothing is taken off.
      const auto paused = origin ? now - std::max(*started, std::min(*origin, now)) : Clock::duration{};
      std::lock_guard total_lock(total_pause_mutex_);
      total_pause_ += paused;
      brisel_core::log::info(kTarget, "Recording resumed after pause of {:.2f}s", seconds(paused));
    }
  }
  // Lowered only after the pause is in total_pause_; a chunk let in earlier could be timed on a
  // clock that still included the pause.
  is_paused_ = false;
  return {};
}

// A chunk that arrives during a pause is dropped and still answers success, so callers need not
// treat a pause as an error. The lock is held through the send, which keeps the outage, pace and
// stats in step with what went into the channel.
std::expected<void, ChunkSendError> RecordingState::send_audio_chunk(AudioChunk chunk) {
  if (is_paused_) return {};
  const double chunk_seconds = chunk.sample_rate > 0 ? static_cast<double>(chunk.data.size()) / chunk.sample_rate : 0.0;
  std::lock_guard lock(sender_mutex_);
  if (!audio_sender_) return std::unexpected(ChunkSendError(ChunkSendFailure::NotReady, "Audio pipeline not ready - no sender available"));
  // Samples that reach the pipeline start the clock; those dropped before it is ready do not.
  if (!chunk.data.empty()) start_clock_at_first_samples(chunk_seconds);
  const auto now = get_active_recording_duration();
  const DeviceType source = chunk.device_type;
  Outage& outage = source == DeviceType::Microphone ? microphone_outage_ : system_outage_;
  std::optional<double> away;
  if (outage.since && outage.reopened && !chunk.data.empty() && chunk.sample_rate > 0 && now) {
    // The silence is owed up to where these, the first samples after the outage, begin: a stream
    // opened again may take a while to deliver (a server that has just come back).
    away = std::max(0.0, *now - chunk_seconds - *outage.since);
    // An outage since 10.0 s, ended by a 0.5 s chunk arriving at 14.5 s, owes 4.0 s: 192000
    // samples at 48000 Hz.
    chunk.gap_before += static_cast<std::uint64_t>(std::llround(*away * chunk.sample_rate));
  }
  if (chunk.sample_rate > 0) outage.rate = chunk.sample_rate;
  // During an open outage the standstill check is left out, because the outage already accounts
  // for the missing time and it would be owed twice.
  if (!outage.since && !chunk.data.empty() && chunk.sample_rate > 0 && now) {
    chunk.gap_before += owed_for_standstill(source, *now, chunk_seconds, chunk.sample_rate);
  }
  // Counted before the send, which moves the chunk away. The gap is included, so silence counts as
  // delivered and does not show up as lag again.
  const std::uint64_t samples = chunk.data.size() + chunk.gap_before;
  if (chunk.sample_rate > 0) (source == DeviceType::Microphone ? microphone_pace_ : system_pace_).delivered += static_cast<double>(samples) / chunk.sample_rate;
  if (!audio_sender_->send(std::move(chunk))) return std::unexpected(ChunkSendError(ChunkSendFailure::Failed, "Failed to send audio chunk"));
  // The outage closes only after a successful send; otherwise it stays open and the next chunk
  // with samples owes the silence.
  if (away) {
    brisel_core::log::info(kTarget, "The {} stream was away for {:.2f}s of the recording: kept as silence", device_type_name(source), *away);
    outage.since.reset();
    outage.reopened = false;
  }
  ++stats_.chunks_processed;
  (source == DeviceType::Microphone ? stats_.microphone_samples : stats_.system_samples) += samples;
  return {};
}

// Answers the samples of silence to put before this chunk when the machine, not one source, stood
// still. The caller holds sender_mutex_ and passes a rate above zero, which the division needs.
std::uint64_t RecordingState::owed_for_standstill(DeviceType source, double now, double chunk_seconds, std::uint32_t rate) {
  Pace& pace = source == DeviceType::Microphone ? microphone_pace_ : system_pace_;
  Pace& other = source == DeviceType::Microphone ? system_pace_ : microphone_pace_;
  const Outage& other_outage = source == DeviceType::Microphone ? system_outage_ : microphone_outage_;
  pace.rate = rate;
  // Silence owed to it when the other source found the standstill goes before this chunk.
  std::uint64_t owed = std::exchange(pace.pending_gap, 0);
  // Where its audio ends with this chunk, against the clock now.
  pace.lag = now - (pace.delivered + static_cast<double>(owed) / rate + chunk_seconds);
  if (pace.lag <= kLagAllowance) {
    pace.behind_since.reset();
    // The usual lag while on time, taken off later so that only the lag added by the standstill is
    // owed.
    pace.settled_lag = std::max(0.0, pace.lag);
    return owed;
  }
  const auto at = now_();
  // A lag that was 6.0 s and is now 5.5 s shrank by more than 0.25 s, so the one-second wait
  // begins again; at 5.9 s it keeps running.
  if (!pace.behind_since || pace.lag < pace.lag_when_behind - kBurstCatchUp) {
    // Behind, or still catching up with a burst: looked at again once it stays so.
    pace.behind_since = at;
    pace.lag_when_behind = pace.lag;
    return owed;
  }
  const auto behind_long = [&](const Pace& p) { return p.behind_since && at - *p.behind_since >= kBehindFor; };
  if (!behind_long(pace)) return owed;
  // The other source counts only while it delivers; it must lag as this one does, or this one
  // alone went quiet.
  const bool other_delivers = other.delivered > 0.0 && !other_outage.since;
  if (other_delivers && !behind_long(other)) return owed;
  // Both lag by what the standstill dropped; a lag beyond that is a source's own silence (a
  // source that was quiet before), which is the mixer's business.
  double mine = pace.lag - pace.settled_lag;
  double theirs = other.lag - other.settled_lag;
  if (other_delivers) {
    // With mine at 12.0 s and theirs at 5.0 s, mine is cut to 7.0 s and theirs stays 5.0 s. Both
    // are above zero, since a source found behind lags more than kLagAllowance and a settled lag
    // is never stored above it; the unsigned casts rely on that.
    mine = std::min(mine, theirs + kLagAllowance);
    theirs = std::min(theirs, mine + kLagAllowance);
  }
  owed += static_cast<std::uint64_t>(std::llround(mine * rate));
  pace.behind_since.reset();
  brisel_core::log::warn(kTarget, "The recording stood still: {:.2f}s of the {} audio never came and is kept as silence", mine, device_type_name(source));
  if (other_delivers) {
    // Kept for the other source's next chunk that goes through this check, as silence can only
    // travel in front of a chunk of its own source.
    other.pending_gap += static_cast<std::uint64_t>(std::llround(theirs * other.rate));
    other.behind_since.reset();
    brisel_core::log::warn(kTarget, "The recording stood still: {:.2f}s of the {} audio never came and is kept as silence", theirs,
                           device_type_name(source == DeviceType::Microphone ? DeviceType::System : DeviceType::Microphone));
  }
  return owed;
}

// The clock is read before sender_mutex_ is taken. Repeated reports keep the first time, and one
// that follows a reopening withdraws it, so a stream that fails again before delivering is owed
// one unbroken silence.
void RecordingState::note_source_interrupted(DeviceType source) {
  const auto now = get_active_recording_duration();
  if (!now) return;
  std::lock_guard lock(sender_mutex_);
  Outage& outage = source == DeviceType::Microphone ? microphone_outage_ : system_outage_;
  if (!outage.since) outage.since = *now;
  outage.reopened = false;
}

// Only marks the stream as open again; the outage ends with its first samples in send_audio_chunk.
void RecordingState::note_source_resumed(DeviceType source) {
  std::lock_guard lock(sender_mutex_);
  Outage& outage = source == DeviceType::Microphone ? microphone_outage_ : system_outage_;
  if (outage.since) outage.reopened = true;
}

void RecordingState::note_system_output(std::string name) {
  if (!is_recording_.load() || name.empty()) return;
  std::lock_guard lock(system_mutex_);
  if (!system_device_ || system_device_->name == name) return;
  brisel_core::log::info(kTarget, "The system audio now comes from '{}' (was '{}')", name, system_device_->name);
  // A changed copy replaces the device, so whoever already holds the old pointer keeps an
  // unchanged object.
  auto moved = std::make_shared<devices::configuration::AudioDevice>(*system_device_);
  moved->name = std::move(name);
  system_device_ = std::move(moved);
}

void RecordingState::set_audio_sender(std::optional<AudioSender> sender) {
  // Declared outside the locked block so that the old sender is destroyed after the unlock, for
  // the same reason as in stop_recording.
  std::optional<AudioSender> previous;
  {
    std::lock_guard lock(sender_mutex_);
    previous = std::exchange(audio_sender_, std::move(sender));
  }
}

RecordingState::Device RecordingState::get_microphone_device() const {
  std::lock_guard lock(microphone_mutex_);
  return microphone_device_;
}
RecordingState::Device RecordingState::get_system_device() const {
  std::lock_guard lock(system_mutex_);
  return system_device_;
}
void RecordingState::set_microphone_device(Device device) {
  std::lock_guard lock(microphone_mutex_);
  microphone_device_ = std::move(device);
}
void RecordingState::set_system_device(Device device) {
  std::lock_guard lock(system_mutex_);
  system_device_ = std::move(device);
}

// Time since the origin, pauses included. Nothing before a start is requested, and 0.0 while the
// first samples are awaited.
std::optional<double> RecordingState::get_recording_duration() const {
  std::lock_guard lock(start_mutex_);
  if (!start_requested_) return std::nullopt;
  const auto now = now_();
  const auto origin = clock_origin(now);
  return origin ? seconds(now - *origin) : 0.0;
}

double RecordingState::get_total_pause_duration() const {
  std::lock_guard lock(total_pause_mutex_);
  return seconds(total_pause_);
}

std::optional<double> RecordingState::get_current_pause_duration() const {
  if (!is_paused_) return std::nullopt;
  std::lock_guard lock(pause_start_mutex_);
  if (!pause_start_) return std::nullopt;
  return seconds(now_() - *pause_start_);
}

// start_mutex_ is held throughout, and resume_recording takes it too, so a pause cannot move into
// the total halfway and be counted twice or missed. With 100 s elapsed, 10 s of earlier pauses and
// a pause running since 95 s, the answer is 85 s, and it stands still until the resume.
std::optional<double> RecordingState::get_active_recording_duration() const {
  std::lock_guard start_lock(start_mutex_);
  if (!start_requested_) return std::nullopt;
  const auto now = now_();
  const auto origin = clock_origin(now);
  if (!origin) return 0.0;
  const double elapsed = seconds(now - *origin);
  const double paused = get_total_pause_duration();
  double current = 0.0;
  if (is_paused_) {
    std::lock_guard pause_lock(pause_start_mutex_);
    if (pause_start_) current = seconds(now - std::max(*pause_start_, *origin));
  }
  return elapsed - paused - current;
}

RecordingStats RecordingState::get_stats() const {
  std::lock_guard lock(sender_mutex_);
  return stats_;
}

// Chunks that go through do not lower the counts; start_recording and cleanup reset them. When a
// limit or a non-recoverable error stops the recording, that happens before the callback is told.
void RecordingState::report_error(AudioError kind) {
  const std::uint32_t total = ++error_count_;
  if (is_recoverable(kind)) {
    const std::uint32_t recoverable = ++recoverable_error_count_;
    brisel_core::log::warn(kTarget, "Recoverable audio error ({}): {}", recoverable, audio_error_name(kind));
    if (recoverable >= kRecoverableLimit) {
      brisel_core::log::error(kTarget, "Too many recoverable errors ({}), stopping recording", recoverable);
      stop_recording();
    }
  } else {
    brisel_core::log::error(kTarget, "Non-recoverable audio error: {}", audio_error_name(kind));
    stop_recording();
  }
  {
    std::lock_guard lock(error_mutex_);
    last_error_ = kind;
  }
  {
    std::lock_guard lock(callback_mutex_);
    // Runs with callback_mutex_ held, so a set_error_callback or cleanup on another thread waits
    // until it returns.
    if (error_callback_) error_callback_(kind);
  }
  if (total >= kTotalLimit) {
    brisel_core::log::error(kTarget, "Too many total audio errors ({}), stopping recording", total);
    stop_recording();
  }
}

// Judges the latest error only: after ten recoverable ones the recording has stopped, yet this
// answers false.
bool RecordingState::has_fatal_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_ && !is_recoverable(*last_error_);
}

std::optional<AudioError> RecordingState::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void RecordingState::set_error_callback(ErrorCallback callback) {
  // Declared before the lock, so it is destroyed after the unlock and the old callback's captures
  // are not released under callback_mutex_.
  ErrorCallback previous;
  std::lock_guard lock(callback_mutex_);
  previous = std::exchange(error_callback_, std::move(callback));
}

void RecordingState::cleanup() {
  // Comes first, while the clock, outages and sender still exist, so silence owed at the end can
  // still be sent.
  stop_recording();
  set_microphone_device(nullptr);
  set_system_device(nullptr);
  set_audio_sender(std::nullopt);
  {
    std::lock_guard lock(error_mutex_);
    last_error_.reset();
  }
  {
    ErrorCallback dropped;
    std::lock_guard lock(callback_mutex_);
    dropped = std::exchange(error_callback_, nullptr);
  }
  {
    // The same lock send_audio_chunk works under, so a chunk in flight sees these fields either
    // all old or all cleared.
    std::lock_guard lock(sender_mutex_);
    stats_ = {};
    microphone_outage_ = {};
    system_outage_ = {};
    microphone_pace_ = {};
    system_pace_ = {};
  }
  {
    std::lock_guard lock(start_mutex_);
    start_requested_.reset();
    recording_start_.reset();
  }
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  {
    std::lock_guard lock(total_pause_mutex_);
    total_pause_ = {};
  }
  error_count_ = 0;
  recoverable_error_count_ = 0;
}

}  // namespace app_lib::audio::recording_state
