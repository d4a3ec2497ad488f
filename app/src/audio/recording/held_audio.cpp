/*
 * Writes the audio blocks a stopped recording could not store as numbered checkpoint WAV files,
 * and keeps in memory whatever no disk accepts. `keep` makes the first attempt on the caller's
 * thread; what is left joins `waiting_`, which a background thread started on demand works through
 * again and again. Retries take the list out under `mutex_`, write without the lock and put the
 * remainder back, while `writing_seconds_` stands in for what is out. The two exit functions force
 * one more round before the process ends.
 */
#include "audio/recording/held_audio.h"

#include <fmt/format.h>

#include "audio/recording/incremental_saver.h"
#include "audio/recording/recording_places.h"
#include "log/log.h"
#include "recording/meeting_places.h"
#include "shell/app_handle.h"
#include "shell/desktop.h"
#include "shell/runtime.h"

namespace app_lib::audio::held_audio {

namespace {

namespace fs = std::filesystem;
using incremental_saver::kTarget;

// A rate of zero gives 0.0 instead of dividing by it.
double seconds_of(const std::vector<HeldPiece>& pieces, std::uint32_t rate) {
  std::uint64_t samples = 0;
  for (const auto& piece : pieces) samples += piece.samples();
  return rate > 0 ? static_cast<double>(samples) / rate : 0.0;
}

}  // namespace

std::uint64_t HeldPiece::samples() const {
  std::uint64_t total = 0;
  for (const auto& block : blocks) total += block.size();
  return total;
}

Keeper::Keeper(std::chrono::milliseconds retry) : retry_(retry) {}

Keeper::~Keeper() {
  {
    // Set under the lock so that `run` cannot test `stopping_` just before the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Waits for a round of writes already under way; there is no thread to join if nothing ever had
  // to wait.
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Keeper> keeper_of(shell::AppHandle& app) { return app.state().get_or_make<Keeper>(); }

Kept Keeper::write(Waiting& waiting) {
  Kept kept;
  const auto rate = waiting.sample_rate;
  std::vector<HeldPiece> left;
  const fs::path folder_checkpoints = waiting.places->via() / ".checkpoints";
  const auto data_dir = waiting.places->data_dir();
  // Named after the folder of record, which a rename after the stop moves too, with what was held
  // under the earlier name.
  const fs::path folder = recording_places::folder_of_record(waiting.places->folder()).value_or(waiting.places->folder());
  const std::optional<fs::path> held =
      data_dir ? std::optional(brisel_core::recording::meeting_places::held_audio_dir(*data_dir, folder)) : std::nullopt;
  // Each piece tries both places on its own, so a short one may still fit after a longer one was
  // refused.
  for (auto& piece : waiting.pieces) {
    const double seconds = rate > 0 ? static_cast<double>(piece.samples()) / rate : 0.0;
    auto written = incremental_saver::write_checkpoint_wav(folder_checkpoints, piece.number, piece.blocks, rate);
    if (written) {
      kept.in_folder += seconds;
      continue;
    }
    // Stays set even when the held-audio folder then takes the piece; a second refusal replaces
    // it.
    kept.why = written.error();
    if (held) {
      std::error_code ec;
      fs::create_directories(*held, ec);
      if (auto moved = incremental_saver::write_checkpoint_wav(*held, piece.number, piece.blocks, rate)) {
        kept.in_held_folder += seconds;
        continue;
      } else {
        kept.why = moved.error();
      }
    }
    kept.in_memory += seconds;
    left.push_back(std::move(piece));
  }
  waiting.pieces = std::move(left);
  return kept;
}

Kept Keeper::keep(std::shared_ptr<recording_places::RecordingPlaces> places, std::vector<HeldPiece> pieces, std::uint32_t sample_rate) {
  Waiting waiting{std::move(places), std::move(pieces), sample_rate};
  Kept kept = write(waiting);
  if (kept.in_held_folder > 0) {
    brisel_core::log::warn(kTarget, "The meeting's folder has no room: {:.2f}s of its audio wait in the data folder until its audio is finished",
                           kept.in_held_folder);
  }
  if (waiting.pieces.empty()) return kept;
  brisel_core::log::error(kTarget, "No disk takes {:.2f}s of the meeting's audio ({}): it is held in memory and written once there is room",
                          kept.in_memory, kept.why);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(waiting));
    // Started under the lock, so two recordings stopping together cannot both start it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  return kept;
}

double Keeper::seconds_waiting() const {
  std::lock_guard lock(mutex_);
  // Pieces being written still count: with 12 s taken out of the list, `waiting_` adds 0 and this
  // adds 12, so the total does not dip to zero midway.
  double seconds = writing_seconds_;
  for (const auto& waiting : waiting_) seconds += seconds_of(waiting.pieces, waiting.sample_rate);
  return seconds;
}

double Keeper::seconds_waiting_for(const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  double seconds = 0.0;
  for (const auto& waiting : waiting_) {
    std::error_code ec;
    const fs::path there = waiting.places->folder();
    // Plain equality comes first because `equivalent` fails for a folder that no longer exists.
    if (there == folder || fs::equivalent(there, folder, ec)) seconds += seconds_of(waiting.pieces, waiting.sample_rate);
  }
  return seconds;
}

double Keeper::retry_now() { return write_waiting(); }

double Keeper::write_waiting() {
  std::vector<Waiting> taken;
  double taking = 0.0;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(waiting_, {});
    for (const auto& waiting : taken) taking += seconds_of(waiting.pieces, waiting.sample_rate);
    // Added rather than assigned, since the thread and `retry_now` may each have a batch out at
    // once.
    writing_seconds_ += taking;
  }
  for (auto& waiting : taken) {
    const Kept kept = write(waiting);
    if (kept.in_folder + kept.in_held_folder > 0) {
      brisel_core::log::info(kTarget, "Wrote {:.2f}s of held audio to disk; {:.2f}s still wait for room", kept.in_folder + kept.in_held_folder,
                             kept.in_memory);
    }
  }
  std::lock_guard lock(mutex_);
  // Under the same lock as the putting back, so no reader counts audio twice or misses it: of 30 s
  // taken and 20 written, 30 leave here and 10 return to the list.
  writing_seconds_ -= taking;
  for (auto& waiting : taken) {
    if (!waiting.pieces.empty()) waiting_.push_back(std::move(waiting));
  }
  double left = 0.0;
  for (const auto& waiting : waiting_) left += seconds_of(waiting.pieces, waiting.sample_rate);
  return left;
}

void Keeper::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Only `stopping_` ends the wait early; newly kept pieces are tried once `retry_` has passed.
    changed_.wait_for(lock, retry_, [this] { return stopping_; });
    if (stopping_ || waiting_.empty()) continue;
    // `write_waiting` locks `mutex_` itself, which would deadlock if it were still held here.
    lock.unlock();
    write_waiting();
    lock.lock();
  }
}

void quit(shell::AppHandle& app) {
  if (keeper_of(app)->seconds_waiting() <= 0) return app.exit(0);
  // Through the link: a question left for an application that has ended is not asked.
  (void)app.link().spawn_blocking([](shell::AppHandle& app) {
    const double seconds = keeper_of(app)->retry_now();
    if (seconds <= 0) return app.exit(0);
    shell::MessageRequest ask;
    ask.title = "Quit Brisel?";
    // Less than a second is shown as 1, as 0.3 would otherwise read "0 seconds".
    ask.message = fmt::format(
        "{:.0f} seconds of the last meeting's audio are still waiting for room on the disk. Quitting now loses them. Free up space on the "
        "disk and Brisel writes them by itself.",
        std::max(1.0, seconds));
    ask.kind = "warning";
    ask.ok_label = "Quit and lose them";
    ask.cancel_label = "Keep Brisel running";
    // Any answer but the quit label leaves the program running and the thread retrying.
    if (app.desktop()->show_message(ask) == ask.ok_label) {
      brisel_core::log::warn(kTarget, "Quitting with {:.2f}s of audio no disk took: it is lost", seconds);
      app.exit(0);
    }
  });
}

void write_at_exit(shell::AppHandle& app) {
  const auto keeper = keeper_of(app);
  if (keeper->seconds_waiting() <= 0) return;
  if (const double lost = keeper->retry_now(); lost > 0) {
    brisel_core::log::error(kTarget, "The program ends with {:.2f}s of audio that no disk would take: it is lost", lost);
  }
}

}  // namespace app_lib::audio::held_audio
