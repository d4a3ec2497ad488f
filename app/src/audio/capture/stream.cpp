/*
 * Opens one audio source and passes its samples on to an AudioCapture. AudioStream::create()
 * chooses between two paths: system audio under the Core Audio back end is read by a blocking
 * task, and everything else arrives through the host's input callbacks, which turn each block into
 * floats. The task and the stream's owner share a CaptureTask, through which the owner aborts the
 * loop and the loop reports its end. To keep a recording's last samples, call finish() first,
 * which drains the source, and then stop(), which releases it.
 */
#include "audio/capture/stream.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/capture/core_audio.h"
#include "log/log.h"

namespace app_lib::audio::stream {

namespace ah = platform::audio_host;
using capture::backend_config::AudioCaptureBackend;
using capture::core_audio::CoreAudioCapture;
using capture::core_audio::CoreAudioStream;
using capture::core_audio::TapChannel;
using recording_state::DeviceType;

// Shared by the AudioStream that can abort the task and the loop that runs it, so it lasts until
// both have let go.
struct CaptureTask {
  std::atomic<bool> aborted{false};
  // Held here as well as by the stream, so abort() still has a channel to interrupt after the loop
  // has dropped its stream.
  std::shared_ptr<TapChannel> channel;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  // The flag is set before the interrupt, so a loop woken by it already finds the abort.
  void abort() {
    aborted.store(true);
    channel->interrupt();
  }
  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }
  // Returns true at once when the task has already ended, and false when `limit` passes first. The
  // predicate covers an end that came before the wait and spurious wakes.
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return ended_cv.wait_for(lock, limit, [&] { return ended; });
  }
};

namespace {

constexpr auto kTarget = "app_lib::audio::stream";
// How long the system-audio task sleeps at most when nothing arrives, so that an abort is seen
// even if no wake comes.
constexpr std::chrono::milliseconds kIdleWait{100};
// How long finishing a capture waits for the system-audio task to hand on its last samples.
constexpr std::chrono::milliseconds kFinishWait{2000};

// Turns whole samples of type T into floats and multiplies each by `scale`. The bytes need not be
// aligned for T, hence the memcpy, and a trailing part of a sample is left out: 7 bytes of 16-bit
// input give 3 samples.
template <typename T>
void convert(std::span<const std::byte> bytes, float scale, const pipeline::AudioCapture& capture) {
  const std::size_t count = bytes.size() / sizeof(T);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, bytes.data() + i * sizeof(T), sizeof(T));
    samples[i] = static_cast<float>(value) * scale;
  }
  capture.process_audio_data(samples);
}

void deliver_floats(std::span<const std::byte> bytes, const pipeline::AudioCapture& capture) {
  const std::size_t count = bytes.size() / sizeof(float);
  // An aligned block is passed on as a view without a copy; only an unaligned one is copied into a
  // float buffer first.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0) {
    capture.process_audio_data(std::span<const float>(reinterpret_cast<const float*>(bytes.data()), count));
    return;
  }
  std::vector<float> samples(count);
  std::memcpy(samples.data(), bytes.data(), count * sizeof(float));
  capture.process_audio_data(samples);
}

// Reads the system-audio capture in batches until it ends or the task is aborted.
void run_capture_task(std::shared_ptr<CaptureTask> task, std::unique_ptr<CoreAudioStream> stream, pipeline::AudioCapture capture,
                      std::string device_name) {
  brisel_core::log::info(kTarget, "✅ Stream: Core Audio processing task started for {}", device_name);
  std::vector<float> batch;
  batch.reserve(kSystemBatch);
  TapChannel& channel = stream->channel();
  for (;;) {
    // Looked at before each poll, so an abort is noticed even while samples keep coming and
    // Pending is never reached.
    if (task->aborted.load()) {
      // Stopped: what the ring holds now and the batch still go on, and the converter hands on
      // its last samples, so the recording's end is not cut off. (A stop after the recording
      // state has let its sender go sends them nowhere, which is harmless.)
      float sample = 0.0f;
      while (channel.poll(sample) == TapChannel::Poll::Sample) batch.push_back(sample);
      // The batch goes out before the flush, because flush() hands on what the converter still
      // holds from the samples before it.
      if (!batch.empty()) capture.process_audio_data(batch);
      capture.flush();
      break;
    }
    float sample = 0.0f;
    if (channel.take_hand_on()) {
      // The stream went away: what it delivered goes on now, before the outage's silence.
      while (channel.poll(sample) == TapChannel::Poll::Sample) batch.push_back(sample);
      // Sent although it may be shorter than kSystemBatch: left in the batch, these samples would
      // go on together with ones from after the outage.
      if (!batch.empty()) capture.process_audio_data(batch);
      batch.clear();
    }
    // The two `continue` statements go back to the top of the loop. Only Ended leaves the switch,
    // to the closing steps below it.
    switch (channel.poll(sample)) {
      case TapChannel::Poll::Sample:
        batch.push_back(sample);
        // Full batches go on at once. A partly filled one stays here through Pending until more
        // samples, a hand-on, an abort or the end sends it.
        if (batch.size() == kSystemBatch) {
          capture.process_audio_data(batch);
          batch.clear();
        }
        continue;
      case TapChannel::Poll::Pending:
        channel.wait(kIdleWait);
        continue;
      case TapChannel::Poll::Ended:
        break;
    }
    // The same closing order as after an abort: the rest of the batch, then the converter's rest.
    if (!batch.empty()) capture.process_audio_data(batch);
    capture.flush();
    brisel_core::log::info(kTarget, "⚠️ Stream: Core Audio processing task ended for {}", device_name);
    // The stream ends by itself only when it could not keep up or its device went away: the rest
    // of the recording would have no system audio, so the recording is told.
    if (const auto reason = channel.end_reason(); !reason.empty()) {
      brisel_core::log::error(kTarget, "System audio capture of {} stopped for good: {}", device_name, reason);
      capture.handle_stream_error(reason);
    }
    break;
  }
  // The stream is released before the end is announced, so whoever returns from wait_ended() with
  // true knows that it is gone. `channel` refers into the stream and must not be used after this.
  stream.reset();
  task->mark_ended();
}

// Opens the tap, starts its stream and spawns the loop that reads it, returning while that loop
// runs. On an error no task has been spawned, and the text of the failing step is passed on behind
// a prefix that names the step.
std::expected<std::shared_ptr<CaptureTask>, std::string> open_system_capture(shell::Runtime& runtime, ah::AudioHost& host,
                                                                     const devices::configuration::AudioDevice& device,
                                                                     std::shared_ptr<recording_state::RecordingStateSink> state,
                                                                     DeviceType device_type,
                                                                     std::optional<recording_state::AudioSender> sender) {
  brisel_core::log::info(kTarget, "🔊 Stream: Creating Core Audio stream for device: {}", device.name);
  brisel_core::log::info(kTarget, "🔊 Stream: Calling CoreAudioCapture::new()...");
  auto tap = CoreAudioCapture::create(host);
  if (!tap) {
    brisel_core::log::error(kTarget, "❌ Stream: CoreAudioCapture::new() failed: {}", tap.error());
    return std::unexpected("Failed to create Core Audio capture: " + tap.error());
  }
  brisel_core::log::info(kTarget, "✅ Stream: CoreAudioCapture created, calling stream()...");
  // Read now, because stream() below consumes the tap.
  const std::uint32_t rate = tap->format().sample_rate;
  // The tap's samples are described as one channel at the tap's own rate.
  pipeline::AudioCapture capture({device.name, rate, 1, device_type}, std::move(state), std::move(sender));
  // An output that goes away is told to the recording once; the capture goes on with the default
  // output the server falls back to.
  auto running = std::move(*tap).stream({[capture] { capture.handle_stream_interrupted(); }, [capture] { capture.handle_stream_resumed(); },
                                         [capture](const std::string& error) { capture.handle_stream_error(error); },
                                         [capture](const std::string& name) { capture.handle_output_moved(name); }});
  if (!running) {
    brisel_core::log::error(kTarget, "❌ Stream: capture_impl.stream() failed: {}", running.error());
    return std::unexpected("Failed to create Core Audio stream: " + running.error());
  }
  brisel_core::log::info(kTarget, "✅ Stream: Core Audio stream created with sample rate: {} Hz", (*running)->sample_rate());

  auto task = std::make_shared<CaptureTask>();
  // Taken before the stream is moved into the task, after which it can no longer be reached from
  // here.
  task->channel = (*running)->shared_channel();
  brisel_core::log::info(kTarget, "🔊 Stream: Starting the Core Audio processing task for {}", device.name);
  auto stream_ptr = std::move(*running);
  // Spawned as blocking work because the loop sleeps in channel.wait(). The closure is mutable so
  // that it can move the stream and the capture on into the loop, which then owns them.
  runtime.spawn_blocking([task, stream = std::move(stream_ptr), capture = std::move(capture), name = device.name]() mutable {
    run_capture_task(task, std::move(stream), std::move(capture), std::move(name));
  });
  brisel_core::log::info(kTarget, "✅ Stream: Core Audio stream fully initialized for device: {}", device.name);
  return task;
}

}  // namespace

// Destroying a stream does not abort a system-audio task: the task holds its own share of the
// CaptureTask and reads on until finish() or stop() aborts it or its channel ends.
AudioStream::~AudioStream() = default;

// Picks the converter once, from the stream's sample format, rather than for each block. Each
// callback holds its own copy of `capture`, so none depends on the caller's object staying alive.
std::expected<std::unique_ptr<ah::Stream>, std::string> AudioStream::build_stream(ah::AudioHost& host, const ah::DeviceInfo& device,
                                                                                  const ah::StreamConfig& config,
                                                                                  pipeline::AudioCapture capture) {
  ah::InputCallbacks callbacks;
  switch (config.sample_format) {
    case ah::SampleFormat::F32:
      callbacks.data = [capture](std::span<const std::byte> bytes) { deliver_floats(bytes, capture); };
      break;
    case ah::SampleFormat::I16:
      // The largest value, 32767, becomes 1.0; the smallest, -32768, lands just beyond -1 at about
      // -1.00003.
      callbacks.data = [capture](std::span<const std::byte> bytes) { convert<std::int16_t>(bytes, 1.0f / 32767.0f, capture); };
      break;
    case ah::SampleFormat::I32:
      // Divides by 2 to the power 31, so the smallest value becomes exactly -1.0.
      callbacks.data = [capture](std::span<const std::byte> bytes) { convert<std::int32_t>(bytes, 1.0f / 2147483648.0f, capture); };
      break;
    case ah::SampleFormat::I8:
      // 127 becomes 1.0 and -128 about -1.008.
      callbacks.data = [capture](std::span<const std::byte> bytes) { convert<std::int8_t>(bytes, 1.0f / 127.0f, capture); };
      break;
    default:
      return std::unexpected("Unsupported sample format: " + std::string(ah::sample_format_name(config.sample_format)));
  }
  // The stream is gone for now, whether with its server (which opens it again) or with its device
  // (a swap opens another, or the same one when it comes back): the recording owes the time it is
  // away as silence.
  callbacks.error = [capture](const ah::StreamError& error) {
    // The kind Failed is reported as an error only. For the other kinds the interruption is noted
    // first, then the error is reported.
    if (error.kind() != ah::StreamFailure::Failed) capture.handle_stream_interrupted();
    capture.handle_stream_error(error.message());
  };
  callbacks.resumed = [capture] { capture.handle_stream_resumed(); };
  return host.build_input_stream(device, config, std::move(callbacks));
}

// Builds a source that is already delivering when this returns. An error on either path comes back
// as text, and no stream is handed out.
std::expected<AudioStream, std::string> AudioStream::create(shell::Runtime& runtime, ah::AudioHost& host, Device device,
                                                            std::shared_ptr<recording_state::RecordingStateSink> recording_state,
                                                            DeviceType device_type, std::optional<recording_state::AudioSender> sender) {
  const auto backend = capture::backend_config::BACKEND_CONFIG().get();
  const auto backend_name = capture::backend_config::debug_name(backend);
  brisel_core::log::info(kTarget, "🎵 Stream: Creating audio stream for device: {} with backend: {}, device_type: {}", device->name,
                         backend_name, recording_state::device_type_name(device_type));
  const bool is_system = device_type == DeviceType::System;
  const bool is_core_audio = backend == AudioCaptureBackend::CoreAudio;
  // Both conditions must hold: a microphone goes through device input whatever the back end, and
  // so does system audio under another back end.
  const bool use_core_audio = is_system && is_core_audio;
  brisel_core::log::info(kTarget, "🎵 Stream: use_core_audio = {}, device_type == System: {}, backend == CoreAudio: {}", use_core_audio,
                         is_system, is_core_audio);

  // A stream made while its source is away (a device that did not come back with the sound
  // server, replaced by another) is the source coming back: its first samples end the outage.
  recording_state->note_source_resumed(device_type);
  // Both paths move `recording_state` and `sender` away, so the resume has to be noted before
  // them.
  if (use_core_audio) {
    brisel_core::log::info(kTarget, "🔊 Stream: Using the Core Audio back end for system audio (everything the default output plays)");
    auto task = open_system_capture(runtime, host, *device, std::move(recording_state), device_type, std::move(sender));
    if (!task) return std::unexpected(task.error());
    return AudioStream(Backend(std::move(*task)), std::move(device));
  }

  brisel_core::log::info(kTarget, "🎤 Stream: Using the {} path for {}",
                         backend == AudioCaptureBackend::ScreenCaptureKit ? "ScreenCaptureKit" : "device input", device->name);
  brisel_core::log::info(kTarget, "🎤 Stream: Opening '{}' through device input", device->name);
  // `info` and `config` below refer into `found`, which therefore has to stay in scope until the
  // stream is built.
  auto found = devices::configuration::get_device_and_config(host, *device);
  if (!found) return std::unexpected(found.error());
  const auto& [info, config] = *found;
  brisel_core::log::info(kTarget, "Audio config - Sample rate: {}, Channels: {}, Format: {}", config.sample_rate, config.channels,
                         ah::sample_format_name(config.sample_format));
  pipeline::AudioCapture capture({device->name, config.sample_rate, config.channels, device_type}, std::move(recording_state),
                                 std::move(sender));
  // The callbacks get copies of `capture`; the original is kept for finish() to flush.
  auto built = build_stream(host, info, config, capture);
  if (!built) return std::unexpected(built.error());
  // If the start fails, the stream just built is destroyed on return.
  if (auto started = (*built)->play(); !started) return std::unexpected(started.error());
  brisel_core::log::info(kTarget, "✅ Stream: Capturing '{}'", device->name);
  AudioStream stream(std::move(*built), std::move(device));
  // Set on this path only: a system-audio task owns its capture and flushes it itself.
  stream.capture_.emplace(std::move(capture));
  return stream;
}

// Takes the stream by value, so the caller's one is used up. It does not flush the converter of a
// device input; finish() does that and has to come before.
void AudioStream::stop(AudioStream stream) {
  brisel_core::log::info(kTarget, "Stopping audio stream for device: {}", stream.device_ ? stream.device_->name : "");
  if (auto* task = std::get_if<std::shared_ptr<CaptureTask>>(&stream.backend_)) {
    if (*task) {
      brisel_core::log::info(kTarget, "Aborting Core Audio task...");
      (*task)->abort();
      brisel_core::log::info(kTarget, "Core Audio task aborted");
      // A short grace for the loop to see the abort, not a wait for its end as in finish().
      // Resetting the pointer below gives up only this side's share.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      task->reset();
    }
  } else if (auto& input = std::get<std::unique_ptr<ah::Stream>>(stream.backend_)) {
    // A failed pause is only logged; the stream is released either way.
    if (auto paused = input->pause(); !paused) brisel_core::log::warn(kTarget, "Failed to pause stream before drop: {}", paused.error());
    input.reset();
  }
  stream.device_.reset();
  brisel_core::log::info(kTarget, "Audio stream stopped and device reference dropped");
}

// Brings out the last samples and leaves the stream in place for stop(). For a system source it
// aborts the task, whose loop then drains the ring and flushes, and waits up to kFinishWait for
// that.
void AudioStream::finish() {
  if (auto* task = std::get_if<std::shared_ptr<CaptureTask>>(&backend_)) {
    if (!*task) return;
    (*task)->abort();
    // Past the limit the task is left running and the recording's end goes on without it.
    if (!(*task)->wait_ended(kFinishWait)) {
      brisel_core::log::warn(kTarget, "System audio task of {} did not end within {} ms; its last samples may be missing",
                             device_ ? device_->name : "", kFinishWait.count());
    }
  } else if (auto& input = std::get<std::unique_ptr<ah::Stream>>(backend_)) {
    // Paused first: no block can arrive while, or after, the converter hands on its rest.
    if (auto paused = input->pause(); !paused) brisel_core::log::warn(kTarget, "Failed to pause stream before its last samples: {}", paused.error());
    if (capture_) capture_->flush();
  }
}

// The sources are finished one after the other, so a slow system-audio task can hold this up for
// up to 2 seconds. Both stay with the manager until stop_streams().
void AudioStreamManager::finish_captures() {
  if (microphone_) microphone_->finish();
  if (system_) system_->finish();
}

void AudioStreamManager::stop_streams() {
  brisel_core::log::info(kTarget, "Stopping all audio streams");
  // The slot is emptied before the stream is stopped, so a second call finds nothing left to stop.
  if (auto microphone = std::exchange(microphone_, std::nullopt)) AudioStream::stop(std::move(*microphone));
  if (auto system = std::exchange(system_, std::nullopt)) AudioStream::stop(std::move(*system));
  brisel_core::log::info(kTarget, "All audio streams stopped successfully");
}

// A stream already in the slot is destroyed without the steps of stop().
void AudioStreamManager::set_mic_stream(AudioStream stream) { microphone_.emplace(std::move(stream)); }
void AudioStreamManager::set_system_stream(AudioStream stream) { system_.emplace(std::move(stream)); }
// Hands the microphone over still running and leaves its slot empty, so finish_captures() and
// stop_streams() no longer reach it.
std::optional<AudioStream> AudioStreamManager::take_mic_stream() { return std::exchange(microphone_, std::nullopt); }

}  // namespace app_lib::audio::stream
