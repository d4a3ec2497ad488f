// The processing record: what this installation does with recordings (which engines, whether they
// run on this computer, where meetings can be sent, retention, consent regions, encryption at
// rest), built afresh from the settings on every request. Beside it the address rules it applies:
// the host a URL or bare address names, and whether that host is this computer (pure functions
// that read nothing and never fail).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "settings/retention.h"

namespace brisel_core::settings::privacy::record {

// The host named by a URL, or by a bare address ("localhost:11434" is read as
// "http://localhost:11434"), as a WHATWG URL parser writes it: domains lower-case, IPv6 in
// brackets. Nothing for a blank text, a text that does not parse, or a URL without a host.
std::optional<std::string> host_of(std::string_view text);

// Whether `host` is this computer: "localhost" or a name under ".localhost", an IPv4 address in
// 127.0.0.0/8, or the IPv6 address ::1 (brackets allowed). Private networks, 0.0.0.0 and mapped
// forms of 127.x are not.
bool is_local_host(std::string_view host);

// Whether an endpoint is on this computer: `when_absent` for a missing or blank endpoint, false
// for one without a host, else whether its host is local.
bool is_local_endpoint(const std::optional<std::string>& endpoint, bool when_absent);

// What the desktop application knows about the host. Passcode and data protection exist for a
// mobile host; the desktop leaves them absent.
struct HostFacts {
  std::string device_model;
  std::string device_kind;
  std::optional<std::string> disk_encryption_mechanism;
  std::optional<bool> disk_encryption_active;
  std::optional<bool> passcode_set;
  std::optional<bool> data_protection_available;
};

struct TranscriptionInfo {
  std::string engine;  // display label
  std::string provider;
  std::string model;
  bool on_device = false;
};

struct OutcomeInfo {
  std::string provider;  // trimmed, its case kept
  std::string model;
  bool on_device = false;
  bool sends_transcript_off_device = false;
};

struct DestinationInfo {
  std::string name;
  std::string host;
  bool sends_transcript = false;
};

struct ProcessingRecord {
  std::string device;
  std::string device_kind;
  TranscriptionInfo transcription;
  OutcomeInfo outcome;
  retention::RetentionSettings retention;
  std::vector<DestinationInfo> destinations;
  std::optional<bool> encrypted_at_rest;
  std::optional<std::string> encrypted_at_rest_by;
  std::optional<bool> passcode_set;
  bool app_level_encryption = false;
  std::vector<std::string> consent_regions_used;
  bool process_on_cloud = false;
};

// camelCase keys; absent values are null, never left out.
void to_json(nlohmann::json& out, const ProcessingRecord& record);

// The display label of a transcription provider; any other text, the empty one included, as given.
std::string engine_label(std::string_view provider);

struct AtRestClaim {
  std::optional<bool> encrypted;
  std::optional<std::string> by;
};

// Whether the host's stored data counts as encrypted at rest, and by what.
AtRestClaim at_rest_claim(const HostFacts& facts);

// Reads the settings, destinations and consent regions and builds the record. `cloud_in_effect`
// is whether processing is handed to the cloud service: it turns every on-device flag off. A
// database failure answers "Failed to load <what>: <error>".
std::expected<ProcessingRecord, std::string> build_record(database::Pool& pool, const HostFacts& facts, bool cloud_in_effect);

}  // namespace brisel_core::settings::privacy::record
