/*
 * Turns a choice of engine and an optional model name into a callable that transcribes one block
 * of samples. For Whisper and Parakeet the engine comes from its slot, the model name from the
 * caller or the stored settings, and the model is loaded before the callable is built; the third
 * engine has its own lookup. Each callable shares ownership of its engine and maps the engine's
 * result to the text and confidence the segment loop expects. Failures travel back as text at
 * every step.
 */
#include "audio/import/import_engine.h"

#include "audio/import/import.h"
#include "database/repositories/setting.h"
#include "log/log.h"
#include "parakeet_engine/parakeet_engine.h"
#include "database/state.h"
#include "tolmar_engine/engine.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::audio::import {
namespace {

using brisel_core::database::repositories::setting::SettingsRepository;

// The wanted model: the caller's, else the configured one for `engine`.
std::expected<std::string, std::string> wanted_model(shell::AppHandle& app, const std::optional<std::string>& model, std::string_view engine) {
  // A given name skips the settings, so it works even when the database is not available. An empty
  // string counts as given; only an absent value leads to the lookup.
  if (model) return *model;
  return get_configured_model(app, engine);
}

// The preparation both slot engines share: keep an exactly matching model, else rescan and load.
template <typename Engine, typename Rescan>
std::expected<void, std::string> ensure_model(Engine& engine, const std::string& wanted, std::string_view engine_name, Rescan rescan) {
  const std::optional<std::string> current = engine.get_current_model();
  // With no model loaded `current` is empty and the load goes ahead. The match returns before the
  // rescan, so repeated imports with one model cost neither a scan nor a load.
  if (current && *current == wanted) return {};
  brisel_core::log::info(kTarget, "Loading {} model '{}' (current: {})", engine_name, wanted,
                         current ? "Some(\"" + *current + "\")" : std::string("None"));
  // The scan has to come before the load, so that the load works from a fresh catalogue. Its
  // outcome is not seen here: each caller's function deals with its own failures.
  rescan();
  if (auto loaded = engine.load_model(wanted); !loaded) {
    return std::unexpected("Failed to load model '" + wanted + "': " + loaded.error());
  }
  return {};
}

}  // namespace

std::string configured_model_for(std::string_view wanted, const std::optional<std::pair<std::string, std::string>>& row) {
  // A row for the other engine is ignored, not carried over: with the row ("localWhisper",
  // "small"), "whisper" gives "small" but "parakeet" gives kDefaultParakeetModel.
  if (wanted == "parakeet") {
    if (row && row->first == "parakeet") return row->second;
    return std::string(kDefaultParakeetModel);
  }
  if (wanted == "whisper" && row && (row->first == "whisper" || row->first == "localWhisper")) return row->second;
  return std::string(kDefaultWhisperModel);
}

std::expected<std::string, std::string> get_configured_model(shell::AppHandle& app, std::string_view wanted) {
  auto state = app.state().get<state::AppState>();
  // Both checks are needed before pool() is called: the state may be absent, or present without a
  // database manager.
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  auto pool = state->pool();
  auto row = SettingsRepository::get_transcript_choice(*pool);
  // Two levels are told apart: a failed query is an error, while a query that finds no row leaves
  // `choice` empty and so leads to the engine's default.
  if (!row) return std::unexpected("Failed to query config: " + row.error().display());
  std::optional<std::pair<std::string, std::string>> choice;
  if (*row) choice.emplace((*row)->provider, (*row)->model);
  return configured_model_for(wanted, choice);
}

// Despite the name, no engine is created here: an empty slot is an error, and only the model is
// loaded on demand. The slot is checked first, so a missing engine is reported before any settings
// error.
std::expected<std::shared_ptr<whisper_engine::whisper_engine::WhisperEngine>, std::string> get_or_init_whisper(
    shell::AppHandle& app, const std::optional<std::string>& model) {
  auto engine = whisper_engine::commands::engine_slot(app).get();
  if (!engine) return std::unexpected(std::string("Whisper engine not initialized"));
  auto wanted = wanted_model(app, model, "whisper");
  if (!wanted) return std::unexpected(wanted.error());
  // The Whisper scan never fails; it only refreshes the catalogue.
  auto ready = ensure_model(*engine, *wanted, "Whisper", [&] { engine->discover_models(); });
  if (!ready) return std::unexpected(ready.error());
  return engine;
}

std::expected<std::shared_ptr<parakeet_engine::parakeet_engine::ParakeetEngine>, std::string> get_or_init_parakeet(
    shell::AppHandle& app, const std::optional<std::string>& model) {
  auto engine = parakeet_engine::parakeet_engine::engine_slot(app).get();
  if (!engine) return std::unexpected(std::string("Parakeet engine not initialized"));
  auto wanted = wanted_model(app, model, "parakeet");
  if (!wanted) return std::unexpected(wanted.error());
  auto ready = ensure_model(*engine, *wanted, "Parakeet", [&] {
    // A failed scan is only logged, because the load that follows decides: if the model can still
    // be loaded the import goes on, else the load's error is returned.
    if (auto scanned = engine->discover_models(); !scanned) {
      brisel_core::log::warn(kTarget, "Model discovery error (continuing): {}", scanned.error());
    }
  });
  if (!ready) return std::unexpected(ready.error());
  return engine;
}

std::expected<PreparedEngine, std::string> prepare_engine(shell::AppHandle& app, common::BatchEngine kind,
                                                          const std::optional<std::string>& model,
                                                          const std::optional<std::string>& language) {
  switch (kind) {
    case common::BatchEngine::Whisper: {
      auto engine = get_or_init_whisper(app, model);
      if (!engine) return std::unexpected(engine.error());
      // The closure holds its own shared pointer and a copy of the language, since it is called
      // after this function has returned and its reference parameters may be gone. The model is
      // already loaded by now, so load errors surface here and not at the first segment.
      return PreparedEngine{[engine = *engine, language](std::vector<float> samples) -> std::expected<segment_loop::EngineText, std::string> {
                              auto scored = engine->transcribe_audio_scored_abortable(std::move(samples), language, std::nullopt, nullptr);
                              if (!scored) return std::unexpected(scored.error());
                              return segment_loop::EngineText{std::move(scored->text), scored->confidence};
                            },
                            "Whisper"};
    }
    case common::BatchEngine::Parakeet: {
      auto engine = get_or_init_parakeet(app, model);
      if (!engine) return std::unexpected(engine.error());
      // The language is not captured: this engine's call takes samples only, so a language chosen
      // for the import has no effect with it.
      return PreparedEngine{[engine = *engine](std::vector<float> samples) -> std::expected<segment_loop::EngineText, std::string> {
                              auto scored = engine->transcribe_audio_scored(std::move(samples));
                              if (!scored) return std::unexpected(scored.error());
                              return segment_loop::EngineText{std::move(scored->text), scored->confidence};
                            },
                            "Parakeet"};
    }
    case common::BatchEngine::Tolmar: {
      // This engine does not go through ensure_model; `model` is passed on as given, and an absent
      // one is not looked up by get_configured_model.
      auto engine = tolmar_engine::engine_for_batch(app, model);
      if (!engine) return std::unexpected(engine.error());
      // The Danish engine scores no lines.
      return PreparedEngine{[engine = *engine](std::vector<float> samples) -> std::expected<segment_loop::EngineText, std::string> {
                              // The language is fixed, so the caller's `language` is ignored for
                              // this engine.
                              auto text = engine->transcribe(std::move(samples), "da");
                              if (!text) return std::unexpected(text.error().chain());
                              return segment_loop::EngineText{std::move(*text), std::nullopt};
                            },
                            "tolmar"};
    }
  }
  // Reached only by a value outside the cases above, since each of them returns. With no default
  // label, compilers that check switches over enums can warn when a new engine kind is not
  // handled.
  return std::unexpected(std::string("Unknown engine"));
}

}  // namespace app_lib::audio::import
