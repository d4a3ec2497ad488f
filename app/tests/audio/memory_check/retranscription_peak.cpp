// What a re-transcription (and a transcription of the rest) really holds while it decodes an hour
// of a meeting's recording and converts it for the recognisers: every allocation of the program
// is counted, and the highest point reached must stay within 1.5 times the 16 kHz mono result, as
// an import's does. A program of its own, as the counting applies to everything linked into it.
#include "audio/retranscription/retranscription.h"
#include "audio/memory_check/counting_allocator.h"
#include "audio/memory_check/hour_at_16k.h"

namespace {

TEST(RetranscriptionMemory, AnHourDecodedToSixteenKilohertzPeaksUnderOneAndAHalfTimesTheDecodedSize) {
  memory_check::expect_hour_within_one_and_a_half_of_its_16k_size([](app_lib::shell::AppHandle& app, const std::filesystem::path& file) {
    auto samples = app_lib::audio::retranscription::decode_to_16k_mono(app, "meeting-1", file, {});
    if (!samples) ADD_FAILURE() << samples.error();
    return samples ? std::pair{std::move(samples->mono16k), samples->duration_seconds} : std::pair{std::vector<float>{}, 0.0};
  });
}

}  // namespace
