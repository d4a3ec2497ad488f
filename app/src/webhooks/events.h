// The events the program itself raises towards webhooks, and their JSON bodies.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/date_time.h"

namespace app_lib::webhooks::events {

struct DiarizedSegment {
  std::string transcript_id;
  std::string speaker_id;
  std::string speaker_name;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
};

struct TranscriptionCompletedPayload {
  std::string meeting_id;
  std::string meeting_title;
  std::uint64_t segment_count = 0;
  std::optional<std::string> folder_path;
  brisel_core::database::DateTimeUtc created_at{};
  std::optional<std::string> transcript_text;  // the key is left out when absent
  std::string diarization_status;
  std::optional<std::vector<DiarizedSegment>> speaker_segments;  // likewise
};

struct TranscriptionCompleted {
  TranscriptionCompletedPayload payload;
};
// A test ping carries whatever value its sender built.
struct TestPing {
  std::shared_ptr<const nlohmann::json> value;
};

struct WebhookEvent {
  std::variant<TranscriptionCompleted, TestPing> kind;

  // "transcription.completed" or "test.ping".
  std::string_view event_type() const;
  // The body for a webhook of `payload_mode`: the transcript text goes only to "full_content".
  // Objects keep their keys in byte order, so the compact text is the same for the same event.
  nlohmann::json to_json(std::string_view payload_mode) const;
};

}  // namespace app_lib::webhooks::events
