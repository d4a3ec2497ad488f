// The consent hold of one recording: its mixed audio stays in memory (up to a cap) until the user
// gives consent, which writes it out in order and lets everything after pass straight through,
// or refuses it, which forgets it for good. Copies of a handle share one gate.
//
// Lock order: the gate before the checkpoint writer.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/recording/recording_state.h"
#include "recording/gate.h"

namespace app_lib::audio::persistence_gate {

using brisel_core::recording::gate::HoldState;
using brisel_core::recording::gate::HoldStatus;
using brisel_core::recording::gate::OfferOutcomeKind;
using Gate = brisel_core::recording::gate::PersistenceGate<recording_state::AudioChunk>;
using OfferOutcome = brisel_core::recording::gate::OfferOutcome<recording_state::AudioChunk>;

// The cap the start gives every hold.
inline constexpr double kHoldCapSeconds = 600.0;
inline constexpr std::uint64_t kHoldSampleRate = 48000;

class HoldHandle {
 public:
  // A holding gate of `cap_seconds` at 48 kHz; a cap that is not a positive number is 0.
  explicit HoldHandle(double cap_seconds);

  // Offers one chunk under the gate's lock.
  OfferOutcome offer(recording_state::AudioChunk chunk);
  HoldStatus status() const;
  HoldState state() const;

  // Releases a holding gate into `sink` (called for every held chunk, in order, under the gate's
  // lock; a failure does not stop the others), or drops the held chunks when there is no sink.
  // Returns the sink's first failure. Any other gate stays as it is and hands nothing over.
  using Sink = std::function<std::expected<void, std::string>(recording_state::AudioChunk)>;
  std::optional<std::string> release_into(const Sink& sink);

  // A holding gate forgets its audio; any other stays as it is.
  void discard();

  // Runs `fn` with the gate under its lock, for a caller that must do more than one step on it
  // without an offer coming between.
  template <typename F>
  auto with_gate(F&& fn) {
    std::lock_guard lock(shared_->mutex);
    return std::forward<F>(fn)(shared_->gate);
  }

  // Marks the overflow as reported; true only for the first caller.
  bool mark_overflow_reported() { return !shared_->overflow_reported.exchange(true); }

 private:
  struct Shared {
    explicit Shared(double cap_seconds);
    mutable std::mutex mutex;
    Gate gate;
    std::atomic<bool> overflow_reported{false};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace app_lib::audio::persistence_gate
