// Per-source audio for speaker separation: while a recording runs, the microphone and the system
// audio each go to a temporary WAV file (mono, 32-bit float) outside the meeting folder. The
// files live under <app data>/tmp_diarization/<meeting folder name>/ and are removed by speaker
// separation when it is done, or at the next launch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/gate.h"
#include "shell/channel.h"
#include "shell/runtime.h"

namespace app_lib::audio::transient_sink {

using BlockReceiver = shell::Receiver<std::vector<float>>;

// <base>/tmp_diarization/<name>. Creates nothing.
std::filesystem::path transient_dir(const std::filesystem::path& base, std::string_view name);

// One WAV file being written: mono 32-bit float samples at a fixed rate. The header's lengths are
// written by finalize; a file that is never finalised still holds its samples.
class TransientAudioSink {
 public:
  // Creates the parent folders and the file. Fails with "Failed to create transient audio dir
  // {:?}: {}" or "Failed to create transient WAV writer at {:?}: {}".
  static std::expected<TransientAudioSink, std::string> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  TransientAudioSink(TransientAudioSink&&) noexcept;
  TransientAudioSink& operator=(TransientAudioSink&&) noexcept;
  ~TransientAudioSink();

  // Appends the samples; the error is the writer's.
  std::expected<void, std::string> write(std::span<const float> samples);
  // Writes the header's final lengths and closes the file. Fails with "Failed to finalize
  // transient WAV file: {}".
  std::expected<void, std::string> finalize();

 private:
  struct File;
  explicit TransientAudioSink(std::unique_ptr<File> file);
  std::unique_ptr<File> file_;
};

// The consent hold a writer follows, as the recording that holds it lends it: the hold's cap in
// seconds, and its state now (asked on the writer's thread at every poll).
struct FollowedHold {
  double cap_seconds = 0.0;
  std::function<brisel_core::recording::gate::HoldState()> state;
};

// Starts a writer on the blocking pool: every block received is appended, in order, to a WAV file
// at `path` until the channel closes; the result says why it ended early, if it did.
//
// Under a consent hold the writer keeps the blocks in memory instead, up to the hold's cap, and
// creates the file only once the hold is released (the kept blocks first); when the hold is
// discarded or overflows, or its own blocks pass the cap, it forgets them and no file is ever
// made. Without a hold the file exists from the start, so a recording that sends nothing still
// leaves a valid, empty file.
std::future<std::expected<void, std::string>> spawn_transient_writer(shell::Runtime& runtime, BlockReceiver receiver,
                                                                     std::filesystem::path path, std::uint32_t sample_rate,
                                                                     std::optional<FollowedHold> hold = std::nullopt);

// Owns the per-source folder of one meeting while speaker separation reads it: when dropped,
// deletes the folder with its contents if it exists; a failure is logged as a warning.
class TransientAudioGuard {
 public:
  explicit TransientAudioGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  TransientAudioGuard(const TransientAudioGuard&) = delete;
  TransientAudioGuard& operator=(const TransientAudioGuard&) = delete;
  ~TransientAudioGuard();

 private:
  std::filesystem::path folder_;
};

// Removes `tmp_diarization` under the data folder: what earlier runs left behind, whatever its age.
// Never fails towards its caller; a failure is logged.
void sweep_stale_transient_files(const std::filesystem::path& app_data_dir);

}  // namespace app_lib::audio::transient_sink
