// The onboarding walk-through's progress as the pages save it, and what completing it writes into
// the settings tables. The record is read strictly (a record that does not read is refused whole),
// and written with every key except the selections that are none.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "database/db_error.h"
#include "database/pool.h"
#include "host/host.h"

namespace brisel_core::onboarding {

struct ModelStatus {
  std::string parakeet = "not_downloaded";  // the chosen transcription engine's model
  std::string summary = "not_downloaded";   // "not_downloaded", "downloaded" or "skipped"
  std::optional<std::string> selected_summary_model;
  std::optional<std::string> selected_transcript_provider;
  std::optional<std::string> selected_transcript_model;
};

struct OnboardingStatus {
  std::string version = "1.0";
  bool completed = false;
  std::uint8_t current_step = 1;
  ModelStatus model_status;
  std::string last_updated;  // RFC 3339 in UTC; never parsed

  // The status of a fresh walk-through, stamped now.
  static OnboardingStatus make_default();
};

// The current time as "last_updated" holds it: RFC 3339, UTC as "+00:00".
std::string now_text();

// Strict reading (an object, or an array of the fields in declaration order); throws a
// nlohmann::json exception saying what does not read. Unknown keys are ignored.
void from_json(const nlohmann::json& in, ModelStatus& out);
void from_json(const nlohmann::json& in, OnboardingStatus& out);
void to_json(nlohmann::json& out, const ModelStatus& status);
void to_json(nlohmann::json& out, const OnboardingStatus& status);

// What a completion wrote into the settings tables.
struct CompletedChoices {
  std::string transcript_provider;
  std::string transcript_model;
  std::optional<std::string> summary_model;
};

// Writes the on-device summary model into `settings` (without one, the on-device choice the
// fresh database was made with is cleared: the write-up is off) and the transcription choice into `transcript_settings`, each missing choice falling back to its
// default on its own. Separate statements: a failure of the second leaves the first in place.
std::expected<CompletedChoices, database::DbError> save_model_choices(database::Pool& pool, const std::optional<std::string>& summary_model,
                                                                      const std::optional<std::string>& transcript_provider,
                                                                      const std::optional<std::string>& transcript_model,
                                                                      const std::string& default_provider, const std::string& default_model);

// Marks `status` completed at the last step with the choices that were saved.
void apply_completion(OnboardingStatus& status, const CompletedChoices& choices);

namespace speech {
// "models" in the host's data folder; the relative "models" when the host has no folder.
std::filesystem::path models_dir(const host::Host& host);
}  // namespace speech

}  // namespace brisel_core::onboarding
