/*
 * Takes blocks from an audio device and passes them to the recording state as numbered mono
 * chunks. A block is mixed to mono, cleared of non-finite samples, converted to 48 kHz if the
 * device runs at another rate, and for a microphone filtered and normalised before it is sent. The
 * converter works on fixed blocks, so samples can wait in a buffer between calls, and `flush` must
 * follow the last block of a stream to bring out the rest. Converter, filter and normaliser each
 * have their own lock. Stream events go to the recording state as well.
 */
#include "audio/capture/audio_capture.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>

#include "audio/audio_processing.h"
#include "audio/capture/pipeline.h"
#include "audio/sinc_resampler.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::pipeline {

namespace {

// Filter messages are logged under the audio processing module's name, not this one's.
constexpr auto kProcessingTarget = "app_lib::audio::audio_processing";
constexpr float kHighPassCutoff = 80.0f;

using recording_state::AudioChunk;
using recording_state::AudioError;
using recording_state::DeviceType;

// Adapts the windowed-sinc converter to the `BlockResampler` interface. Its flush cannot fail, so
// the adapter reports success.
class SincBlockResampler final : public BlockResampler {
 public:
  explicit SincBlockResampler(sinc_resampler::SincResampler resampler) : resampler_(std::move(resampler)) {}
  std::size_t chunk_size() const override { return resampler_.chunk_size(); }
  std::expected<void, std::string> process(std::span<const float> block, std::vector<float>& out) override {
    return resampler_.process(block, out);
  }
  std::expected<void, std::string> flush(std::vector<float>& out) override {
    resampler_.flush(out);
    return {};
  }

 private:
  sinc_resampler::SincResampler resampler_;
};

// The sum is kept in double so that long blocks do not lose small squares. An empty span gives 0
// instead of a division by zero.
float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Outputs at 48 kHz that `inputs` samples at `rate` stand for: every output position before the
// input's end.
std::uint64_t outputs_owed(std::uint64_t inputs, std::uint32_t rate) {
  // Rounds up: 100 samples at 44100 Hz span 108.8 output steps, so 109 outputs are owed. The rate
  // must not be zero.
  return (inputs * kPipelineRate + rate - 1) / rate;
}

}  // namespace

// A first-order RC high-pass. At 48 kHz with an 80 Hz cutoff, rc is about 0.00199 s and dt about
// 0.0000208 s, which gives an alpha of about 0.9896.
HighPassFilter::HighPassFilter(float sample_rate, float cutoff) {
  brisel_core::log::info(kProcessingTarget, "Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff, sample_rate);
  const float rc = 1.0f / (2.0f * static_cast<float>(M_PI) * cutoff);
  const float dt = 1.0f / sample_rate;
  alpha_ = rc / (rc + dt);
}

std::vector<float> HighPassFilter::process(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const float x : samples) {
    // A constant offset adds nothing through `x - previous_input_`, so the output decays by alpha
    // with each sample. Both memories outlive the call, which avoids a jump at block borders.
    const float y = alpha_ * (previous_output_ + x - previous_input_);
    previous_input_ = x;
    previous_output_ = y;
    out.push_back(y);
  }
  return out;
}

// The band is chosen from the ratio when the converter is made and stays fixed for its life.
// Refused rates come back as the converter's error text.
ResamplerFactory sinc_resampler_factory() {
  return [](std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk) -> std::expected<std::unique_ptr<BlockResampler>, std::string> {
    const auto band = sinc_resampler::band_for_ratio(static_cast<double>(to_rate) / static_cast<double>(from_rate));
    auto resampler = sinc_resampler::SincResampler::create(from_rate, to_rate, band.parameters, chunk);
    if (!resampler) return std::unexpected(resampler.error());
    return std::make_unique<SincBlockResampler>(std::move(*resampler));
  };
}

// Maps a backend's error text to a kind by looking for phrases, ignoring ASCII letter case. The
// first match wins, so a text naming both a disconnected device and a closed channel counts as a
// disconnection. Unrecognised texts become `StreamFailed`.
recording_state::AudioError classify_stream_error(std::string_view error) {
  const std::string text = brisel_core::text::ascii_lower(error);
  const auto has = [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
  if (has("device is no longer available") || has("device not found") || has("device disconnected") || has("no such device") ||
      has("device unavailable") || has("device removed")) {
    return AudioError::DeviceDisconnected;
  }
  if (has("permission") || has("access denied")) return AudioError::PermissionDenied;
  if (has("channel closed")) return AudioError::ChannelClosed;
  return AudioError::StreamFailed;
}

// The working state behind `AudioCapture`. It is reached through a pointer, which is why the const
// methods can change it.
struct AudioCapture::Shared {
  CaptureConfig config;
  std::shared_ptr<recording_state::RecordingStateSink> recording_state;
  std::optional<recording_state::AudioSender> chunk_sender;  // kept, never used
  bool needs_resampling = false;
  // Used for choosing the logged strategy and for log lines; the conversion itself works from the
  // two rates.
  double ratio = 1.0;
  // Numbers the chunks and also paces the periodic log lines.
  std::atomic<std::uint64_t> chunk_counter{0};
  std::atomic<bool> warned_non_finite{false};

  // The converter and what waits for it, under one lock.
  std::mutex convert_mutex;
  // Null when the rates match, when none could be made, or after one failed. If conversion is
  // still needed, each block is then converted alone.
  std::unique_ptr<BlockResampler> resampler;
  // Mono samples at the device's rate that do not yet fill a converter block.
  std::vector<float> buffer;
  std::uint64_t real_input = 0;  // device samples taken by the converter in this stream
  std::uint64_t emitted = 0;     // 48 kHz samples it gave out in this stream

  std::mutex filter_mutex;
  // Filled in only by the constructor, and not for system audio; the same holds for the
  // normaliser.
  std::optional<HighPassFilter> filter;
  std::mutex normalizer_mutex;
  std::optional<audio_processing::LoudnessNormalizer> normalizer;

  std::string_view type_name() const { return recording_state::device_type_name(config.device_type); }

  // Converts what the device gave to 48 kHz. Nothing when the samples wait for a whole block, or
  // when they could not be converted (reported).
  std::optional<std::vector<float>> convert(std::vector<float> mono);
  // Converts the buffer through the persistent converter; on a failure the converter is given up
  // and everything it had not finished goes through the one-shot conversion, so each sample is
  // converted exactly once.
  std::vector<float> drain_buffer(bool& failed);
  std::optional<std::vector<float>> convert_alone(std::span<const float> samples);
  void condition_and_send(std::vector<float> samples, std::size_t arrived);
};

// Converts one stretch of samples without memory of its neighbours. A failure is reported here, so
// callers only need to stop; samples at the wrong rate are never passed on.
std::optional<std::vector<float>> AudioCapture::Shared::convert_alone(std::span<const float> samples) {
  auto converted = audio_processing::resample_audio(samples, config.sample_rate, kPipelineRate);
  if (!converted) {
    brisel_core::log::warn(kTarget, "Dropping {} samples of '{}' that could not be brought to {} Hz: {}", samples.size(),
                           config.device_name, kPipelineRate, converted.error());
    recording_state->report_error(AudioError::ProcessingFailed);
    return std::nullopt;
  }
  return std::move(*converted);
}

// Needs `convert_mutex` held and a converter present. With a chunk size of 512 and 1100 samples
// waiting, it converts two blocks and leaves 76 in the buffer.
std::vector<float> AudioCapture::Shared::drain_buffer(bool& failed) {
  std::vector<float> out;
  const std::size_t chunk = resampler->chunk_size();
  std::size_t offset = 0;
  while (buffer.size() - offset >= chunk) {
    const std::size_t before = out.size();
    auto done = resampler->process(std::span<const float>(buffer).subspan(offset, chunk), out);
    if (!done) {
      brisel_core::log::warn(kTarget, "⚠️ Persistent resampler processing failed: {}", done.error());
      // Removes whatever the failed block had already written. `offset` has not moved past that
      // block, so it is converted again below, and keeping the partial output would double it.
      out.resize(before);
      failed = true;
      break;
    }
    emitted += out.size() - before;
    real_input += chunk;
    offset += chunk;
  }
  if (failed) {
    const std::size_t before = out.size();
    // The converter may still hold the end of earlier blocks. It must give that out before it is
    // destroyed, and ahead of the leftover input, to keep the samples in order.
    if (auto rest = resampler->flush(out); !rest) {
      out.resize(before);
      brisel_core::log::warn(kTarget, "Could not finish the persistent resampler's last samples: {}", rest.error());
    }
    // From here on `convert` takes the branch without a converter, and `flush` has nothing to do.
    resampler.reset();
    brisel_core::log::warn(kTarget, "Converting '{}' block by block from now on", config.device_name);
    if (offset < buffer.size()) {
      if (auto alone = convert_alone(std::span<const float>(buffer).subspan(offset))) {
        out.insert(out.end(), alone->begin(), alone->end());
      }
    }
    buffer.clear();
    buffer.shrink_to_fit();
    return out;
  }
  // Only whole blocks are removed; the remainder stays at the front for the next call.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return out;
}

// The lock covers the converter, its buffer and its counters, so blocks enter the converter one at
// a time. The level figures are worked out after it is released.
std::optional<std::vector<float>> AudioCapture::Shared::convert(std::vector<float> mono) {
  const float input_rms = rms(mono);
  const std::size_t mono_length = mono.size();
  std::vector<float> out;
  std::size_t still_buffered = 0;
  {
    std::lock_guard lock(convert_mutex);
    if (!resampler) {
      // Without a persistent converter nothing could ever drain a buffer: convert the block alone.
      if (mono.empty()) return std::vector<float>{};
      auto alone = convert_alone(mono);
      if (!alone) return std::nullopt;
      out = std::move(*alone);
    } else {
      buffer.insert(buffer.end(), mono.begin(), mono.end());
      bool failed = false;
      out = drain_buffer(failed);
      if (out.empty()) return std::nullopt;  // waits for a whole block, or nothing could be converted
    }
    still_buffered = buffer.size();
  }
  // The counter rises only when a chunk is sent, so this is the number the coming chunk is
  // expected to get.
  const auto counter = chunk_counter.load();
  if (counter % 100 == 0) {
    brisel_core::log::info(kTarget, "🔄 [{}] Persistent buffered resampler: {}Hz → {}Hz (ratio: {:.2f}x)", type_name(),
                           config.sample_rate, kPipelineRate, ratio);
    const float out_rms = rms(out);
    // A rough figure, as the output may include samples buffered by earlier calls. An input level
    // of 0.10 and an output level of 0.098 give 98%; silent input counts as 100% to avoid dividing
    // by zero.
    const float kept = input_rms == 0.0f ? 100.0f : out_rms / input_rms * 100.0f;
    brisel_core::log::info(kTarget, "   Chunk {}: {} → {} samples, RMS preservation: {:.1f}%, buffer: {}", counter, mono_length,
                           out.size(), kept, still_buffered);
  }
  return out;
}

// Expects samples already at 48 kHz when conversion is needed, since the filter and the normaliser
// are built for that rate. `arrived` only appears in the log.
void AudioCapture::Shared::condition_and_send(std::vector<float> samples, std::size_t arrived) {
  if (config.device_type == DeviceType::Microphone) {
    {
      std::lock_guard lock(filter_mutex);
      // Filtering comes before normalising so that low rumble is reduced before the loudness is
      // measured and does not pull the gain down.
      if (filter) samples = filter->process(samples);
    }
    std::lock_guard lock(normalizer_mutex);
    if (normalizer) {
      samples = normalizer->normalize_loudness(samples);
      const auto counter = chunk_counter.load();
      if (counter % 200 == 0 && !samples.empty()) {
        float peak = 0.0f;
        for (const float s : samples) {
          if (!std::isnan(s)) peak = std::max(peak, std::abs(s));
        }
        brisel_core::log::debug(kTarget, "🎤 After normalization chunk {}: RMS={:.4f}, Peak={:.4f}", counter, rms(samples), peak);
      }
    }
  }

  AudioChunk chunk;
  // The number is used up even if sending fails, so a gap in the numbers marks a chunk that was
  // not accepted.
  chunk.chunk_id = chunk_counter.fetch_add(1);
  chunk.data = std::move(samples);
  chunk.sample_rate = needs_resampling ? kPipelineRate : config.sample_rate;
  // Read when the chunk is sent, so it includes the time samples spent waiting in the buffer.
  // Without a duration it is 0.
  chunk.timestamp = recording_state->get_recording_duration().value_or(0.0);
  chunk.device_type = config.device_type;
  const auto id = chunk.chunk_id;
  auto sent = recording_state->send_audio_chunk(std::move(chunk));
  // A pipeline that is not ready costs this chunk but is not reported as an error; other failures
  // are.
  if (sent) {
    brisel_core::log::debug(kTarget, "Sent audio chunk {} ({} samples)", id, arrived);
  } else if (sent.error().kind() == recording_state::ChunkSendFailure::NotReady) {
    brisel_core::log::debug(kTarget, "Audio pipeline not ready yet, skipping chunk {}", id);
  } else {
    brisel_core::log::warn(kTarget, "Failed to send audio chunk: {}", sent.error().message());
    recording_state->report_error(AudioError::ProcessingFailed);
  }
}

// Sets up the stages the device needs. Failing to make the normaliser or the converter does not
// stop the capture: without the first, the microphone is only filtered, and without the second,
// blocks are converted one by one.
AudioCapture::AudioCapture(CaptureConfig config, std::shared_ptr<recording_state::RecordingStateSink> recording_state,
                           std::optional<recording_state::AudioSender> chunk_sender, ResamplerFactory resampler_factory)
    : shared_(std::make_shared<Shared>()) {
  auto& s = *shared_;
  s.config = std::move(config);
  s.recording_state = std::move(recording_state);
  s.chunk_sender = std::move(chunk_sender);
  s.needs_resampling = s.config.sample_rate != kPipelineRate;
  const auto& c = s.config;
  const auto kind = device_detection::input_device_kind_name(c.device_kind);

  if (s.needs_resampling) {
    // A reported rate of zero gives a ratio of 0 instead of a division by zero. For 44100 Hz the
    // ratio is about 1.088.
    s.ratio = c.sample_rate == 0 ? 0.0 : static_cast<double>(kPipelineRate) / c.sample_rate;
    brisel_core::log::warn(kTarget, "⚠️ SAMPLE RATE MISMATCH DETECTED ⚠️");
    brisel_core::log::warn(kTarget, "🔄 [{}] Audio device '{}' ({}) reports {} Hz (pipeline expects {} Hz)", s.type_name(), c.device_name,
                           kind, c.sample_rate, kPipelineRate);
    brisel_core::log::warn(kTarget, "🔄 Automatic resampling will be applied: {} Hz → {} Hz", c.sample_rate, kPipelineRate);
    brisel_core::log::info(kTarget, "   Resampling strategy: {}", sinc_resampler::band_for_ratio(s.ratio).strategy);
  } else {
    brisel_core::log::info(kTarget, "✅ [{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)", s.type_name(), c.device_name, kind,
                           c.sample_rate);
  }

  if (c.device_type == DeviceType::System) {
    brisel_core::log::info(kTarget, "ℹ️ System audio '{}' captured raw (no enhancement)", c.device_name);
  } else {
    brisel_core::log::info(kTarget, "ℹ️ RNNoise noise suppression DISABLED for microphone '{}' (flag: RNNOISE_APPLY_ENABLED=false)",
                           c.device_name);
    brisel_core::log::info(kTarget, "   Whisper handles noise well internally - RNNoise is optional");
    // Built for the pipeline's rate, not the device's, because conversion runs first.
    s.filter.emplace(static_cast<float>(kPipelineRate), kHighPassCutoff);
    brisel_core::log::info(kTarget, "✅ High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", c.device_name);
    // One channel, because every block is mixed to mono before it gets here.
    auto normalizer = audio_processing::LoudnessNormalizer::create(1, kPipelineRate);
    if (normalizer) {
      s.normalizer.emplace(std::move(*normalizer));
      brisel_core::log::info(kTarget, "✅ EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)", c.device_name);
    } else {
      brisel_core::log::warn(kTarget, "⚠️ Failed to create normalizer for microphone: {}, normalization disabled", normalizer.error());
    }
  }

  if (s.needs_resampling) {
    // An empty factory is treated like one that failed, which leaves the capture on block-by-block
    // conversion.
    auto resampler = resampler_factory ? resampler_factory(c.sample_rate, kPipelineRate, kChunkSize)
                                       : std::expected<std::unique_ptr<BlockResampler>, std::string>(std::unexpected("no resampler"));
    if (resampler && *resampler) {
      s.resampler = std::move(*resampler);
      s.buffer.reserve(1024);
      brisel_core::log::info(kTarget, "✅ Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})", c.device_name,
                             c.sample_rate, kPipelineRate, kChunkSize);
      brisel_core::log::info(kTarget, "   Buffering enabled for variable-size chunks (e.g., 320, 512, 1024, etc.)");
    } else {
      brisel_core::log::warn(kTarget, "⚠️ Failed to create persistent resampler: {}, will use fallback",
                             resampler ? std::string("none made") : resampler.error());
    }
  }
}

// The entry point for each device block. Blocks that arrive while nothing is recording are dropped
// before they touch the converter or the filter, so they leave no trace in later audio.
void AudioCapture::process_audio_data(std::span<const float> block) const {
  auto& s = *shared_;
  if (!s.recording_state->is_recording()) return;
  // A channel count of zero is read as one, since `audio_to_mono` requires at least one.
  std::vector<float> mono = audio_processing::audio_to_mono(block, std::max<std::uint16_t>(s.config.channels, 1));
  // One NaN or infinity would stay in the filter's and the meter's memory and silence the rest of
  // the meeting: such samples become silence here, before any stage keeps state.
  std::size_t repaired = 0;
  for (float& sample : mono) {
    // Checking after the mix is enough: a NaN or infinity in either mixed channel also makes the
    // mean non-finite.
    if (!std::isfinite(sample)) {
      sample = 0.0f;
      ++repaired;
    }
  }
  // The flag is set only when something was repaired, and the exchange lets just one caller log,
  // so a faulty device does not flood the log.
  if (repaired > 0 && !s.warned_non_finite.exchange(true)) {
    brisel_core::log::warn(kTarget, "'{}' delivered {} samples that are not numbers; they are recorded as silence", s.config.device_name,
                           repaired);
  }
  if (s.needs_resampling) {
    auto converted = s.convert(std::move(mono));
    // Either the samples wait for a full block or the failure was already reported, so there is
    // nothing to send.
    if (!converted) return;
    mono = std::move(*converted);
  }
  // The size passed on counts the device's interleaved samples, before mixing and conversion.
  s.condition_and_send(std::move(mono), block.size());
}

// Ends a stream: completes the waiting block with silence, drains the converter and sends the
// result as a last chunk. Without a converter nothing can be waiting. It does not check whether
// recording is active.
void AudioCapture::flush() const {
  auto& s = *shared_;
  std::vector<float> out;
  {
    std::lock_guard lock(s.convert_mutex);
    if (!s.resampler) return;
    // Noted before the padding, because the buffer's size no longer tells real samples from
    // silence afterwards.
    const std::size_t waiting = s.buffer.size();
    // With 1024 samples converted and 100 waiting at 44100 Hz, 1224 outputs are due in total; if
    // 1000 were already given out, 224 remain.
    const std::uint64_t owed = outputs_owed(s.real_input + waiting, s.config.sample_rate) - s.emitted;
    bool ok = true;
    if (waiting > 0) {
      // Silence completes the last block; only the outputs the real samples stand for are kept.
      s.buffer.resize(s.resampler->chunk_size(), 0.0f);
      if (auto done = s.resampler->process(s.buffer, out); !done) {
        brisel_core::log::warn(kTarget, "⚠️ Persistent resampler processing failed: {}", done.error());
        ok = false;
      }
    }
    // Runs even when nothing was waiting, since the converter can still hold the end of the last
    // full block.
    if (auto rest = s.resampler->flush(out); !rest) {
      brisel_core::log::warn(kTarget, "Could not finish the persistent resampler's last samples: {}", rest.error());
      ok = false;
    }
    if (!ok) {
      // The converter gave up: the waiting samples go through the one-shot conversion instead,
      // and so does everything after.
      s.resampler.reset();
      out.clear();
      if (waiting > 0) {
        // `first(waiting)` leaves out the silence added above, so only real samples are converted.
        if (auto alone = s.convert_alone(std::span<const float>(s.buffer).first(waiting))) out = std::move(*alone);
      }
    } else if (out.size() > owed) {
      // Cuts off the outputs that stand for the padding.
      out.resize(owed);
    }
    // The counts belong to one stream. Left standing, they would distort what the next stream is
    // owed.
    s.buffer.clear();
    s.real_input = 0;
    s.emitted = 0;
    brisel_core::log::info(kTarget, "Flushed {} buffered samples of '{}' as {} samples at {} Hz", waiting, s.config.device_name,
                           out.size(), kPipelineRate);
  }
  if (out.empty()) return;
  // Sent after the lock is released. The 0 says that no new device samples came with this chunk.
  s.condition_and_send(std::move(out), 0);
}

// Logs the failure, classifies it and reports the kind to the recording state, whatever it is.
void AudioCapture::handle_stream_error(std::string_view error) const {
  auto& s = *shared_;
  brisel_core::log::error(kTarget, "Audio stream error for {}: {}", s.config.device_name, error);
  const AudioError kind = classify_stream_error(error);
  if (kind == AudioError::DeviceDisconnected) {
    brisel_core::log::warn(kTarget, "🔌 Device disconnect detected for: {}", s.config.device_name);
  } else if (kind == AudioError::StreamFailed) {
    const std::string text = brisel_core::text::ascii_lower(error);
    // `StreamFailed` is also the fallback kind, so a text lacking either word is logged as
    // unknown. "Stream closed" is such a case, as it lacks "failed".
    if (text.find("stream") == std::string::npos || text.find("failed") == std::string::npos) {
      brisel_core::log::warn(kTarget, "Unknown audio error: {}", error);
    }
  }
  s.recording_state->report_error(kind);
}

// Passed on as an interruption of this source, not as an error. The converter, filter and buffer
// are left as they are.
void AudioCapture::handle_stream_interrupted() const {
  brisel_core::log::warn(kTarget, "The stream of '{}' went away; its audio resumes when it is opened again", shared_->config.device_name);
  shared_->recording_state->note_source_interrupted(shared_->config.device_type);
}

void AudioCapture::handle_stream_resumed() const {
  brisel_core::log::info(kTarget, "The stream of '{}' was opened again", shared_->config.device_name);
  shared_->recording_state->note_source_resumed(shared_->config.device_type);
}

void AudioCapture::handle_output_moved(const std::string& name) const { shared_->recording_state->note_system_output(name); }

// The reference is valid only as long as the shared state lives.
const CaptureConfig& AudioCapture::config() const { return shared_->config; }

// Takes the lock because `drain_buffer` or `flush` may drop the converter during a recording. The
// answer is also false when the rates match.
bool AudioCapture::has_resampler() const {
  std::lock_guard lock(shared_->convert_mutex);
  return shared_->resampler != nullptr;
}

// False for system audio, and for a microphone whose normaliser could not be made.
bool AudioCapture::has_normalizer() const {
  std::lock_guard lock(shared_->normalizer_mutex);
  return shared_->normalizer.has_value();
}

// Counts samples at the device's rate, not at 48 kHz.
std::size_t AudioCapture::buffered_samples() const {
  std::lock_guard lock(shared_->convert_mutex);
  return shared_->buffer.size();
}

}  // namespace app_lib::audio::pipeline
