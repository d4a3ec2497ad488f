/*
 * Makes the analytics functions callable by the pages through the command table. A command that
 * sends takes the client from the application's slot, builds text properties and waits for the
 * delivery attempt. An empty slot is the only error these commands return; a failed delivery still
 * counts as success. init_analytics has to fill the slot first, and identify_user has to run
 * before events are accepted.
 */
#include "analytics/commands.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "analytics/analytics.h"
#include "analytics/meeting.h"
#include "context/app_config.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "shell/app_handle.h"

namespace app_lib::analytics::commands {

namespace {

using Result = std::expected<void, std::string>;
using OptionalMap = std::optional<Properties>;

// Turns an empty slot into the error text the pages get. The returned handle shares ownership, so
// a command already running can finish with its client even if disable_analytics empties the slot
// meanwhile.
std::expected<std::shared_ptr<AnalyticsClient>, std::string> client(shell::AppHandle& app) {
  auto handle = current_client(app);
  if (!handle) return std::unexpected(std::string(kNotInitialized));
  return handle;
}

// Sends `event` with `properties` and "timestamp".
Result send(shell::AppHandle& app, const std::string& event, Properties properties) {
  auto handle = client(app);
  if (!handle) return std::unexpected(handle.error());
  // Taken from the client's own clock, so a manual clock set through the seams also governs this
  // value. It replaces a "timestamp" already in the map.
  properties["timestamp"] = timestamp_now((*handle)->clock());
  (*handle)->track_event(event, std::move(properties));
  // Reached whether or not the event was delivered: track_event returns nothing and logs its own
  // failures.
  return {};
}

// Properties map text to text, so a boolean travels as a word and not as a JSON boolean.
std::string flag(bool value) { return value ? "true" : "false"; }

// Running this again replaces the client, and the user id and session live in the client, so both
// are lost and identify_user is needed again.
void init_analytics(shell::AppHandle& app) {
  // Seams registered in the application's state win over the build settings, which is how a test
  // points the client elsewhere.
  auto registered = app.state().get<AnalyticsSeams>();
  AnalyticsSeams seams = registered ? *registered : AnalyticsSeams::from_build();
  // The client takes the key from its configuration, not from the seams, so it is copied across
  // here. Enabled is always true; without a key or an address there is still no service client,
  // and is_analytics_enabled answers false.
  AnalyticsConfig config{seams.api_key, true};
  set_client(app, std::make_shared<AnalyticsClient>(std::move(config), seams));
}

// Drops the client together with its user id and session. No "session_ended" is sent, so a page
// that wants one calls end_analytics_session first.
void disable_analytics(shell::AppHandle& app) { set_client(app, nullptr); }

bool is_analytics_enabled(shell::AppHandle& app) { return is_enabled(app); }

// An empty slot answers false here, not an error as in the sending commands.
bool is_analytics_session_active(shell::AppHandle& app) {
  auto handle = current_client(app);
  return handle && handle->is_session_active();
}

Result identify_user(shell::AppHandle& app, std::string user_id, OptionalMap properties) {
  auto handle = client(app);
  if (!handle) return std::unexpected(handle.error());
  (*handle)->identify(user_id, std::move(properties));
  return {};
}

// The returned id means the session is open in memory, not that "session_started" reached the
// service.
std::expected<std::string, std::string> start_analytics_session(shell::AppHandle& app, std::string user_id) {
  auto handle = client(app);
  if (!handle) return std::unexpected(handle.error());
  return (*handle)->start_session(user_id);
}

// With no session open this succeeds and sends nothing.
Result end_analytics_session(shell::AppHandle& app) {
  auto handle = client(app);
  if (!handle) return std::unexpected(handle.error());
  (*handle)->end_session();
  return {};
}

// Passes the page's event on without adding "timestamp", unlike the commands that go through send.
// The key filter, "app_version" and the session values still apply.
Result track_event(shell::AppHandle& app, std::string event_name, OptionalMap properties) {
  auto handle = client(app);
  if (!handle) return std::unexpected(handle.error());
  (*handle)->track_event(event_name, std::move(properties));
  return {};
}

Result track_daily_active_user(shell::AppHandle& app) {
  auto handle = client(app);
  if (!handle) return std::unexpected(handle.error());
  (*handle)->track_daily_active_user();
  return {};
}

Result track_user_first_launch(shell::AppHandle& app) { return send(app, "user_first_launch", {{"app_version", std::string(context::kVersion)}}); }
Result track_analytics_enabled(shell::AppHandle& app) { return send(app, "analytics_enabled", {}); }
// Has to be called before disable_analytics: once the slot is empty it returns the not-initialized
// error and sends nothing.
Result track_analytics_disabled(shell::AppHandle& app) { return send(app, "analytics_disabled", {}); }
Result track_analytics_transparency_viewed(shell::AppHandle& app) { return send(app, "analytics_transparency_viewed", {}); }

// Fetches the client itself because meeting_started_properties needs its clock and already sets
// "timestamp".
Result track_meeting_started(shell::AppHandle& app, std::string meeting_id) {
  auto handle = client(app);
  if (!handle) return std::unexpected(handle.error());
  (*handle)->track_event("meeting_started", meeting_started_properties(meeting_id, (*handle)->clock()));
  return {};
}

// Has its own name because one equal to analytics::track_meeting_ended would hide that function,
// which is called at the end.
Result track_meeting_ended_command(shell::AppHandle& app, std::string transcription_provider, std::string transcription_model,
                                   std::string summary_provider, std::string summary_model, std::optional<double> total_duration_seconds,
                                   double active_duration_seconds, double pause_duration_seconds, std::string microphone_device_type,
                                   std::string system_audio_device_type, std::uint64_t chunks_processed,
                                   std::uint64_t transcript_segments_count, bool had_fatal_error) {
  // Filled by position, so the order must match the fields of MeetingEnded. Two neighbouring
  // strings swapped, such as provider and model, would still compile and report wrong values.
  MeetingEnded meeting{std::move(transcription_provider), std::move(transcription_model), std::move(summary_provider),
                       std::move(summary_model),          total_duration_seconds,         active_duration_seconds,
                       pause_duration_seconds,            std::move(microphone_device_type), std::move(system_audio_device_type),
                       chunks_processed,                  transcript_segments_count,      had_fatal_error};
  return track_meeting_ended(app, meeting);
}

Result track_meeting_deleted(shell::AppHandle& app, std::string meeting_id) { return send(app, "meeting_deleted", {{"meeting_id", meeting_id}}); }
Result track_recording_started(shell::AppHandle& app, std::string meeting_id) { return send(app, "recording_started", {{"meeting_id", meeting_id}}); }

Result track_recording_stopped(shell::AppHandle& app, std::string meeting_id, std::optional<std::uint64_t> duration_seconds) {
  Properties props{{"meeting_id", meeting_id}};
  // Left out when the page gives no duration, so an unknown length differs from a real "0".
  if (duration_seconds) props["duration_seconds"] = std::to_string(*duration_seconds);
  return send(app, "recording_stopped", std::move(props));
}

Result track_settings_changed(shell::AppHandle& app, std::string setting_type, std::string new_value) {
  return send(app, "settings_changed", {{"setting_type", setting_type}, {"new_value", new_value}});
}

// The feature name is the page's own text; no list of known features is checked here.
Result track_feature_used(shell::AppHandle& app, std::string feature_name) { return send(app, "feature_used", {{"feature_name", feature_name}}); }

Result track_model_changed(shell::AppHandle& app, std::string old_provider, std::string old_model, std::string new_provider, std::string new_model) {
  return send(app, "model_changed",
              {{"old_provider", old_provider}, {"old_model", old_model}, {"new_provider", new_provider}, {"new_model", new_model}});
}

// Only the length travels, never the prompt: 1200 is sent as "1200".
Result track_custom_prompt_used(shell::AppHandle& app, std::uint64_t prompt_length) {
  return send(app, "custom_prompt_used", {{"prompt_length", std::to_string(prompt_length)}});
}

// As with the custom prompt, the transcript itself is not a parameter, just its length.
Result track_summary_generation_started(shell::AppHandle& app, std::string model_provider, std::string model_name, std::uint64_t transcript_length) {
  return send(app, "summary_generation_started",
              {{"model_provider", model_provider}, {"model_name", model_name}, {"transcript_length", std::to_string(transcript_length)}});
}

Result track_summary_generation_completed(shell::AppHandle& app, std::string model_provider, std::string model_name, bool success,
                                          std::optional<std::uint64_t> duration_seconds, std::optional<std::string> error_message) {
  // The optional fields are added independently: nothing here ties "error_message" to a false
  // "success", and a missing one leaves its key out instead of sending empty text.
  Properties props{{"model_provider", model_provider}, {"model_name", model_name}, {"success", flag(success)}};
  if (duration_seconds) props["duration_seconds"] = std::to_string(*duration_seconds);
  if (error_message) props["error_message"] = *error_message;
  return send(app, "summary_generation_completed", std::move(props));
}

Result track_summary_regenerated(shell::AppHandle& app, std::string model_provider, std::string model_name) {
  return send(app, "summary_regenerated", {{"model_provider", model_provider}, {"model_name", model_name}});
}

}  // namespace

// The names after each handler are the argument names the pages use, in the order of the handler's
// parameters and without one for the application handle. Adding, removing or moving a parameter
// means changing this list in step; for track_recording_stopped, "meetingId" goes to meeting_id
// and "durationSeconds" to duration_seconds.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  using ipc::command;
  // Commands that send block until the service answers or the time-out ends, 30 s by default, so
  // they are all registered as Async.
  constexpr auto A = Mode::Async;
  constexpr auto R = Area::Analytics;
  table.add(command("init_analytics", A, R, init_analytics));
  table.add(command("disable_analytics", A, R, disable_analytics));
  table.add(command("is_analytics_enabled", A, R, is_analytics_enabled));
  table.add(command("identify_user", A, R, identify_user, "userId", "properties"));
  table.add(command("start_analytics_session", A, R, start_analytics_session, "userId"));
  table.add(command("end_analytics_session", A, R, end_analytics_session));
  table.add(command("is_analytics_session_active", A, R, is_analytics_session_active));
  table.add(command("track_event", A, R, track_event, "eventName", "properties"));
  table.add(command("track_daily_active_user", A, R, track_daily_active_user));
  table.add(command("track_user_first_launch", A, R, track_user_first_launch));
  table.add(command("track_analytics_enabled", A, R, track_analytics_enabled));
  table.add(command("track_analytics_disabled", A, R, track_analytics_disabled));
  table.add(command("track_analytics_transparency_viewed", A, R, track_analytics_transparency_viewed));
  table.add(command("track_meeting_started", A, R, track_meeting_started, "meetingId"));
  // The pages' name has no "_command" suffix, unlike the handler. Its twelve argument names match
  // the twelve parameters one for one.
  table.add(command("track_meeting_ended", A, R, track_meeting_ended_command, "transcriptionProvider", "transcriptionModel",
                    "summaryProvider", "summaryModel", "totalDurationSeconds", "activeDurationSeconds", "pauseDurationSeconds",
                    "microphoneDeviceType", "systemAudioDeviceType", "chunksProcessed", "transcriptSegmentsCount", "hadFatalError"));
  table.add(command("track_meeting_deleted", A, R, track_meeting_deleted, "meetingId"));
  table.add(command("track_recording_started", A, R, track_recording_started, "meetingId"));
  table.add(command("track_recording_stopped", A, R, track_recording_stopped, "meetingId", "durationSeconds"));
  table.add(command("track_settings_changed", A, R, track_settings_changed, "settingType", "newValue"));
  table.add(command("track_feature_used", A, R, track_feature_used, "featureName"));
  table.add(command("track_model_changed", A, R, track_model_changed, "oldProvider", "oldModel", "newProvider", "newModel"));
  table.add(command("track_custom_prompt_used", A, R, track_custom_prompt_used, "promptLength"));
  table.add(command("track_summary_generation_started", A, R, track_summary_generation_started, "modelProvider", "modelName",
                    "transcriptLength"));
  table.add(command("track_summary_generation_completed", A, R, track_summary_generation_completed, "modelProvider", "modelName",
                    "success", "durationSeconds", "errorMessage"));
  table.add(command("track_summary_regenerated", A, R, track_summary_regenerated, "modelProvider", "modelName"));
}

}  // namespace app_lib::analytics::commands
