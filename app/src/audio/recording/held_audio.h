// Audio a recording still held in memory when it stopped and no disk would take (the recordings
// disk full, or out of files): it is never dropped while the program runs. It goes to the
// meeting's folder as soon as that has room, or else to the meeting's held-audio folder in the
// data folder (meeting_places.h), from which finishing the meeting's audio joins it in its place;
// until one of them takes it, it is tried again every few seconds. Quitting the program is what
// loses it, and what it would lose is known (`seconds_waiting`).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app_lib::audio::recording_places {
class RecordingPlaces;
}
namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::held_audio {

// One checkpoint's audio, numbered as the recording numbered it.
struct HeldPiece {
  std::uint32_t number = 0;
  std::vector<std::vector<float>> blocks;
  std::uint64_t samples() const;
};

// Where a place's pieces go: how many seconds of `pieces` each place took, and what is left.
struct Kept {
  double in_folder = 0.0;
  double in_held_folder = 0.0;
  double in_memory = 0.0;
  // The error of the last place that refused, when any did.
  std::string why;
};

class Keeper {
 public:
  // `retry`: how long after a refusal the pieces are tried again.
  explicit Keeper(std::chrono::milliseconds retry = std::chrono::seconds(5));
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Takes the pieces of the recording whose folders `places` holds and tries them at once: the
  // meeting's folder (its ".checkpoints"), then its held-audio folder in the data folder. What
  // neither takes is kept and tried again until one does.
  Kept keep(std::shared_ptr<recording_places::RecordingPlaces> places, std::vector<HeldPiece> pieces, std::uint32_t sample_rate);

  // Seconds of audio that memory alone holds now: of every meeting, or of the one whose folder
  // is `folder`.
  double seconds_waiting() const;
  double seconds_waiting_for(const std::filesystem::path& folder) const;
  // Tries every waiting piece once more now; the seconds still waiting.
  double retry_now();

 private:
  struct Waiting {
    std::shared_ptr<recording_places::RecordingPlaces> places;
    std::vector<HeldPiece> pieces;
    std::uint32_t sample_rate = 48000;
  };
  // Writes what it can of `waiting` (its lock not held); what is left stays in it.
  static Kept write(Waiting& waiting);
  // Tries every waiting piece; the seconds still waiting.
  double write_waiting();
  void run();

  const std::chrono::milliseconds retry_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Taken out while the writer thread writes them, put back with what is left.
  std::vector<Waiting> waiting_;
  double writing_seconds_ = 0.0;
  bool stopping_ = false;
  std::thread thread_;
};

// The application's keeper, made at its first use: what one application's recordings left in
// memory another application of the process neither holds nor is asked about. It lives as long as
// the application (the real program ends by _Exit, so its thread is never joined there).
std::shared_ptr<Keeper> keeper_of(shell::AppHandle& app);

// The user quits (the tray's or the menu's Quit): at once, unless the application's keeper still
// holds audio that no disk took; then one more try, and a question that says how many seconds
// quitting would lose.
void quit(shell::AppHandle& app);

// The program ends: one last try to write what the application's keeper holds; what cannot be
// written is logged as lost.
void write_at_exit(shell::AppHandle& app);

}  // namespace app_lib::audio::held_audio
