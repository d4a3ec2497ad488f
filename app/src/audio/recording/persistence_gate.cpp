/*
 * Puts one mutex around the core's persistence gate, so that offers, status reads, release and
 * discard from different threads come one after another. A release writes the held chunks out
 * while it still has the lock: a chunk offered meanwhile waits and cannot overtake older audio.
 */
#include "audio/recording/persistence_gate.h"

namespace app_lib::audio::persistence_gate {

HoldHandle::Shared::Shared(double cap_seconds)
    : gate(brisel_core::recording::gate::cap_samples_for(cap_seconds, kHoldSampleRate), kHoldSampleRate) {}

HoldHandle::HoldHandle(double cap_seconds) : shared_(std::make_shared<Shared>(cap_seconds)) {}

OfferOutcome HoldHandle::offer(recording_state::AudioChunk chunk) {
  std::lock_guard lock(shared_->mutex);
  return shared_->gate.offer(std::move(chunk));
}

HoldStatus HoldHandle::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->gate.status();
}

HoldState HoldHandle::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->gate.state();
}

std::optional<std::string> HoldHandle::release_into(const Sink& sink) {
  std::lock_guard lock(shared_->mutex);
  auto held = shared_->gate.release();
  // The gate is released by now even without a sink; `held` is simply dropped on return.
  if (!sink) return std::nullopt;
  std::optional<std::string> first_failure;
  for (auto& chunk : held) {
    auto added = sink(std::move(chunk));
    if (!added && !first_failure) first_failure = added.error();
  }
  return first_failure;
}

void HoldHandle::discard() {
  std::lock_guard lock(shared_->mutex);
  shared_->gate.discard();
}

}  // namespace app_lib::audio::persistence_gate
