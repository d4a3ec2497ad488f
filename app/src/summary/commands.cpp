/*
 * Answers the page's commands for a meeting's write-up: starting one, cancelling it, saving an
 * edited one, reading it back, and keeping its language. The handlers hold no state of their own;
 * they take the pool from the managed AppState, call the outcome service or a repository, and
 * shape the result as JSON or an error text. A started run is known by a process id whose text is
 * a time stamp, which the cancel command parses again. Language settings take another path: they
 * live in the meeting folder's metadata, so the database is asked only for the folder. The
 * registration at the end makes the handlers callable by name.
 */
#include "summary/commands.h"

#include <nlohmann/json.hpp>

#include "database/date_time.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "llm/summary_language.h"
#include "meeting_markdown/meeting_markdown.h"
#include "summary/document_checks.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "outcome/run_control.h"
#include "privacy/user_writes.h"
#include "database/state.h"
#include "summary/env.h"
#include "text/unicode.h"

namespace app_lib::summary::commands {
namespace {

constexpr std::string_view kTarget = "app_lib::summary::commands";

using brisel_core::database::repositories::summary::SummaryProcessesRepository;
namespace outcome = brisel_core::outcome;

// Hands the page's text and choices to the outcome service and answers with the process id that
// api_cancel_summary takes back. The optional values pass through as they came, so a missing
// template or chunk size is the service's to settle. The auth token is accepted but not used.
std::expected<nlohmann::json, std::string> api_process_transcript(shell::AppHandle& app, ipc::State<state::AppState> state, std::string text,
                                                                  std::string model, std::string model_name,
                                                                  std::optional<std::string> meeting_id, std::optional<std::int32_t> chunk_size,
                                                                  std::optional<std::int32_t> overlap, std::optional<std::string> custom_prompt,
                                                                  std::optional<std::string> template_id,
                                                                  std::optional<std::string> summary_language,
                                                                  std::optional<std::string> /*auth_token*/) {
  auto pool = state->pool();
  auto started = outcome::process_transcript({.text = std::move(text),
                                              .model = std::move(model),
                                              .model_name = std::move(model_name),
                                              .meeting_id = std::move(meeting_id),
                                              .custom_prompt = std::move(custom_prompt),
                                              .template_id = std::move(template_id),
                                              .summary_language = std::move(summary_language),
                                              .chunk_size = chunk_size,
                                              .overlap = overlap},
                                             env::outcome_env(app), pool);
  if (!started) return std::unexpected(std::move(started.error()));
  return nlohmann::json{{"message", started->message}, {"process_id", started->process_id}};
}

// Cancels in two steps: the running work is told to stop first, then its database row is marked.
// Both steps get the meeting id together with the run's time stamp, so the request names one
// particular run and not just the meeting.
std::expected<nlohmann::json, std::string> api_cancel_summary(ipc::State<state::AppState> state, std::string meeting_id, std::string process_id) {
  const auto stamp = brisel_core::database::parse_db_time(process_id);
  // An id that does not parse as a database time is refused before the service or the database is
  // touched.
  if (!stamp) return std::unexpected(std::string("Invalid summary process ID"));
  auto answer = [&](bool cancelled, std::string_view message) {
    return nlohmann::json{{"cancelled", cancelled}, {"message", message}, {"meeting_id", meeting_id}};
  };
  // With no such run active the row is left as it is, and the page gets a normal answer with
  // cancelled set to false, not an error.
  if (!outcome::summary_service::cancel_summary(meeting_id, *stamp)) return answer(false, "No active summary generation to cancel");
  auto pool = state->pool();
  auto changed = SummaryProcessesRepository::update_process_cancelled(*pool, meeting_id, *stamp);
  // The run has already accepted the cancel here; this error says only that its row could not be
  // updated.
  if (!changed) {
    brisel_core::log::error(kTarget, "Failed to update cancellation status for {}: {}", meeting_id, changed.error().display());
    return std::unexpected("Failed to update cancellation status: " + changed.error().display());
  }
  // A false value means that no row was changed, as when the run reached its end between the two
  // steps; the page is then told that nothing was cancelled.
  if (*changed) return answer(true, "Summary generation cancelled successfully");
  return answer(false, "Summary generation was already terminal");
}

// --- Reading and saving the outcome ---

inline constexpr std::string_view kNotSaveable = "Summary is malformed or contains model reasoning markers and was not saved.";
// Answer to a save that the repository turns down with RunPending; the user's text is not stored
// then.
inline constexpr std::string_view kRunPending =
    "A summary is being written for this meeting. Wait until it has finished, then save your changes again.";
// Replaces the stored error text when a completed row's document is classed as invalid.
inline constexpr std::string_view kInvalidStored = "Stored summary data is missing or invalid. Generate the summary again.";

// Stores the user's own version of the write-up. The document is checked before the database is
// reached, and the meeting's markdown is rebuilt only after the repository reports it stored.
std::expected<nlohmann::json, std::string> api_save_meeting_summary(ipc::State<state::AppState> state, std::string meeting_id,
                                                                    nlohmann::json summary, std::optional<std::string> /*auth_token*/) {
  brisel_core::log::info(kTarget, "api_save_meeting_summary called for meeting_id: {}", meeting_id);
  if (!summary_is_saveable(summary)) return std::unexpected(std::string(kNotSaveable));
  auto pool = state->pool();
  auto saved = SummaryProcessesRepository::save_user_summary(*pool, meeting_id, summary);
  if (!saved) {
    brisel_core::log::error(kTarget, "Failed to save the summary of {}: {}", meeting_id, saved.error().display());
    return std::unexpected(saved.error().display());
  }
  using Save = SummaryProcessesRepository::UserSave;
  // Stored is the one case that leaves the switch; the others return an error, so what follows can
  // rely on the new text being in the database. A new UserSave value needs its own return here
  // unless it too means stored.
  switch (*saved) {
    case Save::Stored: break;
    case Save::RunPending:
      brisel_core::log::warn(kTarget, "Refused to save the summary of {} while a write-up is running", meeting_id);
      return std::unexpected(std::string(kRunPending));
    case Save::MeetingMissing:
    case Save::NotSerialisable:
      brisel_core::log::warn(kTarget, "Summary of {} not saved: meeting not found or the document cannot be stored", meeting_id);
      return std::unexpected(std::string("Meeting not found or can't convert the json"));
  }
  // Comes after the save because it is given only the pool and the meeting id, not the new
  // document. The success answer does not depend on any result from it.
  brisel_core::meeting_markdown::regenerate_meeting_markdown(*pool, meeting_id);
  return nlohmann::json{{"message", "Meeting summary saved successfully"}};
}

// Reads the meeting's process row and turns it into one fixed set of keys, which the page gets
// whether or not a row exists. The status sent may differ from the stored one: a completed row is
// sent as idle or error when its document does not hold up.
std::expected<nlohmann::ordered_json, std::string> api_get_summary(ipc::State<state::AppState> state, std::string meeting_id,
                                                                   std::optional<std::string> /*auth_token*/) {
  brisel_core::log::info(kTarget, "api_get_summary called for meeting_id: {}", meeting_id);
  auto pool = state->pool();
  auto row = SummaryProcessesRepository::get_summary_data_for_meeting(*pool, meeting_id);
  if (!row) {
    brisel_core::log::error(kTarget, "Failed to retrieve summary for {}: {}", meeting_id, row.error().display());
    return std::unexpected("Failed to retrieve summary: " + row.error().display());
  }
  // A name that cannot be read becomes null and does not fail the whole answer: a database error
  // is logged first, while a meeting that does not exist gives null silently.
  auto meeting_name = [&]() -> nlohmann::ordered_json {
    auto meeting = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(*pool, meeting_id);
    if (!meeting) {
      brisel_core::log::error(kTarget, "Failed to read meeting {}: {}", meeting_id, meeting.error().display());
      return nullptr;
    }
    if (!*meeting) return nullptr;
    return (*meeting)->title;
  };
  nlohmann::ordered_json out;
  // The outer result tells whether the query worked, the inner one whether the meeting has a row.
  // No row is an ordinary idle answer.
  if (!*row) {
    out["status"] = "idle";
    out["meetingName"] = meeting_name();
    out["meeting_id"] = meeting_id;
    out["start"] = nullptr;
    out["end"] = nullptr;
    out["data"] = nullptr;
    out["error"] = nullptr;
    return out;
  }
  const auto& process = **row;
  // Lower-cased so that the comparison below and the page see one spelling: a stored "COMPLETED"
  // counts as "completed".
  std::string status = brisel_core::text::ascii_lower(process.status);
  std::optional<nlohmann::json> data;
  if (process.result) {
    // The last argument turns parse exceptions off, so broken text comes back as a discarded
    // value. Data then stays unset, and a completed row goes on to be classified without a
    // document.
    auto parsed = nlohmann::json::parse(*process.result, nullptr, false);
    if (parsed.is_discarded()) {
      brisel_core::log::error(kTarget, "Stored summary of {} is not JSON", meeting_id);
    } else {
      // Redaction comes before the classification and applies to every status, so the document is
      // judged in the form in which it would be sent.
      data = redact_flagged_reasoning(std::move(parsed));
    }
  }
  nlohmann::json error = process.error ? nlohmann::json(*process.error) : nlohmann::json(nullptr);
  // Only completed rows are classified. With any other status the parsed data and the stored error
  // are passed on together, so a failed run can still show a document its row holds.
  if (status == "completed") {
    switch (classify_completed_summary(data)) {
      case CompletedSummaryClass::HasContent: break;
      case CompletedSummaryClass::Empty:
        // A completed run with nothing in it is shown as if none had been made; the row itself is
        // not changed.
        status = "idle";
        data.reset();
        break;
      case CompletedSummaryClass::Invalid:
        status = "error";
        error = kInvalidStored;
        data.reset();
        break;
    }
  }
  out["status"] = status;
  out["meetingName"] = meeting_name();
  out["meeting_id"] = meeting_id;
  // The start is written with the process id's own formatter, unlike the end, so that the page can
  // use it to name this run when cancelling.
  out["start"] = process.start_time ? nlohmann::ordered_json(outcome::process_id_text(*process.start_time)) : nlohmann::ordered_json(nullptr);
  out["end"] = process.end_time ? nlohmann::ordered_json(brisel_core::database::to_db_text(*process.end_time)) : nlohmann::ordered_json(nullptr);
  // A stored text that is not UTF-8 (a row of an older version) is answered with U+FFFD in its
  // place: one bad row must not fail the panel's every read.
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  // The default error handler of dump would throw on bytes that are not UTF-8. Going through text
  // also turns the plain JSON value into the ordered type of the answer.
  out["data"] = data ? nlohmann::ordered_json::parse(data->dump(-1, ' ', false, replace)) : nlohmann::ordered_json(nullptr);
  // The error text comes straight from the row without having passed a JSON parse, so bad bytes
  // can reach this point. An unset error is dumped as null and parsed back to null.
  out["error"] = nlohmann::ordered_json::parse(error.dump(-1, ' ', false, replace));
  return out;
}

// --- Summary languages ---

namespace language = brisel_core::llm::summary_language;

// The meeting folder as stored, or none when the meeting has no folder.
std::expected<std::optional<std::string>, std::string> resolve_meeting_folder(brisel_core::database::Pool& pool, const std::string& meeting_id) {
  auto meeting = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load meeting metadata: " + meeting.error().display());
  if (!*meeting) return std::unexpected("Meeting not found: " + meeting_id);
  const auto& folder = (*meeting)->folder_path;
  // A folder made up only of white space counts as no folder. Any other value is returned
  // untrimmed, as the metadata functions need the path exactly as stored.
  if (!folder || folder->find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::optional<std::string>();
  return folder;
}

// The storage value separates two answers that both carry a null language: "metadata" means the
// folder was consulted and holds no code, "local_fallback" that the meeting has no folder to hold
// one.
nlohmann::ordered_json preference(const std::optional<std::string>& code, bool in_metadata) {
  nlohmann::ordered_json out;
  out["language"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  out["storage"] = in_metadata ? "metadata" : "local_fallback";
  return out;
}

// Shared by the summary language and the detected language, which differ only in the metadata key.
// A missing meeting is an error, while a meeting without a folder is a normal answer.
std::expected<nlohmann::ordered_json, std::string> get_language(ipc::State<state::AppState>& state, const std::string& meeting_id,
                                                               std::string_view key) {
  brisel_core::log::info(kTarget, "Reading {} for meeting_id: {}", key, meeting_id);
  auto folder = resolve_meeting_folder(*state->pool(), meeting_id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return preference(std::nullopt, false);
  auto code = language::read_language_field_from_metadata(**folder, key);
  if (!code) return std::unexpected(code.error());
  return preference(*code, true);
}

// Writes the field, then reads it again, so that the answer shows what the metadata now holds and
// not what was asked for.
std::expected<nlohmann::ordered_json, std::string> save_language(ipc::State<state::AppState>& state, const std::string& meeting_id,
                                                                std::string_view key, const std::optional<std::string>& value) {
  brisel_core::log::info(kTarget, "Saving {} for meeting_id: {} ({})", key, meeting_id, value.value_or("none"));
  auto folder = resolve_meeting_folder(*state->pool(), meeting_id);
  if (!folder) return std::unexpected(folder.error());
  // Nothing is written without a folder, and the value is not echoed: saving "de" here answers
  // with a null language and "local_fallback", by which the caller can tell that it was not kept.
  if (!*folder) return preference(std::nullopt, false);
  if (auto written = language::write_language_field_to_metadata(**folder, key, value); !written) return std::unexpected(written.error());
  auto code = language::read_language_field_from_metadata(**folder, key);
  if (!code) return std::unexpected(code.error());
  return preference(*code, true);
}

std::expected<nlohmann::ordered_json, std::string> api_get_meeting_summary_language(ipc::State<state::AppState> state, std::string meeting_id) {
  return get_language(state, meeting_id, language::kSummaryLanguageKey);
}
std::expected<nlohmann::ordered_json, std::string> api_save_meeting_summary_language(ipc::State<state::AppState> state, std::string meeting_id,
                                                                                    std::optional<std::string> summary_language) {
  return save_language(state, meeting_id, language::kSummaryLanguageKey, summary_language);
}
std::expected<nlohmann::ordered_json, std::string> api_get_meeting_detected_summary_language(ipc::State<state::AppState> state,
                                                                                            std::string meeting_id) {
  return get_language(state, meeting_id, language::kDetectedSummaryLanguageKey);
}
std::expected<nlohmann::ordered_json, std::string> api_save_meeting_detected_summary_language(
    ipc::State<state::AppState> state, std::string meeting_id, std::optional<std::string> detected_summary_language) {
  return save_language(state, meeting_id, language::kDetectedSummaryLanguageKey, detected_summary_language);
}

// Works on the given texts alone and stores nothing; keeping the result takes a separate call to
// the command that saves the detected language. When no language is found the answer is null, and
// the reason is sent in either case.
nlohmann::ordered_json api_detect_transcript_summary_language(std::vector<std::string> transcript_texts) {
  const auto detection = language::detect_summary_language(transcript_texts);
  nlohmann::ordered_json out;
  out["language"] = detection.language ? nlohmann::ordered_json(*detection.language) : nlohmann::ordered_json(nullptr);
  out["reason"] = language::json_text(detection.reason);
  return out;
}

}  // namespace

// The names after each handler follow the order of its parameters, leaving out the application
// handle and the state. A parameter that is added, removed or moved in a handler needs the same
// change in its list, the unused auth_token included.
void register_commands(ipc::CommandTable& table) {
  // A write-up of the text the page sends, which may name anyone: refused while a removal runs, as
  // the user's own write-up is (one already under way when a run begins is written again by it).
  table.add(ipc::command("api_process_transcript", ipc::Mode::Async, ipc::Area::Outcome, privacy::refused_during_removal(&api_process_transcript), "text", "model",
                         "model_name", "meeting_id", "chunk_size", "overlap", "custom_prompt", "template_id", "summary_language",
                         "auth_token"));
  table.add(ipc::command("api_cancel_summary", ipc::Mode::Async, ipc::Area::Outcome, api_cancel_summary, "meeting_id", "process_id"));
  table.add(ipc::command("api_get_summary", ipc::Mode::Async, ipc::Area::Outcome, api_get_summary, "meeting_id", "auth_token"));
  // The user's own write-up, which may name anyone: refused while a removal runs, as every write of the user's own text.
  table.add(ipc::command("api_save_meeting_summary", ipc::Mode::Async, ipc::Area::Outcome, privacy::refused_during_removal(&api_save_meeting_summary),
                         "meeting_id", "summary", "auth_token"));
  table.add(ipc::command("api_get_meeting_summary_language", ipc::Mode::Async, ipc::Area::Outcome, api_get_meeting_summary_language,
                         "meeting_id"));
  table.add(ipc::command("api_save_meeting_summary_language", ipc::Mode::Async, ipc::Area::Outcome, api_save_meeting_summary_language,
                         "meeting_id", "summary_language"));
  table.add(ipc::command("api_get_meeting_detected_summary_language", ipc::Mode::Async, ipc::Area::Outcome,
                         api_get_meeting_detected_summary_language, "meeting_id"));
  table.add(ipc::command("api_save_meeting_detected_summary_language", ipc::Mode::Async, ipc::Area::Outcome,
                         api_save_meeting_detected_summary_language, "meeting_id", "detected_summary_language"));
  table.add(ipc::command("api_detect_transcript_summary_language", ipc::Mode::Async, ipc::Area::Outcome,
                         api_detect_transcript_summary_language, "transcript_texts"));
}

}  // namespace app_lib::summary::commands
