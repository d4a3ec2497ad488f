// The hold's handle: a release that meets a failing writer still hands everything over.
#include <gtest/gtest.h>

#include "audio/recording/persistence_gate.h"

namespace app_lib::audio::persistence_gate {
namespace {

// Each chunk is 480 samples at 48000 Hz, or 10 ms, so the four offered below buffer only 0.04 s
// and stay far under the cap.
recording_state::AudioChunk chunk(std::uint64_t id) { return {std::vector<float>(480, 0.2f), 48000, 0.0, id, recording_state::DeviceType::Microphone}; }

TEST(HoldHandle, ReleaseGoesOnPastAFailingSinkAndReportsTheFirstFailure) {
  HoldHandle hold(kHoldCapSeconds);
  HoldHandle copy = hold;  // copies share the gate
  for (std::uint64_t id = 0; id < 4; ++id) EXPECT_EQ(copy.offer(chunk(id)).kind, OfferOutcomeKind::Held);
  std::vector<std::uint64_t> handed;
  // The sink records the id before it fails, so the list shows which chunks were handed over, even
  // those it refused.
  auto failure = hold.release_into([&](recording_state::AudioChunk c) -> std::expected<void, std::string> {
    handed.push_back(c.chunk_id);
    if (c.chunk_id == 1) return std::unexpected(std::string("disk full"));
    if (c.chunk_id == 2) return std::unexpected(std::string("still full"));
    return {};
  });
  // Chunks 1 and 2 both fail; the later "still full" must not replace the first error, and chunk 3
  // must still arrive.
  EXPECT_EQ(failure, "disk full");
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(copy.state(), HoldState::Released);
  EXPECT_EQ(copy.offer(chunk(9)).kind, OfferOutcomeKind::Pass);
  // With the gate already released, the result is empty and the sink stays uncalled.
  EXPECT_FALSE(hold.release_into([&](recording_state::AudioChunk) -> std::expected<void, std::string> {
    ADD_FAILURE() << "a second release hands nothing over";
    return {};
  }));
}

TEST(HoldHandle, OverflowIsReportedOnceAndTheCapIsSixHundredSeconds) {
  HoldHandle hold(kHoldCapSeconds);
  EXPECT_EQ(hold.status().to_json(), R"({"held":true,"state":"held","bufferedSeconds":0.0,"capSeconds":600.0})");
  // The first call returns true and the repeat false, so a caller can use the result to report
  // once.
  EXPECT_TRUE(hold.mark_overflow_reported());
  EXPECT_FALSE(hold.mark_overflow_reported());
  // Nothing was offered to this hold, so the null sink has no chunk to receive and no failure
  // comes back.
  EXPECT_FALSE(HoldHandle(kHoldCapSeconds).release_into(nullptr));
}

}  // namespace
}  // namespace app_lib::audio::persistence_gate
