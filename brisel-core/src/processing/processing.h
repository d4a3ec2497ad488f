// What the processing page shows of one meeting while it is transcribed and written up: its
// length, markers, origin, tag and the destination the tag sends to, how far the transcript
// reaches, and how long the next step is expected to take. Read-only: nothing is changed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::secrets {
class SecretStore;
}

namespace brisel_core::processing {

struct ProcessingInfo {
  std::string title;
  double duration = 0.0;  // seconds, as the timeline gives it; 0 when it has none
  std::uint64_t marker_count = 0;
  bool imported = false;  // the timeline's status word is "imported" or "watch"
  std::optional<std::string> tag;
  std::optional<std::string> rule_destination;  // the tag's destination: its name, else its URL
  double estimate_seconds = 0.0;
  std::optional<double> transcribed_until;
  std::optional<double> audio_duration;
  std::optional<std::string> failure_reason;
  bool partial = false;
  bool deferred = false;  // partial, and the rest can still be transcribed
};
// camelCase keys; absent values are null, never left out.
void to_json(nlohmann::json& j, const ProcessingInfo& info);

// Seconds of outcome writing per second of recording: the median (the upper middle one for an
// even count) over the 20 newest completed write-ups of recordings longer than 60 s, else 1/24.
// A failed read counts as no history. Blocks on the database.
double outcome_real_time_factor(database::Pool& pool);

// The processing information of a meeting. `secrets` is needed only to look up a tag's rule (a
// missing store then fails that lookup). Fails with "Failed to load the session: {}", "Session not
// found", "Failed to load markers: {}", "Failed to load the tag's rule: {}" or the coverage
// reader's own text. Blocks on the database and the recording's header.
std::expected<ProcessingInfo, std::string> get_processing_info(database::Pool& pool, secrets::SecretStore* secrets,
                                                               std::string_view meeting_id);

}  // namespace brisel_core::processing
