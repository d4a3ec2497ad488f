/*
 * Serves the pages' Parakeet commands: preparing the engine, listing, downloading, loading and
 * deleting models, and transcribing audio. parakeet_init puts the one engine into the app's slot;
 * the other commands that need an engine take it from there and, in most cases, fail while the
 * slot is empty. Engine errors come back as text with a prefix naming the step that failed, while
 * loads and downloads asked for by the pages also report their course through events. The
 * functions outside the unnamed namespace give other code the same engine and model choice without
 * those events.
 */
#include "parakeet_engine/commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "audio/common.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "platform/open_path.h"
#include "settings/kv.h"
#include "database/state.h"
#include "tray/desktop.h"
#include "text/unicode.h"

namespace app_lib::parakeet_engine::commands {
namespace fs = std::filesystem;
using parakeet_engine::ModelInfo;
using parakeet_engine::ModelStatus;
using parakeet_engine::engine_slot;
using parakeet_engine::ParakeetEngine;

// The slot is made on first use and then shared through the app's state, so a folder set through
// this reference is the one get_models_directory returns.
shell::FolderSlot& models_dir(shell::AppHandle& app) { return *app.state().get_or_make<ModelsFolder>(); }

namespace {

constexpr auto kTarget = "app_lib::parakeet_engine::commands";
// The answer while the engine slot is empty, that is, until a parakeet_init has succeeded.
// Failures of the engine itself carry other texts.
constexpr auto kNotInitialized = "Parakeet engine not initialized";

// An event that cannot be sent is logged and otherwise ignored, so a load or download keeps its
// own result. `failure` is a format string known only at run time, hence fmt::runtime; it needs
// exactly one {} for the exception's text.
void emit_logged(shell::AppHandle& app, const char* event, const nlohmann::json& payload, const char* failure) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    brisel_core::log::error(kTarget, fmt::runtime(failure), e.what());
  }
}

// Gives every listing the same error prefix. Each call asks the engine to discover again, so the
// statuses are those of this call and not of an earlier one.
std::expected<std::vector<ModelInfo>, std::string> discover(ParakeetEngine& engine) {
  auto models = engine.discover_models();
  if (!models) return std::unexpected("Failed to discover Parakeet models: " + models.error());
  return models;
}

// With an engine present, "started" is sent first and then either "failed" or "completed", so a
// page that shows a load in progress gets its end. Without an engine no event is sent, only the
// error returned. The "failed" event and the returned error carry the same text.
std::expected<void, std::string> parakeet_load_model(shell::AppHandle& app, std::string model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  emit_logged(app, "parakeet-model-loading-started", {{"modelName", model_name}}, "Failed to emit parakeet-model-loading-started event: {}");
  if (auto loaded = engine->load_model(model_name); !loaded) {
    const std::string message = "Failed to load Parakeet model: " + loaded.error();
    emit_logged(app, "parakeet-model-loading-failed", {{"modelName", model_name}, {"error", message}},
                "Failed to emit parakeet-model-loading-failed event: {}");
    return std::unexpected(message);
  }
  emit_logged(app, "parakeet-model-loading-completed", {{"modelName", model_name}},
              "Failed to emit parakeet-model-loading-completed event: {}");
  return {};
}

std::expected<bool, std::string> parakeet_is_model_loaded(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  return engine->is_model_loaded();
}

// The loaded model's name, or null.
std::expected<nlohmann::json, std::string> parakeet_get_current_model(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  auto current = engine->get_current_model();
  return current ? nlohmann::json(*current) : nlohmann::json(nullptr);
}

std::expected<std::vector<ModelInfo>, std::string> parakeet_get_available_models(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  return discover(*engine);
}

std::expected<std::string, std::string> parakeet_get_models_directory(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // A folder name on Linux may hold bytes that are not UTF-8, and nlohmann's dump throws on those
  // by default. The text is therefore for display: after a replacement it may no longer name the
  // folder.
  return brisel_core::text::replace_invalid_utf8(engine->models_dir().string());
}

// Needs the models folder to be set but no engine, so it works before parakeet_init.
std::expected<void, std::string> open_parakeet_models_folder(shell::AppHandle& app) {
  auto base = get_models_directory(app);
  if (!base) return std::unexpected("Parakeet models directory not initialized");
  const fs::path folder = *base / "parakeet";
  std::error_code ec;
  // With the error_code overload a failed check does not throw but answers false, so creation is
  // tried and its error is the one reported.
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("Failed to create directory: " + ec.message());
  }
  if (auto opened = platform::open_path::open_path(folder); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  brisel_core::log::info(kTarget, "Opened Parakeet models folder: {}", folder.string());
  return {};
}

std::expected<std::string, std::string> parakeet_transcribe_audio(shell::AppHandle& app, std::vector<float> audio_data) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // The samples are moved into the engine, which spares a copy of a long recording; audio_data
  // must not be used after this line.
  auto text = engine->transcribe_audio(std::move(audio_data));
  if (!text) return std::unexpected("Parakeet transcription failed: " + text.error());
  return *text;
}

// Some model loaded and named, without events: the loaded one, or the first Available Int8 one
// (else the first Available one), loaded now.
std::expected<std::string, std::string> parakeet_validate_model_ready(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  if (auto loaded = loaded_model_name(*engine)) return *loaded;
  return load_ready_model(*engine, std::nullopt);
}

// The source of `model_name`'s files when its setting names one; else the catalogue's.
std::optional<std::string> base_url_setting(shell::AppHandle& app, const std::string& model_name) {
  // Only the two catalogue names have a setting; for any other name the answer is nullopt before
  // the database is touched.
  const char* key = model_name == kV3Model ? kV3BaseUrlSetting : model_name == kV2Model ? kV2BaseUrlSetting : nullptr;
  if (!key) return std::nullopt;
  auto state = app.state().get<state::AppState>();
  if (!state) return std::nullopt;
  auto pool = state->pool();
  if (!pool) return std::nullopt;
  auto url = brisel_core::settings::kv::get_setting(*pool, key);
  // An empty value counts as no setting, just like one that could not be read, so clearing the
  // setting brings back the catalogue's source.
  if (!url || url->empty()) return std::nullopt;
  return *url;
}

// The status follows from the percentage alone: 99 gives "downloading", 100 gives "completed".
// That last progress event is separate from "parakeet-model-download-complete", which run_download
// sends only once the engine has returned success.
nlohmann::json progress_payload(const std::string& model_name, const parakeet_engine::DownloadProgress& p) {
  return {{"modelName", model_name},
          {"progress", p.progress},
          {"downloaded_bytes", p.downloaded_bytes},
          {"total_bytes", p.total_bytes},
          {"downloaded_mb", p.downloaded_mb},
          {"total_mb", p.total_mb},
          {"speed_mbps", p.speed_mbps},
          {"status", p.progress == 100 ? "completed" : "downloading"}};
}

// The download and retry commands' common steps, from taking the engine to the final event.
std::expected<void, std::string> run_download(shell::AppHandle& app, const std::string& model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // The callback is handed over to the engine, so it holds its own copy of the name; the app is
  // held by reference and must outlive the download.
  parakeet_engine::ProgressCallback progress = [&app, model_name](const parakeet_engine::DownloadProgress& p) {
    brisel_core::log::info(kTarget, "Parakeet download progress for {}: {:.1f} MB / {:.1f} MB ({:.1f} MB/s) - {}%", model_name,
                           p.downloaded_mb, p.total_mb, p.speed_mbps, p.progress);
    emit_logged(app, "parakeet-model-download-progress", progress_payload(model_name, p),
                "Failed to emit parakeet download progress event: {}");
  };
  // A failed discovery is only a warning: the download is tried all the same, and its own result
  // decides the outcome.
  if (auto found = engine->discover_models(); !found) {
    brisel_core::log::warn(kTarget, "Failed to discover models before download: {}", found.error());
  }
  auto downloaded = engine->download_model_detailed(model_name, std::move(progress), base_url_setting(app, model_name));
  if (downloaded) {
    emit_logged(app, "parakeet-model-download-complete", {{"modelName", model_name}}, "Failed to emit parakeet download complete event: {}");
    brisel_core::log::info(kTarget, "Parakeet model download complete - updating tray menu");
    tray::desktop::update_tray_menu(app);
    return {};
  }
  // A cancelled download counts as success for the caller. The pages learn of it from a progress
  // event with progress 0 and status "cancelled"; no error event is sent and the tray menu is left
  // alone.
  if (downloaded.error().cancelled) {
    emit_logged(app, "parakeet-model-download-progress", {{"modelName", model_name}, {"progress", 0}, {"status", "cancelled"}},
                "Failed to emit Parakeet cancellation event: {}");
    brisel_core::log::info(kTarget, "Parakeet download cancelled: {}", model_name);
    return {};
  }
  // Refers into `downloaded`, which lives to the end of the function, so the text stays valid for
  // both uses.
  const std::string& message = downloaded.error().message;
  emit_logged(app, "parakeet-model-download-error", {{"modelName", model_name}, {"error", message}},
              "Failed to emit parakeet download error event: {}");
  return std::unexpected("Failed to download Parakeet model: " + message);
}

std::expected<void, std::string> parakeet_download_model(shell::AppHandle& app, std::string model_name) {
  return run_download(app, model_name);
}

std::expected<void, std::string> parakeet_retry_download(shell::AppHandle& app, std::string model_name) {
  brisel_core::log::info(kTarget, "Retrying download for: {}", model_name);
  if (!engine_slot(app).get()) return std::unexpected(kNotInitialized);
  return run_download(app, model_name);
}

// "cancelled" or "pending".
std::expected<std::string, std::string> parakeet_cancel_download(shell::AppHandle& app, std::string model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  // Gives the engine five seconds as the limit for the cancellation. An outcome within the
  // `expected` is returned as text, and only an engine error becomes a failure.
  auto outcome = engine->cancel_download_with_timeout(model_name, std::chrono::seconds(5));
  if (!outcome) return std::unexpected("Failed to cancel Parakeet download: " + outcome.error());
  return whisper_engine::whisper_engine::outcome_text(*outcome);
}

std::expected<std::string, std::string> parakeet_delete_corrupted_model(shell::AppHandle& app, std::string model_name) {
  auto engine = engine_slot(app).get();
  if (!engine) return std::unexpected(kNotInitialized);
  auto deleted = engine->delete_model(model_name);
  if (!deleted) return std::unexpected("Failed to delete Parakeet model: " + deleted.error());
  return *deleted;
}

// The batch path's unload: whatever the slot's engine holds, when there is an engine.
void unload_after_batch(shell::AppHandle& app) {
  if (auto engine = engine_slot(app).get()) engine->unload_model();
}

}  // namespace

// Empty while no folder has been set; the callers decide what that means. parakeet_init passes the
// empty value on to the engine, open_parakeet_models_folder refuses.
std::optional<fs::path> get_models_directory(shell::AppHandle& app) { return models_dir(app).get(); }

// Safe to repeat: once an engine is there, later calls succeed without touching it. The models
// folder is read only when the engine is made, so a folder set afterwards does not reach it
// through another call. A failure leaves the slot empty, and the next call tries again.
std::expected<void, std::string> parakeet_init(shell::AppHandle& app) {
  auto& slot = engine_slot(app);
  // Held to the end, so that concurrent calls make one engine.
  std::lock_guard lock(slot.mutex);
  if (slot.engine) return {};
  auto engine = ParakeetEngine::new_with_models_dir(get_models_directory(app));
  if (!engine) return std::unexpected("Failed to initialize Parakeet engine: " + engine.error());
  slot.engine = std::move(*engine);
  return {};
}

// Without an engine the answer is a plain false, not the error the other commands give. A failed
// discovery is still an error, so false never stands for a listing that went wrong.
std::expected<bool, std::string> parakeet_has_available_models(shell::AppHandle& app) {
  auto engine = engine_slot(app).get();
  if (!engine) return false;
  auto models = discover(*engine);
  if (!models) return std::unexpected(models.error());
  return std::any_of(models->begin(), models->end(), [](const ModelInfo& m) { return m.status.is(ModelStatus::Kind::Available); });
}

// Empty also when the engine reports a loaded model but gives no name;
// parakeet_validate_model_ready then goes on to load one.
std::optional<std::string> loaded_model_name(ParakeetEngine& engine) {
  if (!engine.is_model_loaded()) return std::nullopt;
  return engine.get_current_model();
}

// Only Available models are considered, and the preference wins if it is among them. Example: the
// preference is the v3 model, but only v2 is Available; a warning is logged, v2 is loaded and its
// name returned. Callers must therefore use the returned name, not the one they asked for.
std::expected<std::string, std::string> load_ready_model(ParakeetEngine& engine, const std::optional<std::string>& preference) {
  auto models = discover(engine);
  if (!models) return std::unexpected(models.error());
  // The pointers refer to elements of `models`, which must stay unchanged while they are in use.
  std::vector<const ModelInfo*> candidates;
  for (const auto& m : *models) {
    if (m.status.is(ModelStatus::Kind::Available)) candidates.push_back(&m);
  }
  if (candidates.empty()) return std::unexpected(std::string("No Parakeet models are available. Please download a model to enable fast transcription."));
  // Relies on `candidates` not being empty, which the check above ensures, since front() of an
  // empty vector is undefined. Discovery order decides between several Int8 models.
  auto int8_pick = [&] {
    for (const auto* m : candidates) {
      if (m->quantization == parakeet_engine::QuantizationType::Int8) return m->name;
    }
    return candidates.front()->name;
  };
  std::string chosen;
  if (!preference) {
    brisel_core::log::info(kTarget, "No configured model, loading first available int8 Parakeet model");
    chosen = int8_pick();
  } else if (std::any_of(candidates.begin(), candidates.end(), [&](const auto* m) { return m->name == *preference; })) {
    chosen = *preference;
    brisel_core::log::info(kTarget, "Loading user's configured Parakeet model: {}", chosen);
  } else {
    brisel_core::log::warn(kTarget, "Configured Parakeet model '{}' not found, falling back to first available int8 model", *preference);
    chosen = int8_pick();
  }
  // One attempt only: if the chosen model fails to load, the other candidates are not tried.
  if (auto loaded = engine.load_model(chosen); !loaded) return std::unexpected("Failed to load Parakeet model " + chosen + ": " + loaded.error());
  return chosen;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // Lets the audio code's batch path release the Parakeet engine's model through a registered
  // function, as unload_after_batch itself is visible only in this source file.
  audio::common::set_engine_unloader(audio::common::BatchEngine::Parakeet, unload_after_batch);
  // The first text is the name a command is called by, so renaming one breaks its callers. A
  // handler that takes a value besides the app has that argument's name as the last entry.
  table.add(ipc::command("parakeet_init", Mode::Async, Area::Engines, parakeet_init));
  table.add(ipc::command("parakeet_load_model", Mode::Async, Area::Engines, parakeet_load_model, "model_name"));
  table.add(ipc::command("parakeet_is_model_loaded", Mode::Async, Area::Engines, parakeet_is_model_loaded));
  table.add(ipc::command("parakeet_get_current_model", Mode::Async, Area::Engines, parakeet_get_current_model));
  table.add(ipc::command("parakeet_get_available_models", Mode::Async, Area::Engines, parakeet_get_available_models));
  table.add(ipc::command("parakeet_has_available_models", Mode::Async, Area::Engines, parakeet_has_available_models));
  table.add(ipc::command("parakeet_get_models_directory", Mode::Async, Area::Engines, parakeet_get_models_directory));
  table.add(ipc::command("open_parakeet_models_folder", Mode::Async, Area::Engines, open_parakeet_models_folder));
  table.add(ipc::command("parakeet_transcribe_audio", Mode::Async, Area::Engines, parakeet_transcribe_audio, "audio_data"));
  table.add(ipc::command("parakeet_validate_model_ready", Mode::Async, Area::Engines, parakeet_validate_model_ready));
  table.add(ipc::command("parakeet_download_model", Mode::Async, Area::Engines, parakeet_download_model, "model_name"));
  table.add(ipc::command("parakeet_retry_download", Mode::Async, Area::Engines, parakeet_retry_download, "model_name"));
  table.add(ipc::command("parakeet_cancel_download", Mode::Async, Area::Engines, parakeet_cancel_download, "model_name"));
  table.add(ipc::command("parakeet_delete_corrupted_model", Mode::Async, Area::Engines, parakeet_delete_corrupted_model, "model_name"));
}

}  // namespace app_lib::parakeet_engine::commands
