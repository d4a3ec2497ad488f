/*
 * Converts the onboarding record to and from JSON, stores the chosen models in the settings
 * database, and marks a record as completed. Reading checks the shape of a record first, then
 * pulls out its fields one by one, and throws at the first that does not fit; the database step
 * reports failure through its return value instead. The choices that step returns, with defaults
 * filled in, are what the completion step copies into the record. Completion changes only the
 * record in memory, so storing it is left to the caller.
 */
#include "onboarding/status.h"

#include <nlohmann/json.hpp>

#include "database/date_time.h"
#include "database/repositories/setting.h"

namespace brisel_core::onboarding {
namespace {

using nlohmann::json;

// Never returns, which lets callers use the result of a required `field` without a null check.
[[noreturn]] void refuse(const json& in, const std::string& why) { throw json::other_error::create(501, why, &in); }

// The value of field `index` of a record read either as an object (by key) or as an array (by
// position); a missing required field refuses the record.
const json* field(const json& in, std::size_t index, const char* key, bool required) {
  // A short array counts as missing its later fields, and elements past the last known index are
  // ignored.
  if (in.is_array()) {
    if (index < in.size()) return &in[index];
  } else {
    if (auto it = in.find(key); it != in.end()) return &*it;
  }
  if (required) refuse(in, std::string("missing field `") + key + "`");
  return nullptr;
}

std::string text(const json& in, std::size_t index, const char* key) {
  const json* value = field(in, index, key, true);
  if (!value->is_string()) refuse(in, std::string("invalid type for `") + key + "`: expected a string");
  return value->get<std::string>();
}

// An absent key, a short array and an explicit null all give none; an empty string is kept as a
// value.
std::optional<std::string> selection(const json& in, std::size_t index, const char* key) {
  const json* value = field(in, index, key, false);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) refuse(in, std::string("invalid type for `") + key + "`: expected a string or null");
  return value->get<std::string>();
}

// Runs before any field is read, so that a bare number or string is refused for its type and not
// for a missing field.
void check_record(const json& in, const char* name) {
  if (!in.is_object() && !in.is_array()) refuse(in, std::string("invalid type: expected struct ") + name);
}

}  // namespace

std::string now_text() { return database::to_db_text(database::now_utc()); }

// Only the time is set here; the other fields keep the initial values of the type.
OnboardingStatus OnboardingStatus::make_default() {
  OnboardingStatus status;
  status.last_updated = now_text();
  return status;
}

void from_json(const json& in, ModelStatus& out) {
  check_record(in, "ModelStatus");
  // Filled aside and moved out at the end, so a refusal halfway leaves `out` as it was.
  ModelStatus read;
  read.parakeet = text(in, 0, "parakeet");
  read.summary = text(in, 1, "summary");
  read.selected_summary_model = selection(in, 2, "selected_summary_model");
  read.selected_transcript_provider = selection(in, 3, "selected_transcript_provider");
  read.selected_transcript_model = selection(in, 4, "selected_transcript_model");
  out = std::move(read);
}

void from_json(const json& in, OnboardingStatus& out) {
  check_record(in, "OnboardingStatus");
  OnboardingStatus read;
  read.version = text(in, 0, "version");
  const json* completed = field(in, 1, "completed", true);
  if (!completed->is_boolean()) refuse(in, "invalid type for `completed`: expected a boolean");
  read.completed = completed->get<bool>();
  const json* step = field(in, 2, "current_step", true);
  // Integers only: 2.0 or "2" do not read, and neither does anything past a u8.
  if (!step->is_number_integer()) refuse(in, "invalid type for `current_step`: expected u8");
  // The number is compared in the signedness it is stored with: 256 fails the unsigned test, -1
  // the signed one. Whatever passes is 0 to 255, so the narrowing cast below loses nothing.
  if (step->is_number_unsigned() ? step->get<std::uint64_t>() > 255 : step->get<std::int64_t>() < 0 || step->get<std::int64_t>() > 255) {
    refuse(in, "invalid value for `current_step`: expected u8");
  }
  read.current_step = static_cast<std::uint8_t>(step->get<std::int64_t>());
  // The nested record may be an object or an array whichever form the outer one has, and its
  // refusal ends the outer read too.
  from_json(*field(in, 3, "model_status", true), read.model_status);
  read.last_updated = text(in, 4, "last_updated");
  out = std::move(read);
}

// Writes the object form only. A key left out here reads back as none through `selection`, so a
// round trip keeps the value.
void to_json(json& out, const ModelStatus& status) {
  out = json{{"parakeet", status.parakeet}, {"summary", status.summary}};
  // A selection that is none is left out, never written as null.
  if (status.selected_summary_model) out["selected_summary_model"] = *status.selected_summary_model;
  if (status.selected_transcript_provider) out["selected_transcript_provider"] = *status.selected_transcript_provider;
  if (status.selected_transcript_model) out["selected_transcript_model"] = *status.selected_transcript_model;
}

void to_json(json& out, const OnboardingStatus& status) {
  out = json{{"version", status.version},
             {"completed", status.completed},
             {"current_step", status.current_step},
             {"model_status", status.model_status},
             {"last_updated", status.last_updated}};
}

std::expected<CompletedChoices, database::DbError> save_model_choices(database::Pool& pool, const std::optional<std::string>& summary_model,
                                                                      const std::optional<std::string>& transcript_provider,
                                                                      const std::optional<std::string>& transcript_model,
                                                                      const std::string& default_provider, const std::string& default_model) {
  using database::repositories::setting::SettingsRepository;
  // The first failure ends the call: the transcript choice is not attempted when the summary step
  // failed.
  if (summary_model) {
    if (auto saved = SettingsRepository::save_model_config(pool, "builtin-ai", *summary_model, "large-v3", std::nullopt); !saved) {
      return std::unexpected(saved.error());
    }
  } else if (auto off = SettingsRepository::clear_on_device_model_config(pool); !off) {
    // The fresh database names the recommended on-device model before anyone chose: without a
    // model chosen here the write-up is off, as the setup said, rather than left to that model.
    return std::unexpected(off.error());
  }
  // Each falls back on its own, and only when absent: an empty text is a choice.
  CompletedChoices choices{transcript_provider.value_or(default_provider), transcript_model.value_or(default_model), summary_model};
  // The resolved pair is saved, not the raw arguments: with no provider but model "x", the default
  // provider is stored with "x". The caller gets the same pair back.
  if (auto saved = SettingsRepository::save_transcript_config(pool, choices.transcript_provider, choices.transcript_model); !saved) {
    return std::unexpected(saved.error());
  }
  return choices;
}

// Leaves `version` and `last_updated` alone, so a caller wanting a fresh time must set it.
void apply_completion(OnboardingStatus& status, const CompletedChoices& choices) {
  status.completed = true;
  status.current_step = 6;
  status.model_status.parakeet = "downloaded";
  // Without a summary model this reads "skipped", and the empty selection on the next line drops
  // its key from the JSON.
  status.model_status.summary = choices.summary_model ? "downloaded" : "skipped";
  status.model_status.selected_summary_model = choices.summary_model;
  status.model_status.selected_transcript_provider = choices.transcript_provider;
  status.model_status.selected_transcript_model = choices.transcript_model;
}

namespace speech {
// Only builds the path; the folder is not created here.
std::filesystem::path models_dir(const host::Host& host) { return host.app_data_dir() / "models"; }
}  // namespace speech

}  // namespace brisel_core::onboarding
