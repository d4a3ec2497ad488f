// The consent gate's state table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "recording/gate.h"

namespace brisel_core::recording::gate {
namespace {

using Block = std::vector<float>;
using Gate = PersistenceGate<Block>;

Block samples(std::size_t n, float value = 0.5f) { return Block(n, value); }

TEST(PersistenceGate, FillingExactlyToTheCapIsAllowedOneMoreSampleOverflows) {
  // The cap is 10 samples, counted over all held blocks together: 6 + 4 = 10 is still held, and 10
  // + 1 = 11 is over.
  Gate gate(10, 1);
  EXPECT_EQ(gate.offer(samples(6)).kind, OfferOutcomeKind::Held);
  EXPECT_EQ(gate.offer(samples(4)).kind, OfferOutcomeKind::Held);
  EXPECT_EQ(gate.held_samples(), 10u);
  EXPECT_EQ(gate.offer(samples(1)).kind, OfferOutcomeKind::Overflow);
  EXPECT_EQ(gate.state(), HoldState::Overflowed);
  // Overflowing also lets go of the two blocks that were already held, so no partial recording is
  // left behind.
  EXPECT_EQ(gate.held_count(), 0u);
  // Overflow is reported once, by the offer that caused it. Later offers are merely Dropped, even
  // though one sample would fit the now empty buffer, and a release does not reopen the gate.
  EXPECT_EQ(gate.offer(samples(1)).kind, OfferOutcomeKind::Dropped);
  EXPECT_TRUE(gate.release().empty());
  EXPECT_EQ(gate.state(), HoldState::Overflowed);
}

TEST(PersistenceGate, StateTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; a row
    // that needs outside state would not convert.
    void (*act)(Gate&);
    HoldState state;
    OfferOutcomeKind next_offer;
  };
  const Case cases[] = {
      {"held", [](Gate&) {}, HoldState::Held, OfferOutcomeKind::Held},
      {"released", [](Gate& g) { g.release(); }, HoldState::Released, OfferOutcomeKind::Pass},
      {"discarded", [](Gate& g) { g.discard(); }, HoldState::Discarded, OfferOutcomeKind::Dropped},
      {"discard after release", [](Gate& g) { g.release(); g.discard(); }, HoldState::Released, OfferOutcomeKind::Pass},
      {"release after discard", [](Gate& g) { g.discard(); g.release(); }, HoldState::Discarded, OfferOutcomeKind::Dropped},
      {"release after overflow", [](Gate& g) { g.offer(samples(200)); g.release(); }, HoldState::Overflowed, OfferOutcomeKind::Dropped},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh gate, since released, discarded and overflowed are final. With a cap
    // of 100, the 200-sample offer in the last row overflows by itself, while the 3-sample probe
    // below fits.
    Gate gate(100, 10);
    c.act(gate);
    EXPECT_EQ(gate.state(), c.state) << c.name;
    auto outcome = gate.offer(samples(3));
    EXPECT_EQ(outcome.kind, c.next_offer) << c.name;
    // The block comes back to the caller only on Pass; for a held or dropped block the outcome
    // carries no item.
    EXPECT_EQ(outcome.item.has_value(), c.next_offer == OfferOutcomeKind::Pass) << c.name;
  }
}

TEST(PersistenceGate, ReleaseHandsTheHeldItemsOverOnceInOfferOrder) {
  Gate gate(100, 10);
  gate.offer(samples(2, 1.0f));
  gate.offer(samples(3, 2.0f));
  auto released = gate.release();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], samples(2, 1.0f));
  EXPECT_EQ(released[1], samples(3, 2.0f));
  EXPECT_EQ(gate.held_samples(), 0u);
  EXPECT_TRUE(gate.release().empty());
}

TEST(PersistenceGate, StatusAsThePagesSeeIt) {
  Gate gate(cap_samples_for(600.0, 48000), 48000);
  gate.offer(samples(24000));
  EXPECT_EQ(gate.status().to_json(), R"({"held":true,"state":"held","bufferedSeconds":0.5,"capSeconds":600.0})");
  // This block equals the cap, 600 s * 48000 = 28800000, so it would fit an empty gate. It
  // overflows because 24000 samples are already held.
  gate.offer(samples(28800000));
  EXPECT_EQ(gate.status().to_json(), R"({"held":false,"state":"overflowed","bufferedSeconds":0.0,"capSeconds":600.0})");
}

TEST(PersistenceGate, CapInSamples) {
  EXPECT_EQ(cap_samples_for(600.0, 48000), 28800000u);
  EXPECT_EQ(cap_samples_for(0.5, 48000), 24000u);
  // The fraction of a sample is cut off, not rounded: 1.99999 gives 1.
  EXPECT_EQ(cap_samples_for(1.99999, 1), 1u);
  EXPECT_EQ(cap_samples_for(-5.0, 48000), 0u);
  EXPECT_EQ(cap_samples_for(std::nan(""), 48000), 0u);
  // Converting a double beyond the integer's range is undefined in C++, so huge and infinite caps
  // have to saturate before any cast.
  EXPECT_EQ(cap_samples_for(std::numeric_limits<double>::infinity(), 48000), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cap_samples_for(1e300, 48000), std::numeric_limits<std::uint64_t>::max());

  Gate zero(cap_samples_for(-5.0, 48000), 48000);
  EXPECT_EQ(zero.offer(Block{}).kind, OfferOutcomeKind::Held);  // an empty chunk still fits
  EXPECT_EQ(zero.offer(samples(1)).kind, OfferOutcomeKind::Overflow);
}

}  // namespace
}  // namespace brisel_core::recording::gate
