/*
 * Turns IPC calls into work on one shared WhisperEngine per application and turns the engine's
 * results into strings, JSON and events. Handlers copy the engine reference out of the slot and
 * then call it with the slot's mutex released, so a long download or transcription doesn't block
 * others from fetching it. whisper_init fills the slot. Until then most handlers return
 * kNotInitialized, while listing models and opening the folder need only the models folder.
 * Loading and downloading also emit events beside the returned result, and register_commands ties
 * the handlers to their command names.
 */
#include "whisper_engine/commands.h"

#include <nlohmann/json.hpp>

#include "audio/common.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "preferences/language_preference.h"
#include "log/log.h"
#include "platform/open_path.h"
#include "settings/kv.h"
#include "database/state.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::whisper_engine::commands {
namespace fs = std::filesystem;
using whisper_engine::ModelInfo;
using whisper_engine::ModelStatus;
using whisper_engine::WhisperEngine;

shell::FolderSlot& models_dir(shell::AppHandle& app) { return *app.state().get_or_make<ModelsFolder>(); }

EngineSlot& engine_slot(shell::AppHandle& app) { return *app.state().get_or_make<EngineSlot>(); }

namespace {

constexpr auto kTarget = "app_lib::whisper_engine::commands";
constexpr auto kNotInitialized = "Whisper engine not initialized";

// The batch path's unload: whatever the slot's engine holds, when there is an engine.
void unload_after_batch(shell::AppHandle& app) {
  // The copied reference keeps the engine alive for the whole call, and the slot's mutex is
  // already free when the unload starts.
  if (auto engine = engine_slot(app).get()) engine->unload_model();
}

// A failed emit is logged and swallowed, so an event that can't be sent doesn't change a command's
// result. `failure` is a format string checked only at run time: give it a single {} for the
// exception's text, because a second one would have no argument.
void emit_logged(shell::AppHandle& app, const char* event, const nlohmann::json& payload, const char* failure) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    brisel_core::log::error(kTarget, fmt::runtime(failure), e.what());
  }
}

std::expected<std::vector<ModelInfo>, std::string> whisper_get_available_models(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) {
    brisel_core::log::info(kTarget, "Whisper engine not initialized, scanning models directory directly");
    // This path works before whisper_init, but it judges files by size alone and reports them only
    // as available or missing.
    return discover_models_standalone(app);
  }
  return engine->discover_models();
}

bool whisper_has_available_models(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  // Without an engine the answer is false even when model files are on disk, so false means "none"
  // only after whisper_init.
  if (!engine) return false;
  const auto models = engine->discover_models();
  return std::any_of(models.begin(), models.end(), [](const ModelInfo& m) { return m.status.is(ModelStatus::Kind::Available); });
}

// Listeners see model-loading-started, then either failed or completed. With no engine there is no
// event at all, only the returned error.
std::expected<void, std::string> whisper_load_model(shell::AppHandle& app, std::string model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  emit_logged(app, "model-loading-started", {{"modelName", model_name}}, "Failed to emit model-loading-started event: {}");
  if (auto loaded = engine->load_model(model_name); !loaded) {
    const std::string message = "Failed to load model: " + loaded.error();
    emit_logged(app, "model-loading-failed", {{"modelName", model_name}, {"error", message}}, "Failed to emit model-loading-failed event: {}");
    return std::unexpected(message);
  }
  emit_logged(app, "model-loading-completed", {{"modelName", model_name}}, "Failed to emit model-loading-completed event: {}");
  return {};
}

std::expected<bool, std::string> whisper_is_model_loaded(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  return engine->is_model_loaded();
}

// The loaded model's name, or null.
std::expected<nlohmann::json, std::string> whisper_get_current_model(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  auto current = engine->get_current_model();
  // Having no current model is a success carrying JSON null; only a missing engine is an error.
  return current ? nlohmann::json(*current) : nlohmann::json(nullptr);
}

// Can load a model as a side effect: a model already loaded wins, otherwise the first Available
// one in discovery order is loaded. It returns the name of the model in use and emits no loading
// events itself.
std::expected<std::string, std::string> whisper_validate_model_ready(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  if (engine->is_model_loaded()) {
    // The two engine calls are separate, so the model may be gone by the second one; an empty name
    // then falls through to discovery instead of being dereferenced.
    if (auto current = engine->get_current_model()) return *current;
  }
  const auto models = engine->discover_models();
  auto first = std::find_if(models.begin(), models.end(), [](const ModelInfo& m) { return m.status.is(ModelStatus::Kind::Available); });
  if (first == models.end()) return std::unexpected("No Whisper models are available. Please download a model to enable transcription.");
  if (auto loaded = engine->load_model(first->name); !loaded) {
    return std::unexpected("Failed to load model " + first->name + ": " + loaded.error());
  }
  return first->name;
}

std::expected<std::string, std::string> whisper_transcribe_audio(shell::AppHandle& app, std::vector<float> audio_data, std::optional<std::string> initial_prompt) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // The language is not an argument: the preference is read on each call, so a change applies from
  // the next transcription. The samples are moved, not copied, into the engine call.
  auto text = engine->transcribe_audio(std::move(audio_data), get_language_preference_internal(), std::move(initial_prompt));
  if (!text) return std::unexpected("Transcription failed: " + text.error());
  return *text;
}

std::expected<void, std::string> open_models_folder(shell::AppHandle& app) {
  auto folder = get_models_directory(app);
  if (!folder) return std::unexpected("Models directory not initialized");
  std::error_code ec;
  if (!fs::exists(*folder, ec)) {
    // exists() also returns false when the lookup itself fails, so creation is tried then too, and
    // it is the error from create_directories that gets reported.
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected("Failed to create directory: " + ec.message());
  }
  if (auto opened = platform::open_path::open_path(*folder); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  brisel_core::log::info(kTarget, "Opened models folder: {}", folder->string());
  return {};
}

std::expected<void, std::string> whisper_download_model(shell::AppHandle& app, std::string model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // The event carries the bare message and the returned error adds a prefix: for "Unsupported
  // model: x" the caller gets "Failed to download model: Unsupported model: x".
  auto fail = [&](const std::string& message) -> std::expected<void, std::string> {
    emit_logged(app, "model-download-error", {{"error", message}, {"modelName", model_name}}, "Failed to emit download error event: {}");
    return std::unexpected("Failed to download model: " + message);
  };
  // The hub is read from the settings for each download, so an unusable stored value fails here,
  // before any request is sent.
  auto hub = model_hub(app);
  if (!hub) return fail(hub.error());
  // During the transfer the engine calls this while holding available_models_.mutex, so it must
  // not call engine methods that lock that map. A report of 100 comes before the digest and header
  // checks, so an error event can still follow it; only model-download-complete means the model is
  // in place.
  auto progress = [&app, model_name](std::uint8_t percent) {
    brisel_core::log::info(kTarget, "Download progress for {}: {}%", model_name, percent);
    emit_logged(app, "model-download-progress", {{"modelName", model_name}, {"progress", percent}},
                "Failed to emit download progress event: {}");
  };
  auto downloaded = engine->download_model(model_name, *hub, progress);
  if (downloaded) {
    emit_logged(app, "model-download-complete", {{"modelName", model_name}}, "Failed to emit download complete event: {}");
    return {};
  }
  // Cancelling counts as success for the caller; only the model-download-cancelled event tells it
  // apart from a finished download.
  if (downloaded.error().cancelled) {
    brisel_core::log::info(kTarget, "Download cancelled for {}", model_name);
    emit_logged(app, "model-download-cancelled", {{"modelName", model_name}}, "Failed to emit download cancelled event: {}");
    return {};
  }
  return fail(downloaded.error().message);
}

std::expected<std::string, std::string> whisper_cancel_download(shell::AppHandle& app, std::string model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // The cancel request is made before the wait, so "pending" after 5 seconds means the clean-up is
  // still running, not that the request was dropped. A model with no running download gives
  // "cancelled" at once.
  auto outcome = engine->cancel_download_with_timeout(model_name, std::chrono::seconds(5));
  if (!outcome) return std::unexpected("Failed to cancel download: " + outcome.error());
  return whisper_engine::outcome_text(*outcome);
}

std::expected<std::string, std::string> whisper_delete_corrupted_model(shell::AppHandle& app, std::string model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // Available models are deleted as well as corrupted ones; the engine refuses other statuses,
  // such as a download in progress.
  auto deleted = engine->delete_model(model_name);
  if (!deleted) return std::unexpected("Failed to delete model: " + deleted.error());
  return *deleted;
}

std::expected<std::string, std::string> whisper_get_models_directory(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // nlohmann::json throws by default when it serialises invalid UTF-8, which a file system path
  // may contain. A path with replaced bytes no longer names the real folder.
  return brisel_core::text::replace_invalid_utf8(engine->models_dir().string());
}

// A hub address is an http or https address without control characters.
bool usable_url(const std::string& url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && !brisel_core::text::has_control_character(url);
}

// An account is one plain part of a URL path.
bool usable_account(const std::string& account) {
  if (account.empty() || account == "." || account == ".." || brisel_core::text::has_control_character(account)) return false;
  // The account becomes one segment of "<base_url>/<account>/whisper.cpp/...". A slash would add a
  // segment, "?" or "#" would end the path, and "%" would start an escape.
  return account.find_first_of("/\\?#% ") == std::string::npos;
}

}  // namespace

std::optional<fs::path> get_models_directory(shell::AppHandle& app) { return models_dir(app).get(); }

std::expected<std::vector<ModelInfo>, std::string> discover_models_standalone(shell::AppHandle& app) {
  auto folder = get_models_directory(app);
  if (!folder) return std::unexpected("Models directory not initialized");
  brisel_core::log::info(kTarget, "Scanning for Whisper models in: {}", folder->string());
  std::vector<ModelInfo> models;
  std::size_t available = 0;
  for (const auto& entry : whisper_engine::catalogue()) {
    const fs::path path = *folder / entry.file;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Test ec first: on failure file_size returns the largest possible value, which would make a
    // missing file look present. The limit is 1024 * 1024 bytes, so a file of 1,048,575 bytes is
    // listed as missing.
    const bool present = !ec && size >= 1'048'576;
    available += present ? 1 : 0;
    models.push_back(ModelInfo::of(entry, *folder, present ? ModelStatus::available() : ModelStatus::missing()));
  }
  brisel_core::log::info(kTarget, "Found {} downloaded Whisper models", available);
  return models;
}

std::expected<void, std::string> whisper_init(shell::AppHandle& app) {
  auto& slot = engine_slot(app);
  // Held while the engine is built, so two simultaneous calls can't create two. The slot's own
  // get() and set() lock this same non-recursive mutex, so the field is used directly here. After
  // a failure the slot stays empty and a later call can try again.
  std::lock_guard lock(slot.mutex);
  if (slot.engine) return {};
  auto engine = WhisperEngine::new_with_models_dir(get_models_directory(app));
  if (!engine) return std::unexpected("Failed to initialize whisper engine: " + engine.error());
  slot.engine = std::move(*engine);
  return {};
}

std::expected<whisper_engine::ModelHub, std::string> model_hub(shell::AppHandle& app) {
  whisper_engine::ModelHub hub;
  auto state = app.state().get<state::AppState>();
  if (!state) return hub;
  auto pool = state->pool();
  if (auto url = brisel_core::settings::kv::get_setting(*pool, kModelHubUrlSetting); url && !url->empty()) {
    if (!usable_url(*url)) return std::unexpected(std::string("The model hub address setting is not an http or https address"));
    hub.base_url = *url;
  }
  if (auto account = brisel_core::settings::kv::get_setting(*pool, kModelHubAccountSetting); account && !account->empty()) {
    if (!usable_account(*account)) return std::unexpected(std::string("The model hub account setting is not a plain name"));
    hub.account = *account;
  }
  return hub;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // Lets the batch path free the model through a plain callback; with no engine in the slot that
  // callback does nothing.
  audio::common::set_engine_unloader(audio::common::BatchEngine::Whisper, unload_after_batch);
  table.add(ipc::command("whisper_init", Mode::Async, Area::Transcription, whisper_init));
  table.add(ipc::command("whisper_get_available_models", Mode::Async, Area::Transcription, whisper_get_available_models));
  table.add(ipc::command("whisper_has_available_models", Mode::Async, Area::Transcription, whisper_has_available_models));
  // The trailing strings name the handler's parameters after `app`, in order, so a changed
  // signature needs the same change here.
  table.add(ipc::command("whisper_load_model", Mode::Async, Area::Transcription, whisper_load_model, "model_name"));
  table.add(ipc::command("whisper_is_model_loaded", Mode::Async, Area::Transcription, whisper_is_model_loaded));
  table.add(ipc::command("whisper_get_current_model", Mode::Async, Area::Transcription, whisper_get_current_model));
  table.add(ipc::command("whisper_validate_model_ready", Mode::Async, Area::Transcription, whisper_validate_model_ready));
  table.add(ipc::command("whisper_transcribe_audio", Mode::Async, Area::Transcription, whisper_transcribe_audio, "audio_data",
                         "initial_prompt"));
  table.add(ipc::command("open_models_folder", Mode::Async, Area::Transcription, open_models_folder));
  table.add(ipc::command("whisper_download_model", Mode::Async, Area::Transcription, whisper_download_model, "model_name"));
  table.add(ipc::command("whisper_cancel_download", Mode::Async, Area::Transcription, whisper_cancel_download, "model_name"));
  table.add(ipc::command("whisper_delete_corrupted_model", Mode::Async, Area::Transcription, whisper_delete_corrupted_model, "model_name"));
  table.add(ipc::command("whisper_get_models_directory", Mode::Async, Area::Transcription, whisper_get_models_directory));
}

}  // namespace app_lib::whisper_engine::commands
