// A holding buffer with a cap: items stay in memory until they are released (handed over in the
// order they came, and everything after passes straight through) or discarded (forgotten for
// good). One that outgrows its cap forgets what it held and drops everything after.
//
// The gate is not locked itself: its owner guards it with one mutex and holds that mutex across
// an offer, a release or a discard, so that the order of items is the order of offers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel_core::recording::gate {

enum class HoldState { Held, Released, Discarded, Overflowed };

// "held", "released", "discarded", "overflowed".
std::string_view hold_state_text(HoldState state);

enum class OfferOutcomeKind { Pass, Held, Dropped, Overflow };

template <typename T>
struct OfferOutcome {
  OfferOutcomeKind kind;
  std::optional<T> item;  // the item, given back with Pass only
};

// What the pages see of a hold.
struct HoldStatus {
  bool held = false;
  HoldState state = HoldState::Held;
  double buffered_seconds = 0.0;
  double cap_seconds = 0.0;
  // {"held":…,"state":…,"bufferedSeconds":…,"capSeconds":…}, numbers in their shortest form.
  std::string to_json() const;
};

// The cap in samples for a cap in seconds: what is not a positive number counts as 0; the
// product is truncated toward zero and kept within 64 bits.
std::uint64_t cap_samples_for(double cap_seconds, std::uint64_t sample_rate);

// The size of an item in samples: its `data`'s length for a chunk, its own length for a block.
struct SampleCount {
  template <typename T>
  std::uint64_t operator()(const T& item) const {
    if constexpr (requires { item.data.size(); }) {
      return item.data.size();
    } else {
      return item.size();
    }
  }
};

template <typename T, typename Size = SampleCount>
class PersistenceGate {
 public:
  PersistenceGate(std::uint64_t cap_samples, std::uint64_t sample_rate) : cap_samples_(cap_samples), sample_rate_(sample_rate) {}

  HoldState state() const { return state_; }
  std::uint64_t held_samples() const { return held_samples_; }
  std::uint64_t cap_samples() const { return cap_samples_; }
  std::size_t held_count() const { return held_.size(); }

  OfferOutcome<T> offer(T item) {
    switch (state_) {
      case HoldState::Released:
        return {OfferOutcomeKind::Pass, std::move(item)};
      case HoldState::Discarded:
      case HoldState::Overflowed:
        return {OfferOutcomeKind::Dropped, std::nullopt};
      case HoldState::Held:
        break;
    }
    const std::uint64_t size = Size{}(item);
    const std::uint64_t total = held_samples_ + size;
    if (total >= held_samples_ && total <= cap_samples_) {
      held_.push_back(std::move(item));
      held_samples_ = total;
      return {OfferOutcomeKind::Held, std::nullopt};
    }
    forget();
    state_ = HoldState::Overflowed;
    return {OfferOutcomeKind::Overflow, std::nullopt};
  }

  // A holding gate becomes released and gives up what it held, in offer order; any other gate
  // gives nothing and stays as it is.
  std::vector<T> release() {
    if (state_ != HoldState::Held) return {};
    state_ = HoldState::Released;
    held_samples_ = 0;
    return std::exchange(held_, {});
  }

  // A holding gate forgets what it held and becomes discarded; any other gate stays as it is.
  void discard() {
    if (state_ != HoldState::Held) return;
    forget();
    state_ = HoldState::Discarded;
  }

  HoldStatus status() const {
    const double rate = static_cast<double>(sample_rate_);
    return {state_ == HoldState::Held, state_, static_cast<double>(held_samples_) / rate, static_cast<double>(cap_samples_) / rate};
  }

 private:
  void forget() {
    held_.clear();
    held_.shrink_to_fit();
    held_samples_ = 0;
  }

  std::vector<T> held_;
  std::uint64_t held_samples_ = 0;
  std::uint64_t cap_samples_;
  std::uint64_t sample_rate_;
  HoldState state_ = HoldState::Held;
};

}  // namespace brisel_core::recording::gate
