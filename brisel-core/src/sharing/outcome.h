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
#include "database/repositories/recording_extras.h"
#include "sharing/delivery_worker.h"
#include "sync/clock.h"

namespace brisel_core::sharing::outcome {

// How long a sender waits for the first attempt of a delivery, and how often it looks.
inline constexpr std::chrono::seconds kFirstAttemptLimit{15};
inline constexpr std::chrono::milliseconds kFirstAttemptStep{150};

// Where Linux names the machine's hardware: the kernel's DMI folder.
inline const std::filesystem::path kDmiFolder = "/sys/class/dmi/id";

// This computer's model as its firmware names it, the one name every record of the machine uses
// (an outcome payload, the processing record): the vendor and the product from `dmi` joined by a
// space (the vendor once when the product already begins with it), either alone, or "Linux
// computer" when neither can be read. Each value is decoded as UTF-8 with malformed bytes
// replaced, NULs read as blanks, and blanks trimmed.
std::string device_model(const std::filesystem::path& dmi = kDmiFolder);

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

// The meeting as the payload describes it.
struct SessionPart {
  std::string id;
  std::string title;
  std::string started_at;  // the stored `started_at` text as it is, else `created_at` in the stored form
  double duration = 0.0;   // seconds, never negative
  std::vector<std::string> languages;
  std::optional<std::string> tag;
};

// The written outcome and every note of the meeting.
struct OutcomePart {
  std::string summary;
  std::vector<std::string> decisions;  // time stamps left in
  std::vector<std::string> actions;
  std::vector<std::string> notes;  // the typed notes, then the items of the notes document
};

// One transcript line with the user's corrections applied.
struct TranscriptLinePart {
  double t = 0.0;       // the line's start in seconds; 0.0 when it has none
  std::string speaker;  // the stored name, or a letter label
  std::string text;
  bool edited = false;
};

// The body of an "outcome.created" or "outcome.updated" delivery.
struct OutcomePayload {
  SessionPart session;
  OutcomePart outcome;
  std::optional<std::vector<TranscriptLinePart>> transcript;  // only for "full_content" destinations
  std::optional<database::repositories::recording_extras::ConsentRecord> consent;
  DeviceInfo device;
  std::string sent_at;  // when the payload was built, in the stored time form

  // Compact JSON, UTF-8 as it is, the keys of every object in byte order, absent parts left out
  // (not null), whole numbers with ".0". Receivers verify the signature over exactly these bytes.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// The payload of the meeting's outcome for `destination`, read from the database. Corrections and
// speakers are read only for a destination whose `payload_mode` is exactly "full_content". Fails
// with the text of the first step that fails ("Meeting not found", "This meeting has no outcome
// yet", "Failed to load transcript: ..." and so on).
std::expected<OutcomePayload, std::string> build_outcome_payload(database::Pool& pool, const database::models::Webhook& destination,
                                                                 std::string_view meeting_id, const DeviceInfo& device);

// Re-reads the delivery every 150 ms on `clock` until its first attempt is recorded and answers
// that row; nothing when `limit` passes first, `cancel` is cancelled, the row is gone or a read
// fails. Holds no connection while it sleeps. Never fails.
std::optional<database::models::WebhookDelivery> wait_for_first_attempt(database::Pool& pool, std::string_view delivery_id,
                                                                        std::chrono::milliseconds limit, sync::Clock& clock,
                                                                        const sync::CancelToken* cancel = nullptr);

// Stores a pending delivery of the meeting's outcome to `destination` in `worker`'s database
// ("outcome.updated" when an earlier outcome delivery of this meeting to it succeeded, else
// "outcome.created"), hands it to `worker` for its first attempt and answers the stored row at
// once, without waiting for the receiver. Fails with a text such as "Meeting not found"; nothing
// is stored or sent then.
std::expected<database::models::WebhookDelivery, std::string> send_outcome(const delivery_worker::WorkerPtr& worker,
                                                                         database::models::Webhook destination,
                                                                         std::string_view meeting_id, const DeviceInfo& device);

}  // namespace brisel_core::sharing::outcome
