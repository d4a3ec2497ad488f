// The payloads of the re-transcription and send events as the pages receive them (key order
// included), and the engine chosen for transcribing the rest of a recording.
#include "record_flow/events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "record_flow/transcribe_rest.h"

namespace app_lib::record_flow {
namespace {

// The dumped text is compared, not the JSON value, because a comparison of values would ignore the
// order of keys. Keys are sorted by byte, so "meetingId" comes before "meeting_id": "I" is 0x49
// and "_" is 0x5F. The re-transcription events carry the meeting's id in both spellings, the send
// event only as "meetingId".
TEST(RecordFlowEvents, PayloadsCarryEveryKeyInByteOrder) {
  EXPECT_EQ(events::retranscription_progress_payload("meeting-1", "vad", 42, "Detecting speech segments...").dump(),
            R"({"meetingId":"meeting-1","meeting_id":"meeting-1","message":"Detecting speech segments...","progressPercentage":42,)"
            R"("progress_percentage":42,"stage":"vad"})");
  EXPECT_EQ(events::retranscription_complete_payload("meeting-1", 12, "da", 61.5, "rest").dump(),
            R"({"duration_seconds":61.5,"language":"da","meetingId":"meeting-1","meeting_id":"meeting-1","mode":"rest","segments_count":12})");
  EXPECT_EQ(events::retranscription_error_payload("meeting-1", "Retranscription cancelled").dump(),
            R"({"error":"Retranscription cancelled","meetingId":"meeting-1","meeting_id":"meeting-1"})");
  EXPECT_EQ(events::send_complete_payload("meeting-1", "dest-7", true, 202).dump(),
            R"({"destinationId":"dest-7","meetingId":"meeting-1","ok":true,"statusCode":202})");
}

TEST(RecordFlowEvents, AbsentValuesAreNullNotMissing) {
  // JSON has no notation for a NaN or an infinity, so a duration that is not finite must come out
  // as null, still under its key. A duration of 0 would claim a length that is not known.
  for (const double duration : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()}) {
    const auto payload = events::retranscription_complete_payload("m", 0, std::nullopt, duration, "full");
    EXPECT_EQ(payload.dump(), R"({"duration_seconds":null,"language":null,"meetingId":"m","meeting_id":"m","mode":"full","segments_count":0})");
  }
  EXPECT_EQ(events::send_complete_payload("m", "d", false, std::nullopt).dump(), R"({"destinationId":"d","meetingId":"m","ok":false,"statusCode":null})");
}

TEST(TranscribeRest, EngineForProviderComparesExactly) {
  using transcribe_rest::RestEngine;
  // No stored provider means Whisper, but an empty string is a stored value and is refused.
  // Nothing is trimmed or changed in case, so "Whisper" and "parakeet " fail where "whisper" and
  // "parakeet" pass. "openai" is refused because it names no engine on the device.
  const std::pair<std::optional<std::string>, std::optional<RestEngine>> cases[] = {
      {std::nullopt, RestEngine::Whisper},   {"whisper", RestEngine::Whisper}, {"localWhisper", RestEngine::Whisper},
      {"parakeet", RestEngine::Parakeet},    {"tolmar", RestEngine::Tolmar},   {"Whisper", std::nullopt},
      {"openai", std::nullopt},              {"", std::nullopt},               {"parakeet ", std::nullopt},
  };
  for (const auto& [provider, engine] : cases) {
    const auto chosen = transcribe_rest::engine_for_provider(provider);
    if (engine) {
      EXPECT_EQ(chosen, *engine) << provider.value_or("(none)");
    } else {
      // Stops here if an engine was chosen after all, because reading error() from a result that
      // holds a value is undefined.
      ASSERT_FALSE(chosen) << provider.value_or("(none)");
      EXPECT_EQ(chosen.error(),
                "Transcribing the rest needs a transcription model on this device. Choose Whisper, Parakeet or the Danish model in Settings.");
    }
  }
}

}  // namespace
}  // namespace app_lib::record_flow
