#include "summary/commands.h"

#include <nlohmann/json.hpp>

#include "database/date_time.h"
#include "database/repositories/summary.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "outcome/run_control.h"
#include "state.h"
#include "summary/env.h"

namespace app_lib::summary::commands {
namespace {

constexpr std::string_view kTarget = "app_lib::summary::commands";

using brisel_core::database::repositories::summary::SummaryProcessesRepository;
namespace outcome = brisel_core::outcome;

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

std::expected<nlohmann::json, std::string> api_cancel_summary(ipc::State<state::AppState> state, std::string meeting_id, std::string process_id) {
  const auto stamp = brisel_core::database::parse_db_time(process_id);
  if (!stamp) return std::unexpected(std::string("Invalid summary process ID"));
  auto answer = [&](bool cancelled, std::string_view message) {
    return nlohmann::json{{"cancelled", cancelled}, {"message", message}, {"meeting_id", meeting_id}};
  };
  if (!outcome::summary_service::cancel_summary(meeting_id, *stamp)) return answer(false, "No active summary generation to cancel");
  auto pool = state->pool();
  auto changed = SummaryProcessesRepository::update_process_cancelled(*pool, meeting_id, *stamp);
  if (!changed) {
    brisel_core::log::error(kTarget, "Failed to update cancellation status for {}: {}", meeting_id, changed.error().display());
    return std::unexpected("Failed to update cancellation status: " + changed.error().display());
  }
  if (*changed) return answer(true, "Summary generation cancelled successfully");
  return answer(false, "Summary generation was already terminal");
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("api_process_transcript", ipc::Mode::Async, ipc::Area::Outcome, api_process_transcript, "text", "model",
                         "model_name", "meeting_id", "chunk_size", "overlap", "custom_prompt", "template_id", "summary_language",
                         "auth_token"));
  table.add(ipc::command("api_cancel_summary", ipc::Mode::Async, ipc::Area::Outcome, api_cancel_summary, "meeting_id", "process_id"));
}

}  // namespace app_lib::summary::commands
