/*
 * Streams one audio source into a temporary WAV file on a pool thread, at once or after a consent
 * hold is released. spawn_transient_writer gives the channel to a Writer, whose loop receives a
 * block, follows the hold through settle and then lets take write, keep or drop the block. The
 * Writer owns a TransientAudioSink, which is made by create, fed by write and closed by finalize,
 * in that order. The outcome reaches the caller through a future. The guard and the sweep delete
 * the folders these files live in.
 */
#include "audio/diarization/transient_sink.h"

#include <sndfile.h>

#include <chrono>
#include <variant>

#include "log/log.h"
#include "text/quoted.h"

namespace app_lib::audio::transient_sink {

namespace {

constexpr auto kTarget = "app_lib::audio::transient_sink";
namespace fs = std::filesystem;
using brisel_core::text::debug_quoted;

// How often a held writer looks whether the hold was released or discarded meanwhile.
constexpr auto kHoldPoll = std::chrono::milliseconds(250);

}  // namespace

fs::path transient_dir(const fs::path& base, std::string_view name) { return base / "tmp_diarization" / fs::path(name); }

// Closes the handle if finalize has not done so, so a sink dropped after an error does not leak
// the open file.
struct TransientAudioSink::File {
  SNDFILE* handle = nullptr;
  ~File() {
    if (handle) sf_close(handle);
  }
};

TransientAudioSink::TransientAudioSink(std::unique_ptr<File> file) : file_(std::move(file)) {}
// Defaulted here, where File is a complete type, because the unique_ptr needs the full type to
// delete it.
TransientAudioSink::TransientAudioSink(TransientAudioSink&&) noexcept = default;
TransientAudioSink& TransientAudioSink::operator=(TransientAudioSink&&) noexcept = default;
TransientAudioSink::~TransientAudioSink() = default;

std::expected<TransientAudioSink, std::string> TransientAudioSink::create(const fs::path& path, std::uint32_t sample_rate) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to create transient audio dir {}: {}", debug_quoted(path.parent_path()), ec.message()));
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  auto file = std::make_unique<File>();
  file->handle = sf_open(path.c_str(), SFM_WRITE, &info);
  // With no handle to ask, sf_strerror(nullptr) gives the error of the failed open.
  if (!file->handle) return std::unexpected(fmt::format("Failed to create transient WAV writer at {}: {}", debug_quoted(path), sf_strerror(nullptr)));
  return TransientAudioSink(std::move(file));
}

std::expected<void, std::string> TransientAudioSink::write(std::span<const float> samples) {
  // True after finalize, and also for a moved-from sink, whose file_ is null.
  if (!file_ || !file_->handle) return std::unexpected(std::string("the WAV file is closed"));
  if (samples.empty()) return {};
  const sf_count_t written = sf_write_float(file_->handle, samples.data(), static_cast<sf_count_t>(samples.size()));
  // A short write counts as a failure, though the samples that did fit stay in the file.
  if (written != static_cast<sf_count_t>(samples.size())) return std::unexpected(std::string(sf_strerror(file_->handle)));
  return {};
}

std::expected<void, std::string> TransientAudioSink::finalize() {
  if (!file_ || !file_->handle) return std::unexpected(std::string("Failed to finalize transient WAV file: the file is closed"));
  // The handle is taken out before closing, so neither ~File nor a second finalize can close it
  // again, even when sf_close reports an error.
  SNDFILE* handle = std::exchange(file_->handle, nullptr);
  sf_write_sync(handle);
  if (const int rc = sf_close(handle); rc != 0) return std::unexpected(fmt::format("Failed to finalize transient WAV file: {}", sf_error_number(rc)));
  return {};
}

namespace {

// One source's writer, running on a pool thread until its channel closes.
class Writer {
 public:
  using HoldState = brisel_core::recording::gate::HoldState;

  Writer(fs::path path, std::uint32_t rate, std::optional<FollowedHold> hold)
      : path_(std::move(path)), rate_(rate), hold_(std::move(hold)) {
    if (hold_) cap_ = brisel_core::recording::gate::cap_samples_for(hold_->cap_seconds, rate_);
  }

  std::expected<void, std::string> run(BlockReceiver receiver) {
    if (!hold_) {
      if (auto opened = open(); !opened) return opened;
    }
    for (;;) {
      // The timeout lets a release or discard be noticed while no audio arrives; a plain blocking
      // receive would leave the kept blocks waiting for the next one.
      auto next = receiver.recv_for(kHoldPoll);
      if (hold_) {
        // Must come before take: with A and B kept and C just received on release, settle writes A
        // and B, then take appends C. It also runs once when the channel closes, so a release seen
        // at that point still produces the file.
        if (auto settled = settle(); !settled) return settled;
      }
      if (std::holds_alternative<shell::TimedOut>(next)) continue;
      if (std::holds_alternative<shell::Closed>(next)) break;
      if (auto taken = take(std::move(std::get<std::vector<float>>(next))); !taken) return taken;
    }
    // Without a sink the hold was not released or the audio was given up, and ending with no file
    // counts as success.
    if (sink_) return sink_->finalize();
    return {};
  }

 private:
  std::expected<void, std::string> open() {
    auto sink = TransientAudioSink::create(path_, rate_);
    if (!sink) return std::unexpected(sink.error());
    sink_.emplace(std::move(*sink));
    return {};
  }

  // Follows the hold: on release the file is made and what was kept goes first; on a discard or
  // an overflow what was kept is forgotten.
  std::expected<void, std::string> settle() {
    const auto state = hold_->state();
    // The sink_ check makes this happen once, and given_up_ stops a later release from creating a
    // file whose first part was already dropped.
    if (state == HoldState::Released && !sink_ && !given_up_) {
      if (auto opened = open(); !opened) return opened;
      for (auto& block : kept_) {
        if (auto written = sink_->write(block); !written) return written;
      }
      forget();
    } else if (state == HoldState::Discarded || state == HoldState::Overflowed) {
      if (!given_up_) forget();
      given_up_ = true;
    }
    return {};
  }

  std::expected<void, std::string> take(std::vector<float> block) {
    if (sink_) return sink_->write(block);
    if (given_up_ || !hold_) return {};
    // Reaching the cap exactly is allowed: with a cap of 100 samples and 60 kept, a block of 40
    // fits, while one of 41 drops everything.
    if (kept_samples_ + block.size() > cap_) {
      brisel_core::log::warn(kTarget, "Held per-source audio reached its memory cap - discarding it ({})", debug_quoted(path_.filename()));
      forget();
      given_up_ = true;  // a file missing its beginning would not line up with the meeting's audio
      return {};
    }
    kept_samples_ += block.size();
    kept_.push_back(std::move(block));
    return {};
  }

  void forget() {
    kept_.clear();
    // clear frees the blocks but leaves the outer vector's capacity; this asks for that back too.
    kept_.shrink_to_fit();
    kept_samples_ = 0;
  }

  fs::path path_;
  std::uint32_t rate_;
  std::optional<FollowedHold> hold_;
  std::uint64_t cap_ = 0;
  std::optional<TransientAudioSink> sink_;
  std::vector<std::vector<float>> kept_;
  std::uint64_t kept_samples_ = 0;
  bool given_up_ = false;
};

}  // namespace

std::future<std::expected<void, std::string>> spawn_transient_writer(shell::Runtime& runtime, BlockReceiver receiver, fs::path path,
                                                                     std::uint32_t sample_rate,
                                                                     std::optional<FollowedHold> hold) {
  // The promise moves into the task's reach while the caller keeps just the future, so it is
  // shared rather than tied to this stack frame.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  runtime.spawn_blocking([done, receiver = std::move(receiver), path = std::move(path), sample_rate, hold = std::move(hold)]() mutable {
    Writer writer(std::move(path), sample_rate, std::move(hold));
    std::expected<void, std::string> outcome;
    // An exception must become an outcome here, or set_value below would be skipped and the caller
    // would not get the reason as a string.
    try {
      outcome = writer.run(std::move(receiver));
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    done->set_value(std::move(outcome));
  });
  return result;
}

TransientAudioGuard::~TransientAudioGuard() {
  // The error_code overloads keep a file system error from throwing out of the destructor.
  std::error_code ec;
  if (!fs::exists(folder_, ec)) return;
  fs::remove_all(folder_, ec);
  if (ec) brisel_core::log::warn(kTarget, "Failed to clean up transient diarization audio at {}: {}", debug_quoted(folder_), ec.message());
}

void sweep_stale_transient_files(const fs::path& app_data_dir) {
  // Takes the parent of all meetings' folders, so it has to run before any writer or separation
  // uses one of them.
  const auto folder = app_data_dir / "tmp_diarization";
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  fs::remove_all(folder, ec);
  if (ec) {
    brisel_core::log::warn(kTarget, "Failed to sweep transient diarization audio at {}: {}", debug_quoted(folder), ec.message());
  } else {
    brisel_core::log::info(kTarget, "Swept stale transient diarization audio at {}", debug_quoted(folder));
  }
}

}  // namespace app_lib::audio::transient_sink
