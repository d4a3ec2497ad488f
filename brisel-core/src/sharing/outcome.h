// Sending one meeting's outcome to one destination, the bounded wait for the first attempt of a
// delivery, and the description of this machine that every outcome payload carries.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/webhook.h"
#include "database/pool.h"
#include "sync/clock.h"

namespace brisel_core::sharing::outcome {

// How long a sender waits for the first attempt of a delivery, and how often it looks.
inline constexpr std::chrono::seconds kFirstAttemptLimit{15};
inline constexpr std::chrono::milliseconds kFirstAttemptStep{150};

// Where Linux names the machine's hardware model.
inline const std::filesystem::path kProductNameFile = "/sys/class/dmi/id/product_name";

// The machine's hardware model read from `source`: decoded as UTF-8 with malformed bytes
// replaced, trailing white space and NUL characters removed; "Mac" when it cannot be read or
// nothing is left.
std::string device_model(const std::filesystem::path& source = kProductNameFile);

// The sending machine as an outcome payload describes it.
struct DeviceInfo {
  std::string model;
  std::string app_version;

  // This machine's model (`device_model`) with the given application version.
  static DeviceInfo current(std::string app_version);
  // {"appVersion","model"}
  void write_json(std::string& out) const;
};

// The recording length in seconds: end minus start, to the whole millisecond, when both are RFC
// 3339 times and the end is later; otherwise the largest line end time (skipping missing and
// non-numeric ones), and 0.0 when there is none. Never negative.
double recording_duration(const std::optional<std::string>& started_at, const std::optional<std::string>& ended_at,
                          const std::vector<std::optional<double>>& line_ends);

// The letter labels of one payload's unnamed speakers: "Speaker A" to "Speaker Z" in order of
// first use, then "Speaker 27" and on. All lines without a speaker (key none) share one label.
class SpeakerLetters {
 public:
  const std::string& label(const std::optional<std::string>& key);

 private:
  std::map<std::optional<std::string>, std::string> labels_;
};

// Re-reads the delivery every 150 ms on `clock` until its first attempt is recorded and answers
// that row; nothing when `limit` passes first, the row is gone or a read fails. Holds no
// connection while it sleeps. Never fails.
std::optional<database::models::WebhookDelivery> wait_for_first_attempt(database::Pool& pool, std::string_view delivery_id,
                                                                        std::chrono::milliseconds limit, sync::Clock& clock);

// Stores a pending delivery of the meeting's outcome to `destination` ("outcome.updated" when an
// earlier outcome delivery of this meeting to it succeeded, else "outcome.created"), starts its
// first attempt in the background and answers the stored row at once. Fails with a text such as
// "Meeting not found"; nothing is stored then.
std::expected<database::models::WebhookDelivery, std::string> send_outcome(database::Pool& pool, database::models::Webhook destination,
                                                                         std::string_view meeting_id, const DeviceInfo& device);

// Stand-in of the send until the outcome payload and the delivery worker's hand-over are built:
// the payload holds only the device, and the first attempt is recorded as a success
// `attempt_after` the store, on `clock`.
struct SendStandIn {
  std::shared_ptr<sync::Clock> clock = sync::system_clock();
  std::chrono::milliseconds attempt_after{0};
};
SendStandIn& send_stand_in();

}  // namespace brisel_core::sharing::outcome
