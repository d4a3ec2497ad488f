// What every part of a running recording shares, from the capture up: the unit of audio on its
// channels and its source, the audio error kinds, the sink the capture and the pipeline feed, the
// recording's counters, and whether a recording runs. The record that implements the sink is
// audio/recording/recording_state.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/typed_error.h"
#include "shell/channel.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::recording_commands {

// Whether the application's recording runs and whether its stop is under way: the part of the
// recording's state (audio/recording/recording_commands.h `RecordingArea`) that the parts below
// the recording read. One per application, in its managed state from the first use.
struct RunningFlags {
  // True while a recording runs: set once the start has it running (`begin`), cleared by the stop
  // (`end`).
  std::atomic<bool> recording{false};
  // True while a stop is under way.
  std::atomic<bool> stopping{false};

  void begin();
  void end();
};
RunningFlags& running_flags(shell::AppHandle& app);
std::shared_ptr<RunningFlags> shared_running_flags(shell::AppHandle& app);

}  // namespace app_lib::audio::recording_commands

namespace app_lib::audio::recording_state {

// The source of a chunk or a stream.
enum class DeviceType { Microphone, System };

std::string_view device_type_name(DeviceType type);

// One piece of audio on a recording channel: mono samples, nominally in [-1, 1].
struct AudioChunk {
  std::vector<float> data;
  std::uint32_t sample_rate = 0;
  double timestamp = 0.0;  // seconds on the recording's time line
  std::uint64_t chunk_id = 0;
  DeviceType device_type = DeviceType::Microphone;
  // Samples of silence the recording's time line holds before `data`: the time its source's
  // stream was away (a sound server that went away and came back).
  std::uint64_t gap_before = 0;
};

// The id of a chunk that carries no audio but tells the pipeline to hand on what its mixer holds
// now (a pause begins), so that nothing waits in memory while the recording takes no audio.
inline constexpr std::uint64_t kHandOnChunkId = UINT64_MAX - 11;

using AudioSender = shell::Sender<AudioChunk>;
using AudioReceiver = shell::Receiver<AudioChunk>;

// The kinds of audio failure the capture reports, in this order.
enum class AudioError {
  DeviceDisconnected,
  StreamFailed,
  ProcessingFailed,
  TranscriptionFailed,
  ChannelClosed,
  InitializationFailed,
  ConfigurationError,
  PermissionDenied,
  BufferOverflow,
  SampleRateUnsupported,
};

// "DeviceDisconnected", ...: the kind's name in log lines.
std::string_view audio_error_name(AudioError kind);
// The kind's user-facing text ("Audio device was disconnected", ...).
std::string_view audio_error_text(AudioError kind);
// Whether the recording may go on after this kind.
bool is_recoverable(AudioError kind);

// Why send_audio_chunk did not hand a chunk on. NotReady: no sender is set yet, which a capture
// that starts before its pipeline meets and passes over; Failed: the pipeline's input is gone.
enum class ChunkSendFailure { NotReady, Failed };
using ChunkSendError = brisel_core::error::TypedError<ChunkSendFailure>;

// What the capture conditioning and the pipeline manager need of one running recording. The
// recording state implements it; it is shared by pointer with the capture streams, whose calls
// come from audio threads, so every member must be safe to call from any thread and never wait
// for long.
class RecordingStateSink {
 public:
  virtual ~RecordingStateSink() = default;
  // Whether the recording runs; captures do no work while it does not.
  virtual bool is_recording() const = 0;
  // Seconds on the recording's clock, pauses included; nothing before the start. The clock runs
  // from the recording's first samples (0 until they come), so that the audio and the clock agree.
  virtual std::optional<double> get_recording_duration() const = 0;
  // Hands a chunk to the pipeline's input. While paused the chunk is dropped and the call
  // succeeds; without a sender it fails NotReady ("Audio pipeline not ready - no sender
  // available"), and Failed ("Failed to send audio chunk") when the sender's receiver is gone.
  virtual std::expected<void, ChunkSendError> send_audio_chunk(AudioChunk chunk) = 0;
  // Counts the error and may stop the recording.
  virtual void report_error(AudioError kind) = 0;
  // Replaces the sender that send_audio_chunk uses (none drops it).
  virtual void set_audio_sender(std::optional<AudioSender> sender) = 0;
  // The source's stream went away and was opened again: the active time from the moment it went
  // away to its first samples after the reopening is owed to the recording as silence, carried by
  // that first chunk (`gap_before`).
  virtual void note_source_interrupted(DeviceType) {}
  virtual void note_source_resumed(DeviceType) {}
  // The system audio now hears the output of that name (the capture followed a new default, or
  // the output it heard went away): the recording names it from now on.
  virtual void note_system_output(std::string) {}
};

// How long the recording's clock waits for the first samples before it runs anyway (devices that
// never deliver still give the recording a length).
inline constexpr std::chrono::milliseconds kFirstSamplesWait{2000};

// Chunks handed to the pipeline so far, and their samples per source (the saved audio's length
// follows the microphone's).
struct RecordingStats {
  std::uint64_t chunks_processed = 0;
  std::uint64_t microphone_samples = 0;
  std::uint64_t system_samples = 0;
};

}  // namespace app_lib::audio::recording_state
