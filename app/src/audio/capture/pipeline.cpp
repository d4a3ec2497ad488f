/*
 * Joins microphone and system sound into windows of equal length, looks for speech in the mix, and
 * passes on both the speech and the audio. The manager opens a channel, gives its sender to the
 * recording state and runs the pipeline on a blocking task. There each audio chunk enters the ring
 * buffer, which hands out paired windows; these go raw to the per-source outlets and mixed to the
 * detector and the recording outlet, while detected segments go to transcription. Reserved chunk
 * ids in the same channel ask for a drain or a flush. The loop ends only when the channel closes,
 * so stopping must release the senders held by both the manager and the recording state.
 */
#include "audio/capture/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "log/log.h"

namespace app_lib::audio::pipeline {

namespace {

// Stamped on speech segments and flush signals. Nothing here resamples, so the detector must
// deliver its segments at this rate already, whatever rate it is fed; mixed windows go out under
// the pipeline's own sample_rate_.
constexpr std::uint32_t kSpeechRate = 16000;
constexpr auto kReceiveWait = std::chrono::milliseconds(50);

// Counts add_samples calls across every pipeline, for the periodic status line only.
std::atomic<std::uint64_t> g_add_calls{0};

std::string timings_text(device_detection::InputDeviceKind kind) {
  const auto [low, high] = device_detection::buffer_timings(kind);
  return fmt::format("({}ms, {}ms)", low.count(), high.count());
}

// The level is the mean of the absolute values, so samples 0.5 and -0.5 give 0.5 and do not cancel
// out. A zero sample rate gives a duration of 0 instead of a division by zero; 480 samples at
// 48000 give 10 ms.
batch_processor::AudioMetric metric_for(const AudioChunk& chunk) {
  batch_processor::AudioMetric metric;
  metric.timestamp = std::chrono::steady_clock::now();
  metric.chunk_id = chunk.chunk_id;
  metric.sample_count = chunk.data.size();
  metric.duration_ms = chunk.sample_rate == 0 ? 0.0 : static_cast<double>(chunk.data.size()) / chunk.sample_rate * 1000.0;
  if (!chunk.data.empty()) {
    double sum = 0;
    for (const float s : chunk.data) sum += std::abs(s);
    metric.level = static_cast<float>(sum / static_cast<double>(chunk.data.size()));
  }
  return metric;
}

}  // namespace

// Flush signals count down from the largest id: UINT64_MAX is signal 0 and UINT64_MAX - 2 is
// signal 2. Ordinary chunk ids must stay below kFirstFlushSignalId or their audio is taken for a
// signal and never queued.
std::optional<unsigned> flush_signal_number(std::uint64_t chunk_id) {
  if (chunk_id < kFirstFlushSignalId) return std::nullopt;
  return static_cast<unsigned>(UINT64_MAX - chunk_id);
}

// The inverse of flush_signal_number for numbers up to 10. Larger ones are held at 10, so 15
// yields UINT64_MAX - 10 and the id cannot slide down into the range of ordinary chunks. The chunk
// carries no samples.
AudioChunk flush_signal(unsigned number) {
  AudioChunk chunk;
  chunk.sample_rate = kSpeechRate;
  chunk.chunk_id = UINT64_MAX - std::min(number, 10u);
  chunk.device_type = DeviceType::Microphone;
  return chunk;
}

// At least one slot, because push and pop_into use the storage size as a modulus.
SampleQueue::SampleQueue(std::size_t capacity) : storage_(std::max<std::size_t>(capacity, 1), 0.0f) {}

// Keeps the newest samples and returns how many were lost. With room for 5 and 4 queued, pushing 3
// drops 2: the head moves on by 2, the size falls to 2, and the new samples bring it back to 5.
std::size_t SampleQueue::push(std::span<const float> samples) {
  const std::size_t cap = storage_.size();
  std::size_t dropped = 0;
  // The input alone fills the queue, so everything queued goes, along with the input's own
  // beginning. With room for 5 and 2 queued, pushing 7 keeps the last 5 and reports 2 + 7 - 5 = 4
  // dropped.
  if (samples.size() >= cap) {
    dropped = size_ + samples.size() - cap;
    samples = samples.last(cap);
    head_ = 0;
    size_ = 0;
  } else if (size_ + samples.size() > cap) {
    dropped = size_ + samples.size() - cap;
    head_ = (head_ + dropped) % cap;
    size_ -= dropped;
  }
  std::size_t tail = (head_ + size_) % cap;
  std::size_t done = 0;
  // Copies up to the end of the storage, then goes on from its start, so a push that wraps takes
  // two rounds.
  while (done < samples.size()) {
    const std::size_t run = std::min(samples.size() - done, cap - tail);
    std::copy_n(samples.data() + done, run, storage_.data() + tail);
    done += run;
    tail = (tail + run) % cap;
  }
  size_ += samples.size();
  return dropped;
}

// Asks for no more than is queued and leaves the rest of `out` untouched. The caller sees no
// count, so it must clamp beforehand or have filled `out` already.
void SampleQueue::pop_into(std::size_t count, float* out) {
  count = std::min(count, size_);
  const std::size_t cap = storage_.size();
  std::size_t done = 0;
  while (done < count) {
    const std::size_t run = std::min(count - done, cap - head_);
    std::copy_n(storage_.data() + head_, run, out + done);
    done += run;
    head_ = (head_ + run) % cap;
  }
  size_ -= count;
}

// The queues take their capacity from max_buffer_size_, and members are initialised in the order
// the class declares them, so max_buffer_size_ has to be declared ahead of mic_ and system_.
AudioMixerRingBuffer::AudioMixerRingBuffer(std::uint32_t sample_rate)
    : window_size_(static_cast<std::size_t>(static_cast<float>(sample_rate) * static_cast<float>(kWindowMs) / 1000.0f)),
      max_buffer_size_(static_cast<std::size_t>(sample_rate) * kMaxBufferedMs / 1000),
      lag_bound_(static_cast<std::size_t>(sample_rate) * kLagBoundMs / 1000),
      mic_(max_buffer_size_),
      system_(max_buffer_size_) {}

// `gap_before` is the number of samples lost ahead of this chunk. A gap is kept as a length and a
// position in the queue, not as stored zeros, so a long outage takes no room in the queue and
// pushes no real samples out.
void AudioMixerRingBuffer::add_samples(DeviceType type, std::span<const float> samples, std::size_t gap_before) {
  if (++g_add_calls % 200 == 0) {
    brisel_core::log::debug(kTarget, "📊 Ring buffer status: mic={} samples, sys={} samples (max={})", mic_.size(), system_.size(),
                            max_buffer_size_);
  }
  auto& queue = type == DeviceType::Microphone ? mic_ : system_;
  auto& gap = type == DeviceType::Microphone ? mic_gap_ : system_gap_;
  // Silence already given out because this side ran short is taken off the gap, or the outage
  // would be counted twice and the side would slip behind the other. With 300 padded, a gap of
  // 1000 leaves 700 owed.
  if (gap_before > 0) {
    const std::size_t paid = std::min(gap_before, gap.padded);
    gap.padded -= paid;
    gap_before -= paid;
  }
  if (gap_before > 0) {
    // A second gap before the first is taken joins it.
    if (gap.length == 0) gap.at = queue.size();
    gap.length += gap_before;
  }
  // Once real samples arrive, earlier padding is settled and must not shorten a later, unrelated
  // gap. This has to come after the payment above, which still needs the old value.
  if (!samples.empty()) gap.padded = 0;
  if (!samples.empty() || gap_before > 0) {
    auto& own_silence = type == DeviceType::Microphone ? mic_silent_for_ : system_silent_for_;
    auto& other_silence = type == DeviceType::Microphone ? system_silent_for_ : mic_silent_for_;
    own_silence = 0;
    // Each side's silence is measured by how much the other side has received since, not by a
    // clock. The cap at half the range keeps the addition from wrapping round.
    other_silence = std::min(other_silence + samples.size(), std::numeric_limits<std::size_t>::max() / 2);
  }
  const std::size_t longest = queue.size() + samples.size();
  const std::size_t dropped = queue.push(samples);
  if (dropped == 0) return;
  // `gap.at` counts from the front of the queue, so it moves with the dropped samples. If the drop
  // reaches past it, it stops at 0 and the silence comes next.
  gap.at -= std::min(gap.at, dropped);
  if (type == DeviceType::Microphone) {
    brisel_core::log::warn(kTarget, "⚠️ Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", longest, max_buffer_size_,
                           dropped);
  } else {
    brisel_core::log::error(kTarget, "🔴 SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
                            longest, max_buffer_size_, dropped);
  }
}

// Fills one side of a window in the order of time: samples before the gap, the gap's silence, then
// samples after it. For a length of 600, a gap of 300 at position 200 and 450 queued, it pops 200,
// skips 300 and pops 100. Silence is made by skipping, so `out` must arrive filled with zeros.
void AudioMixerRingBuffer::take_side(SampleQueue& queue, Gap& gap, std::size_t length, float* out) {
  std::size_t done = 0;
  if (gap.length > 0) {
    done = std::min(length, gap.at);
    queue.pop_into(done, out);
    gap.at -= done;
    if (gap.at == 0) {
      const std::size_t silence = std::min(length - done, gap.length);
      done += silence;
      gap.length -= silence;
    }
  }
  // Samples behind the gap wait until its silence is used up; taking them sooner would move them
  // ahead in time.
  if (gap.length == 0) {
    const std::size_t popped = std::min(length - done, queue.size());
    queue.pop_into(popped, out + done);
    done += popped;
  }
  // What neither queue nor gap could fill stays zero and is remembered, for add_samples to set
  // against the next gap.
  gap.padded = std::min(gap.padded + (length - done), std::numeric_limits<std::size_t>::max() / 2);
}

std::pair<std::vector<float>, std::vector<float>> AudioMixerRingBuffer::take(std::size_t length) {
  std::pair<std::vector<float>, std::vector<float>> windows{std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)};
  take_side(mic_, mic_gap_, length, windows.first.data());
  take_side(system_, system_gap_, length, windows.second.data());
  return windows;
}

// Owed silence counts towards a whole window just as samples do. When only one side is whole, the
// window is held back to let the other catch up, and is given out with padding once the leader's
// queue is a lag bound past a window or the other side has been silent for that long. With a
// window of 600 and a bound of 400, that means 1000 samples queued or 400 received since.
std::optional<std::pair<std::vector<float>, std::vector<float>>> AudioMixerRingBuffer::extract_window() {
  const bool mic_whole = mic_.size() + mic_gap_.length >= window_size_;
  const bool system_whole = system_.size() + system_gap_.length >= window_size_;
  if (!mic_whole && !system_whole) return std::nullopt;
  if (mic_whole && system_whole) return take(window_size_);
  // One side holds a window, the other lags behind it. Silence waiting for the other side to come
  // back from the same outage is not running ahead of it.
  const std::size_t ahead = mic_whole ? mic_.size() : system_.size();
  const std::size_t lagging_silent_for = mic_whole ? system_silent_for_ : mic_silent_for_;
  if (ahead < window_size_ + lag_bound_ && lagging_silent_for < lag_bound_) return std::nullopt;
  return take(window_size_);
}

// Needs no whole window: the longer side sets the length and the shorter is padded. Called until
// empty with 1500 samples and a window of 600, it yields 600, 600 and 300.
std::optional<std::pair<std::vector<float>, std::vector<float>>> AudioMixerRingBuffer::extract_remaining() {
  const std::size_t length = std::max(mic_.size() + mic_gap_.length, system_.size() + system_gap_.length);
  if (length == 0) return std::nullopt;
  return take(std::min(length, window_size_));
}

// Adds the two sides and clips at full scale: 0.7 + 0.6 becomes 1.0, while 0.3 - 0.5 stays -0.2.
// The shorter input counts as silence past its end.
std::vector<float> ProfessionalAudioMixer::mix_window(std::span<const float> mic, std::span<const float> system) {
  std::vector<float> mixed(std::max(mic.size(), system.size()));
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    const float sum = (i < mic.size() ? mic[i] : 0.0f) + (i < system.size() ? system[i] : 0.0f);
    mixed[i] = std::abs(sum) > 1.0f ? (sum > 0 ? 1.0f : -1.0f) : sum;
  }
  return mixed;
}

AudioPipeline::AudioPipeline(std::unique_ptr<vad::SpeechDetector> vad, std::uint32_t sample_rate, AudioReceiver receiver,
                             AudioSender transcription_sender, std::shared_ptr<recording_state::RecordingStateSink> recording_state,
                             shell::Runtime& runtime)
    : vad_(std::move(vad)),
      ring_buffer_(sample_rate),
      metrics_(runtime),
      receiver_(std::move(receiver)),
      transcription_sender_(std::move(transcription_sender)),
      recording_state_(std::move(recording_state)),
      sample_rate_(sample_rate) {}

std::expected<std::unique_ptr<AudioPipeline>, std::string> AudioPipeline::create(
    AudioReceiver receiver, AudioSender transcription_sender, std::shared_ptr<recording_state::RecordingStateSink> recording_state,
    std::uint32_t sample_rate, const DeviceInfo& mic, const DeviceInfo& system, const vad::SpeechDetectorFactory& detector_factory,
    shell::Runtime& runtime) {
  brisel_core::log::info(kTarget, "🎛️ AudioPipeline initializing with device characteristics:");
  brisel_core::log::info(kTarget, "   Mic: '{}' ({}) - Buffer: {}", mic.name, device_detection::input_device_kind_name(mic.kind),
                         timings_text(mic.kind));
  brisel_core::log::info(kTarget, "   System: '{}' ({}) - Buffer: {}", system.name, device_detection::input_device_kind_name(system.kind),
                         timings_text(system.kind));
  // A missing factory, a factory error and an empty detector each end in an error here, so the
  // rest of the pipeline uses vad_ without checking it.
  auto detector = detector_factory ? detector_factory(sample_rate, kRedemptionMs)
                                   : std::unexpected(std::string("Failed to create VAD session: no detector available"));
  if (!detector) return std::unexpected(detector.error());
  if (!*detector) return std::unexpected(std::string("Failed to create VAD session: no detector made"));
  brisel_core::log::info(kTarget, "VAD-driven pipeline: segments dispatched per speech burst (redemption_time={}ms)", kRedemptionMs);

  std::unique_ptr<AudioPipeline> pipeline(new AudioPipeline(std::move(*detector), sample_rate, std::move(receiver),
                                                            std::move(transcription_sender), std::move(recording_state), runtime));
  const auto& ring = pipeline->ring_buffer_;
  brisel_core::log::info(kTarget, "🔊 Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)", kWindowMs,
                         ring.window_size(), kMaxBufferedMs, ring.max_buffer_size());
  return pipeline;
}

// A timeout only starts another wait. Reserved ids are sorted out before handle_chunk, so signals
// reach neither the metrics nor the ring buffer, and a flush does not end the loop.
void AudioPipeline::run() {
  brisel_core::log::info(kTarget, "VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
  for (;;) {
    auto next = receiver_.recv_for(kReceiveWait);
    if (std::holds_alternative<shell::TimedOut>(next)) continue;
    if (std::holds_alternative<shell::Closed>(next)) break;
    auto& chunk = std::get<AudioChunk>(next);
    if (chunk.chunk_id == recording_state::kHandOnChunkId) {
      // A pause: the queued audio goes on to the saver now rather than waiting, in memory only,
      // for the resume.
      send_remaining_windows();
      continue;
    }
    if (auto signal = flush_signal_number(chunk.chunk_id)) {
      brisel_core::log::info(kTarget, "📥 Received FLUSH signal #{} - flushing VAD processor", *signal);
      // Once the recording has stopped no more chunks can come: the samples in the queues are its
      // end and must reach the detector before its forced end, or the last utterance is cut in
      // two (and its tail sent twice, or never). Mid-recording the queues stay as they are.
      if (!recording_state_ || !recording_state_->is_recording()) send_remaining_windows();
      flush_remaining_audio();
      continue;
    }
    handle_chunk(std::move(chunk));
  }
  brisel_core::log::info(kTarget, "Audio pipeline: sender closed after processing {} chunks", chunks_processed_);
  // Windows first, detector second: process_window feeds the detector, so flushing it earlier
  // would leave the tail's speech inside it.
  send_remaining_windows();
  flush_remaining_audio();
  brisel_core::log::info(kTarget, "VAD-driven audio pipeline ended");
}

void AudioPipeline::send_remaining_windows() {
  // What waits in the queues is the end of the recording and goes through every step like any
  // other window.
  while (auto tail = ring_buffer_.extract_remaining()) {
    brisel_core::log::info(kTarget, "Sending the last {} samples of the recording as a final window", tail->first.size());
    // The tail has no chunk of its own, so each of these windows carries the timestamp of the last
    // chunk received.
    process_window(std::move(tail->first), std::move(tail->second), last_timestamp_);
    pace_outlets();
  }
}

void AudioPipeline::handle_chunk(AudioChunk chunk) {
  ++chunks_processed_;
  metrics_.record(metric_for(chunk));
  last_timestamp_ = chunk.timestamp;
  ring_buffer_.add_samples(chunk.device_type, chunk.data, chunk.gap_before);
  // One chunk can complete several windows, above all after a gap, and they all share its
  // timestamp.
  while (auto windows = ring_buffer_.extract_window()) {
    process_window(std::move(windows->first), std::move(windows->second), chunk.timestamp);
    pace_outlets();
  }
}

// Owed silence turns into windows far faster than real time, so between windows this waits for the
// outlets to catch up. An absent outlet counts as having room. After one failed wait
// outlets_stalled_ skips further waits until no silence is owed, so a stuck outlet does not cost a
// full wait for every window.
void AudioPipeline::pace_outlets() {
  if (ring_buffer_.silence_owed() == 0) {
    outlets_stalled_ = false;
    return;
  }
  if (outlets_stalled_) return;
  const auto room = [](const auto& sender) { return !sender || sender->wait_for_room(kOutletBacklogWindows, kOutletStall); };
  if (room(outlets_.recording_sender) && room(outlets_.mic_sender) && room(outlets_.system_sender)) return;
  outlets_stalled_ = true;
  brisel_core::log::warn(kTarget, "The recording's files took nothing for {} s: the rest of the outage's {} samples of silence go on at once",
                         kOutletStall.count(), ring_buffer_.silence_owed());
}

// Detection runs before the mix is moved into the recording chunk, and a detector error is only
// logged, so the recording still gets the window. The chunk's id is the count of segments sent so
// far: if it was 4 and this window yields two that are sent, the id is 6. Windows without speech
// therefore repeat an id.
void AudioPipeline::process_window(std::vector<float> mic, std::vector<float> system, double timestamp) {
  // Sends to the saver and the per-source files never hold the pipeline up: their failures are
  // ignored.
  if (outlets_.mic_sender) outlets_.mic_sender->send(mic);
  if (outlets_.system_sender) outlets_.system_sender->send(system);

  std::vector<float> mixed = ProfessionalAudioMixer::mix_window(mic, system);

  auto segments = vad_->process_audio(mixed);
  if (!segments) {
    brisel_core::log::warn(kTarget, "⚠️ VAD error: {}", segments.error());
  } else {
    for (auto& segment : *segments) send_segment(std::move(segment), false);
  }

  if (outlets_.recording_sender) {
    AudioChunk out;
    out.data = std::move(mixed);
    out.sample_rate = sample_rate_;
    out.timestamp = timestamp;
    out.chunk_id = segments_sent_;
    out.device_type = DeviceType::Microphone;
    outlets_.recording_sender->send(std::move(out));
  }
}

// `final` changes the log text only. The 800 in the messages is written out, so a change to
// kMinSegmentSamples must be made there too; at 16000 samples per second, 800 are 50 ms.
void AudioPipeline::send_segment(vad::SpeechSegment segment, bool final) {
  const double duration = segment.end_ms - segment.start_ms;
  const std::size_t length = segment.samples.size();
  if (length < kMinSegmentSamples) {
    if (final) {
      brisel_core::log::info(kTarget, "⏭️ Skipping short final segment: {:.1f}ms ({} samples < 800)", duration, length);
    } else {
      brisel_core::log::debug(kTarget, "⏭️ Dropping short VAD segment: {:.1f}ms ({} samples < 800)", duration, length);
    }
    return;
  }
  if (final) {
    brisel_core::log::info(kTarget, "📤 Sending final VAD segment to Whisper: {:.1f}ms duration, {} samples", duration, length);
  } else {
    brisel_core::log::info(kTarget, "📤 Sending VAD segment: {:.1f}ms, {} samples", duration, length);
  }
  AudioChunk chunk;
  chunk.data = std::move(segment.samples);
  chunk.sample_rate = kSpeechRate;
  // Segment times are in milliseconds and chunk times in seconds: 2500 becomes 2.5.
  chunk.timestamp = segment.start_ms / 1000.0;
  chunk.chunk_id = segments_sent_;
  chunk.device_type = DeviceType::Microphone;
  // The counter moves on only after a successful send, so ids run without holes over the segments
  // that were delivered.
  if (transcription_sender_.send(std::move(chunk))) {
    ++segments_sent_;
  } else if (final) {
    brisel_core::log::warn(kTarget, "Failed to send final VAD segment: the transcription worker is gone");
  } else {
    brisel_core::log::warn(kTarget, "Failed to send VAD segment: the transcription worker is gone");
  }
}

// Runs once for each flush signal and again when the channel closes, so the detector must accept
// repeated flushes.
void AudioPipeline::flush_remaining_audio() {
  brisel_core::log::info(kTarget, "Flushing remaining audio from pipeline (processed {} chunks)", chunks_processed_);
  auto segments = vad_->flush();
  if (!segments) {
    brisel_core::log::warn(kTarget, "Failed to flush VAD processor: {}", segments.error());
    return;
  }
  for (auto& segment : *segments) send_segment(std::move(segment), true);
}

AudioPipelineManager::AudioPipelineManager(shell::Runtime& runtime, vad::SpeechDetectorFactory detector_factory)
    : runtime_(runtime), detector_factory_(std::move(detector_factory)) {}

// `recording_state` must not be null. The pipeline is created before anything is stored, so a
// failure leaves the state's sender and the manager's earlier task as they were. The outlets are
// set before the task starts, since from then on the pipeline belongs to that task.
std::expected<void, std::string> AudioPipelineManager::start(std::shared_ptr<recording_state::RecordingStateSink> recording_state,
                                                             AudioSender transcription_sender, std::uint32_t sample_rate,
                                                             std::optional<AudioSender> saver_sender, const DeviceInfo& mic,
                                                             const DeviceInfo& system, std::optional<SamplesSender> mic_raw_sender,
                                                             std::optional<SamplesSender> system_raw_sender) {
  brisel_core::log::info(kTarget, "🎙️ Starting pipeline with device info:");
  brisel_core::log::info(kTarget, "   Microphone: '{}' ({})", mic.name, device_detection::input_device_kind_name(mic.kind));
  brisel_core::log::info(kTarget, "   System Audio: '{}' ({})", system.name, device_detection::input_device_kind_name(system.kind));

  auto [sender, receiver] = shell::unbounded_channel<AudioChunk>();
  auto pipeline = AudioPipeline::create(std::move(receiver), std::move(transcription_sender), recording_state, sample_rate, mic, system,
                                        detector_factory_, runtime_);
  if (!pipeline) return std::unexpected(pipeline.error());

  recording_state->set_audio_sender(sender);
  (*pipeline)->set_outlets({std::move(saver_sender), std::move(mic_raw_sender), std::move(system_raw_sender)});

  std::promise<void> done;
  task_ = done.get_future();  // an earlier task is let go, not stopped: it ends when its input closes
  runtime_.spawn_blocking([pipeline = std::move(*pipeline), done = std::move(done)]() mutable {
    pipeline->run();
    pipeline.reset();  // closes the outlets before anyone learns that the task ended
    done.set_value();
  });
  sender_ = std::move(sender);
  recording_state_ = recording_state;
  brisel_core::log::info(kTarget, "Audio pipeline manager started with mixed audio recording");
  return {};
}

// Blocks until the pipeline's task has ended, with no time limit. The signals only hurry the
// flush; what ends the task is letting go of both senders, which must come before the wait. A
// second call finds neither sender nor task and returns at once.
void AudioPipelineManager::force_flush_and_stop() {
  if (sender_) {
    brisel_core::log::info(kTarget, "🚀 Force flushing pipeline - processing ALL accumulated audio immediately");
    if (sender_->send(flush_signal(0))) {
      brisel_core::log::info(kTarget, "📤 Sent flush signal to pipeline");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (unsigned n = 0; n < 3; ++n) sender_->send(flush_signal(n));
      brisel_core::log::info(kTarget, "📤 Sent additional flush signals for reliability");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      brisel_core::log::warn(kTarget, "Failed to send flush signal: the pipeline's input is closed");
    }
  }
  sender_.reset();
  // The recording state's sender would otherwise keep the input open and the wait below endless.
  if (auto state = recording_state_.lock()) state->set_audio_sender(std::nullopt);
  if (auto task = take_task()) task->wait();
}

std::optional<std::future<void>> AudioPipelineManager::take_task() {
  auto task = std::move(task_);
  // A moved-from optional still holds a value, here an emptied future, so without the reset the
  // next caller would get a future that cannot be waited on.
  task_.reset();
  return task;
}

}  // namespace app_lib::audio::pipeline
