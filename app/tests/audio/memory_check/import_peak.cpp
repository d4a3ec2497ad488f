// What an import really holds while it decodes an hour of a recording for the recognisers: every
// allocation of the program is counted, and the highest point reached must stay within 1.5 times
// the 16 kHz mono result. A program of its own, as the counting applies to everything linked into it.
#include "audio/import/import_local.h"
#include "audio/memory_check/counting_allocator.h"
#include "audio/memory_check/hour_at_16k.h"

namespace {

TEST(ImportMemory, AnHourDecodedForRecognitionPeaksUnderOneAndAHalfTimesItsSixteenKilohertzSize) {
  memory_check::expect_hour_within_one_and_a_half_of_its_16k_size([](app_lib::shell::AppHandle& app, const std::filesystem::path& file) {
    auto decoded = app_lib::audio::import::decode_for_recognition(app, file);
    if (!decoded) ADD_FAILURE() << decoded.error();
    EXPECT_TRUE(!decoded || decoded->sample_rate == memory_check::kRate);
    return decoded ? std::pair{std::move(decoded->samples), decoded->duration_seconds} : std::pair{std::vector<float>{}, 0.0};
  });
}

}  // namespace
