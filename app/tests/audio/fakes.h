// Stand-ins for the recording state and the speech detector, for the audio tests.
#pragma once

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/recording_state.h"
#include "audio/transcription/vad.h"
#include "shell/channel.h"

namespace app_lib::audio::test {

using recording_state::AudioChunk;
using recording_state::AudioError;
using recording_state::DeviceType;

// The recording state as the capture and the pipeline see it, with the same refusals.
class FakeRecordingState : public recording_state::RecordingStateSink {
 public:
  std::atomic<bool> recording{true};
  std::atomic<bool> paused{false};
  std::optional<double> duration = 1.5;

  bool is_recording() const override { return recording; }
  std::optional<double> get_recording_duration() const override { return duration; }
  // Its texts differ from the real state's: a capture must tell the two failures apart by kind.
  std::expected<void, recording_state::ChunkSendError> send_audio_chunk(AudioChunk chunk) override {
    using recording_state::ChunkSendError, recording_state::ChunkSendFailure;
    if (paused) return {};
    std::lock_guard lock(mutex_);
    if (!sender_) return std::unexpected(ChunkSendError(ChunkSendFailure::NotReady, "no pipeline yet"));
    if (!sender_->send(std::move(chunk))) return std::unexpected(ChunkSendError(ChunkSendFailure::Failed, "the pipeline is gone"));
    return {};
  }
  void report_error(AudioError kind) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(kind);
  }
  void set_audio_sender(std::optional<recording_state::AudioSender> sender) override {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  bool has_sender() const {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
  }
  std::vector<AudioError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // What the sources said of their outages, in order: "away" and "back".
  void note_source_interrupted(DeviceType) override {
    std::lock_guard lock(mutex_);
    outages_.push_back("away");
  }
  void note_source_resumed(DeviceType) override {
    std::lock_guard lock(mutex_);
    outages_.push_back("back");
  }
  std::vector<std::string> take_outages() {
    std::lock_guard lock(mutex_);
    return std::exchange(outages_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::optional<recording_state::AudioSender> sender_;
  std::vector<AudioError> errors_;
  std::vector<std::string> outages_;
};

// A recording state whose sender feeds a channel the test reads.
struct CapturedChunks {
  std::shared_ptr<FakeRecordingState> state = std::make_shared<FakeRecordingState>();
  recording_state::AudioReceiver receiver;

  CapturedChunks() : receiver(make()) {}
  std::vector<AudioChunk> take() {
    std::vector<AudioChunk> out;
    while (auto chunk = receiver.try_recv()) out.push_back(std::move(*chunk));
    return out;
  }

 private:
  recording_state::AudioReceiver make() {
    auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
    state->set_audio_sender(std::move(tx));
    return std::move(rx);
  }
};

// What a scripted detector was given, shared with the test (the pipeline owns the detector).
struct DetectorLog {
  std::mutex mutex;
  std::vector<float> samples;     // every sample given to process_audio, in order
  std::vector<std::size_t> calls;  // the length of each process_audio call
  int flushes = 0;
  std::size_t samples_at_first_flush_after_close = 0;
};

// Gives out the segments of its script once it has been given `after` samples; flush gives out
// the rest and the flush script. Fails the process_audio calls whose numbers are listed.
class ScriptedDetector : public vad::SpeechDetector {
 public:
  struct Planned {
    std::size_t after = 0;
    vad::SpeechSegment segment;
  };

  ScriptedDetector(std::shared_ptr<DetectorLog> log, std::deque<Planned> script, std::vector<vad::SpeechSegment> at_flush = {},
                   std::vector<int> failing_calls = {})
      : log_(std::move(log)), script_(std::move(script)), at_flush_(std::move(at_flush)), failing_calls_(std::move(failing_calls)) {}

  std::expected<std::vector<vad::SpeechSegment>, std::string> process_audio(std::span<const float> samples) override {
    std::lock_guard lock(log_->mutex);
    const int call = static_cast<int>(log_->calls.size());
    log_->calls.push_back(samples.size());
    log_->samples.insert(log_->samples.end(), samples.begin(), samples.end());
    for (int failing : failing_calls_) {
      if (failing == call) return std::unexpected(std::string("scripted failure"));
    }
    std::vector<vad::SpeechSegment> out;
    while (!script_.empty() && script_.front().after <= log_->samples.size()) {
      out.push_back(std::move(script_.front().segment));
      script_.pop_front();
    }
    return out;
  }

  std::expected<std::vector<vad::SpeechSegment>, std::string> flush() override {
    std::lock_guard lock(log_->mutex);
    ++log_->flushes;
    std::vector<vad::SpeechSegment> out;
    for (auto& planned : script_) out.push_back(std::move(planned.segment));
    script_.clear();
    for (auto& segment : at_flush_) out.push_back(std::move(segment));
    at_flush_.clear();
    return out;
  }

 private:
  std::shared_ptr<DetectorLog> log_;
  std::deque<Planned> script_;
  std::vector<vad::SpeechSegment> at_flush_;
  std::vector<int> failing_calls_;
};

inline vad::SpeechSegment speech(std::size_t samples, double start_ms) {
  return {std::vector<float>(samples, 0.25f), start_ms, start_ms + static_cast<double>(samples) / 16.0, 0.9f};
}

inline std::vector<float> sine(double frequency, double rate, std::size_t count, double amplitude = 0.5, std::size_t offset = 0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i + offset) / rate));
  }
  return out;
}

inline double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace app_lib::audio::test
