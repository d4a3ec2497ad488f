/*
 * Chooses the speech engine for a recording from the saved provider and model, and makes sure a
 * model is loaded. Validation is meant to run first and loads the model; selection then reads the
 * settings again and returns a handle to the engine, which both reach through the application
 * handle. The order matters most for Parakeet, where selection loads nothing and fails if no model
 * is in memory. Whisper and tolmar can still load during selection. The last two functions are the
 * Whisper and Parakeet halves of validation, and they share the settings reader defined here.
 */
#include "audio/transcription/engine.h"

#include <future>

#include "api/transcript_config.h"
#include "log/log.h"
#include "parakeet_engine/commands.h"
#include "parakeet_engine/parakeet_engine.h"
#include "database/state.h"
#include "audio/transcription/tolmar_provider.h"
#include "tolmar_engine/engine.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"
#include "text/quoted.h"

namespace app_lib::audio::transcription::engine {

namespace {

constexpr auto kTarget = "app_lib::audio::transcription::engine";
// Provider and model that stand in when the settings cannot be read. Validation and selection take
// them from the same place, so both turn to the same engine.
constexpr auto kDefaultProvider = "parakeet";
constexpr auto kDefaultParakeetModel = "parakeet-tdt-0.6b-v3-int8";

namespace we = whisper_engine::whisper_engine;
namespace pe = parakeet_engine::parakeet_engine;
using api::api::TranscriptConfig;

std::expected<TranscriptConfig, std::string> read_transcript_config(shell::AppHandle& app) {
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::unexpected(std::string("Database not initialized"));
  // Provider and model only: the local engines need no key, and the secret store must not decide
  // which engine records.
  return api::api::transcript_choice(*state);
}

// Tells which entry point is asking. It changes the wording of log and trace lines and whether a
// tolmar failure is logged, not the outcome.
enum class Caller { Selection, Validation };

// The first step of both entry points: the settings row, or the default on any failure.
TranscriptConfig configuration(shell::AppHandle& app, Caller caller) {
  TranscriptConfig config;
  if (auto read = read_transcript_config(app); !read) {
    brisel_core::log::warn(kTarget, "⚠️ Failed to get transcript config: {}, defaulting to parakeet", read.error());
    config = TranscriptConfig{kDefaultProvider, kDefaultParakeetModel, std::nullopt};
  } else {
    config = std::move(*read);
    if (caller == Caller::Selection) {
      brisel_core::log::info(kTarget, "📝 Transcript config - provider: {}, model: {}", config.provider, config.model);
    } else {
      brisel_core::log::info(kTarget, "📝 Found transcript config - provider: {}, model: {}", config.provider, config.model);
    }
  }
  // Traced after the default has been filled in, so the line shows the provider and model really
  // used, not just what was stored.
  tolmar_engine::trace(app, (caller == Caller::Selection ? "init engine: provider=" : "validate: provider=") + config.provider + " model=" + config.model);
  return config;
}

std::string quoted_list(const std::vector<we::ModelInfo>& models) {
  std::vector<std::string> names;
  for (const auto& model : models) names.push_back(model.name);
  return brisel_core::text::debug_list(names);
}

// Takes the first match in scan order, with no ranking by size or quality. The pointer refers into
// `models`, so it is good only while that vector lives unchanged; null means that nothing can be
// loaded.
const we::ModelInfo* first_available(const std::vector<we::ModelInfo>& models) {
  for (const auto& m : models) {
    if (m.status.is(we::ModelStatus::Kind::Available)) return &m;
  }
  return nullptr;
}

// Turns the state of an unusable model into advice for the user, for example "(40%)" while a
// download stands at 40. An available model gives an empty string, so callers must ask only about
// models that are not available.
std::string status_failure(const we::ModelInfo& model) {
  using K = we::ModelStatus::Kind;
  switch (model.status.kind) {
    case K::Missing: return "Model '" + model.name + "' is not downloaded. Please download it first from the settings.";
    case K::Downloading:
      return "Model '" + model.name + "' is currently downloading (" + std::to_string(model.status.progress) + "%). Please wait for it to complete.";
    case K::Error: return "Model '" + model.name + "' has an error: " + model.status.message + ". Please check the model or try downloading it again.";
    case K::Corrupted: return "Model '" + model.name + "' is corrupted. Please delete it and download again from the settings.";
    case K::Available: break;
  }
  return {};
}

// Tolmar readiness, shared by selection and validation: the named model loaded on the blocking pool.
std::expected<void, std::string> tolmar_ready(shell::AppHandle& app, const std::string& configured_model, Caller caller) {
  auto paths = tolmar_paths(app, configured_model);
  if (!paths) return std::unexpected(paths.error());
  auto tolmar = tolmar_engine::engine_of(app);
  // A std::promise cannot be copied, so it is held by a shared_ptr, which lets the job be copied
  // and keeps the promise alive until the job has run.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  // Everything is captured by value, so the job does not depend on this stack frame.
  app.runtime().spawn_blocking([tolmar, paths = *paths, done] {
    try {
      auto loaded = tolmar->ensure_loaded(paths.first, paths.second);
      done->set_value(loaded ? std::expected<void, std::string>() : std::unexpected(loaded.error().message));
    } catch (const std::exception& e) {
      // Hands the exception to the waiting thread, where get() throws it again, rather than
      // letting it escape on a pool thread.
      done->set_exception(std::current_exception());
    }
  });
  std::expected<void, std::string> loaded;
  try {
    // Blocks the calling thread until the load has ended. Besides an exception from the load, this
    // catches the broken promise that arises if the job is dropped without running; both become
    // "task failed", apart from an ordinary load error below.
    loaded = result.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("tolmar load task failed: ") + e.what());
  }
  if (!loaded) {
    // Validation logs the cause here because its caller returns the result directly; selection
    // just passes the error up.
    if (caller == Caller::Validation) brisel_core::log::error(kTarget, "❌ tolmar model validation failed: {}", loaded.error());
    return std::unexpected("tolmar speech recognition is not ready: " + loaded.error());
  }
  return {};
}

// Loads `name`, or, when it is not available, the first available model of the scan: the same
// fall-back validation takes, so a start that validation found ready gets a model here too.
std::expected<TranscriptionEngine, std::string> load_chosen_or_fallback(const std::shared_ptr<we::WhisperEngine>& whisper, const std::string& name,
                                                                        const std::vector<we::ModelInfo>& models) {
  // Separates three cases: found and available, found but unusable, and, when still null, not in
  // the scan at all. The messages below depend on the difference.
  const we::ModelInfo* chosen = nullptr;
  for (const auto& m : models) {
    if (m.name == name) {
      chosen = &m;
      break;
    }
  }
  if (chosen && chosen->status.is(we::ModelStatus::Kind::Available)) {
    brisel_core::log::info(kTarget, "Loading model: {}", name);
    // A model that is available but fails to load ends in an error; the fall-back is for models
    // that are missing or not available.
    if (auto loaded = whisper->load_model(name); !loaded) return std::unexpected("Failed to load model '" + name + "': " + loaded.error());
    brisel_core::log::info(kTarget, "✅ Model '{}' loaded successfully", name);
    return TranscriptionEngine{whisper};
  }
  if (!chosen) brisel_core::log::info(kTarget, "Model '{}' not found in discovered models. Available models: {}", name, quoted_list(models));
  const we::ModelInfo* fallback = first_available(models);
  if (!fallback) {
    // With nothing to fall back on, a known model gets the message for its own state, such as
    // still downloading, which helps more than the general advice to download one.
    if (chosen) return std::unexpected(status_failure(*chosen));
    return std::unexpected("Model '" + name + "' is not supported and no other models are available. Please download a model from the settings.");
  }
  if (chosen) {
    brisel_core::log::warn(kTarget, "Model '{}' cannot be used ({}), falling back to available model: '{}'", name, chosen->status.debug(), fallback->name);
  } else {
    brisel_core::log::warn(kTarget, "Model '{}' not found, falling back to available model: '{}'", name, fallback->name);
  }
  // The saved choice is not rewritten here, so a later start tries the configured model again once
  // it is available.
  if (auto loaded = whisper->load_model(fallback->name); !loaded) {
    return std::unexpected("Failed to load fallback model '" + fallback->name + "': " + loaded.error());
  }
  brisel_core::log::info(kTarget, "✅ Fallback model '{}' loaded successfully", fallback->name);
  return TranscriptionEngine{whisper};
}

}  // namespace

// A null engine pointer counts as not loaded. The two methods below dereference the pointer
// without that test and need an engine to be held.
bool TranscriptionEngine::is_model_loaded() const {
  return std::visit([](const auto& e) { return e && e->is_model_loaded(); }, held);
}

std::optional<std::string> TranscriptionEngine::current_model() const {
  switch (kind()) {
    case Kind::Whisper: return std::get<0>(held)->get_current_model();
    case Kind::Parakeet: return std::get<1>(held)->get_current_model();
    case Kind::Provider: return std::get<2>(held)->get_current_model();
  }
  return std::nullopt;
}

std::string TranscriptionEngine::label() const {
  switch (kind()) {
    case Kind::Whisper: return "Whisper (direct)";
    case Kind::Parakeet: return "Parakeet (direct)";
    case Kind::Provider: return std::get<2>(held)->provider_name();
  }
  return {};
}

// Returns the models folder and the model name for the tolmar engine. An empty name, or the bare
// provider name "tolmar", becomes "tolmar-v5-tiny"; other names pass unchanged. The folder is
// neither created nor checked here.
std::expected<std::pair<std::filesystem::path, std::string>, std::string> tolmar_paths(shell::AppHandle& app, const std::string& model) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected("No app data directory: " + data.error());
  std::string name = (model.empty() || model == "tolmar") ? std::string("tolmar-v5-tiny") : model;
  return std::pair{*data / "models", std::move(name)};
}

// Dispatches on the exact provider name. Names other than "tolmar" and "parakeet" take the Whisper
// path, which keeps a model that is already loaded but refuses to load a new one unless the
// provider is "localWhisper".
std::expected<TranscriptionEngine, std::string> get_or_init_transcription_engine(shell::AppHandle& app) {
  const TranscriptConfig config = configuration(app, Caller::Selection);
  if (config.provider == "tolmar") {
    brisel_core::log::info(kTarget, "🇩🇰 Initializing tolmar transcription engine");
    if (auto ready = tolmar_ready(app, config.model, Caller::Selection); !ready) return std::unexpected(ready.error());
    // Converted to the base pointer first, because the engine handle stores a
    // TranscriptionProvider and not the concrete type.
    return TranscriptionEngine{std::shared_ptr<provider::TranscriptionProvider>(std::make_shared<tolmar_provider::TolmarProvider>(tolmar_engine::engine_of(app)))};
  }
  if (config.provider == "parakeet") {
    brisel_core::log::info(kTarget, "🦜 Initializing Parakeet transcription engine");
    auto parakeet = pe::engine_slot(app).get();
    // Both Parakeet checks fail rather than load: bringing the model into memory is the work of
    // parakeet_validate_model_ready_with_config, which has to run before this.
    if (!parakeet) return std::unexpected(std::string("Parakeet engine not initialized. This should not happen after validation."));
    if (!parakeet->is_model_loaded()) {
      return std::unexpected(std::string("Parakeet engine initialized but no model loaded. This should not happen after validation."));
    }
    brisel_core::log::info(kTarget, "✅ Parakeet model '{}' already loaded", parakeet->get_current_model().value_or("unknown"));
    return TranscriptionEngine{parakeet};
  }
  brisel_core::log::info(kTarget, "🎤 Initializing Whisper transcription engine");
  return get_or_init_whisper(app);
}

// Works in two stages. A loaded model is reused unless the settings name another one that is
// available; otherwise the engine is initialized, the settings are read again and a model is
// loaded from a fresh scan.
std::expected<TranscriptionEngine, std::string> get_or_init_whisper(shell::AppHandle& app) {
  if (auto whisper = whisper_engine::commands::engine_slot(app).get(); whisper && whisper->is_model_loaded()) {
    const std::string current = whisper->get_current_model().value_or("unknown");
    // Stays empty when the settings cannot be read, name another provider or have no model. In
    // those cases the loaded model is as good as any and is kept.
    std::optional<std::string> preference;
    if (auto config = read_transcript_config(app); !config) {
      brisel_core::log::warn(kTarget, "⚠️ Failed to get transcript config: {}", config.error());
    } else {
      brisel_core::log::info(kTarget, "📝 Saved transcript config - provider: {}, model: {}", config->provider, config->model);
      if (config->provider == "localWhisper" && !config->model.empty()) preference = config->model;
    }
    if (!preference) {
      brisel_core::log::info(kTarget, "✅ No specific model configured, using currently loaded model: '{}'", current);
      return TranscriptionEngine{whisper};
    }
    if (*preference == current) {
      brisel_core::log::info(kTarget, "✅ Loaded model '{}' matches saved config, reusing", current);
      return TranscriptionEngine{whisper};
    }
    // A ready model is only given up for one that can be loaded in its place: otherwise the
    // recording that validation let start would run without any transcript.
    const auto models = whisper->discover_models();
    const auto wanted = std::find_if(models.begin(), models.end(), [&](const we::ModelInfo& m) { return m.name == *preference; });
    // The end test must come first, since the status of a missing entry cannot be read. The log
    // argument below repeats the same test for that reason.
    if (wanted == models.end() || !wanted->status.is(we::ModelStatus::Kind::Available)) {
      brisel_core::log::warn(kTarget, "⚠️ Saved model '{}' is not available ({}), keeping loaded model '{}'", *preference,
                             wanted == models.end() ? std::string("not in the catalogue") : wanted->status.debug(), current);
      return TranscriptionEngine{whisper};
    }
    brisel_core::log::info(kTarget, "🔄 Loaded model '{}' doesn't match saved config '{}', reloading correct model...", current, *preference);
    // Control now leaves this block and goes through the normal loading below. From here until
    // that load succeeds no model is in memory, so a failure there returns an error and not the
    // old engine.
    whisper->unload_model();
    brisel_core::log::info(kTarget, "📉 Unloaded incorrect model '{}'", current);
  } else if (whisper) {
    brisel_core::log::info(kTarget, "🔄 Whisper engine exists but no model loaded, will load model from config");
  }

  brisel_core::log::info(kTarget, "Initializing Whisper engine");
  if (auto init = whisper_engine::commands::whisper_init(app); !init) return std::unexpected("Failed to initialize Whisper engine: " + init.error());
  // Read after whisper_init, as the slot may have been empty when this function began; the pointer
  // tested above is also out of scope by now.
  auto whisper = whisper_engine::commands::engine_slot(app).get();
  if (!whisper) return std::unexpected(std::string("Failed to get initialized engine"));

  std::string name;
  if (auto config = read_transcript_config(app); !config) {
    // Falls back to a Whisper model, unlike configuration(), whose default is a Parakeet one: this
    // function has to end with a Whisper engine.
    brisel_core::log::warn(kTarget, "Failed to get transcript config from API: {}, falling back to 'small'", config.error());
    name = "small";
  } else {
    brisel_core::log::info(kTarget, "Got transcript config from API - provider: {}, model: {}", config->provider, config->model);
    // Loading demands the exact name "localWhisper", because the model name of another provider
    // would mean nothing in the Whisper catalogue.
    if (config->provider != "localWhisper") {
      return std::unexpected("Cannot initialize Whisper engine: Config uses '" + config->provider +
                             "' provider. This is a bug in the transcription task initialization.");
    }
    brisel_core::log::info(kTarget, "Using model from API config: {}", config->model);
    // May be empty. An empty name matches no named model in the scan, so load_chosen_or_fallback
    // then takes the first available one.
    name = config->model;
  }
  brisel_core::log::info(kTarget, "Selected model to load: {}", name);

  const auto models = whisper->discover_models();
  brisel_core::log::info(kTarget, "Discovered {} models", models.size());
  for (const auto& m : models) brisel_core::log::info(kTarget, "Model: {} - Status: {} - Path: {}", m.name, m.status.debug(), m.path.string());
  return load_chosen_or_fallback(whisper, name, models);
}

// Checks the configured provider and loads a model where none is in memory yet, so that a
// recording does not start without an engine. Unlike selection, it refuses unknown provider names
// instead of sending them to Whisper.
std::expected<void, std::string> validate_transcription_model_ready(shell::AppHandle& app) {
  const TranscriptConfig config = configuration(app, Caller::Validation);
  if (config.provider == "tolmar") {
    brisel_core::log::info(kTarget, "🔍 Validating tolmar model...");
    return tolmar_ready(app, config.model, Caller::Validation);
  }
  if (config.provider == "parakeet") {
    brisel_core::log::info(kTarget, "🔍 Validating Parakeet model...");
    // The model in `config` is not passed on; the Parakeet validator reads the settings itself. If
    // that read fails as well, it picks a model without a preference, and the default model name
    // above plays no part.
    auto ready = parakeet_engine::commands::parakeet_validate_model_ready_with_config(app);
    if (!ready) {
      brisel_core::log::error(kTarget, "❌ Parakeet model validation failed: {}", ready.error());
      return std::unexpected(ready.error());
    }
    brisel_core::log::info(kTarget, "✅ Parakeet model validation successful: {} is ready", *ready);
    return {};
  }
  if (config.provider == "localWhisper") {
    brisel_core::log::info(kTarget, "🔍 Validating Whisper model...");
    auto ready = whisper_engine::commands::whisper_validate_model_ready_with_config(app);
    if (!ready) {
      brisel_core::log::error(kTarget, "❌ Whisper model validation failed: {}", ready.error());
      return std::unexpected(ready.error());
    }
    brisel_core::log::info(kTarget, "✅ Whisper model validation successful: {} is ready", *ready);
    return {};
  }
  brisel_core::log::error(kTarget, "❌ Unsupported transcription provider for local recording: {}", config.provider);
  return std::unexpected("Provider '" + config.provider + "' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'.");
}

}  // namespace app_lib::audio::transcription::engine

namespace app_lib::whisper_engine::commands {

namespace {
constexpr auto kWhisperTarget = "app_lib::whisper_engine::commands";
}

// Ends with some Whisper model loaded and returns its name. A model already in memory wins even if
// the settings name another: with "small" loaded and "medium" saved it returns "small", and
// get_or_init_whisper makes the switch later if "medium" is available.
std::expected<std::string, std::string> whisper_validate_model_ready_with_config(shell::AppHandle& app) {
  if (auto init = whisper_init(app); !init) {
    brisel_core::log::error(kWhisperTarget, "❌ Failed to initialize Whisper engine: {}", init.error());
    return std::unexpected("Failed to initialize speech recognition: " + init.error());
  }
  auto whisper = engine_slot(app).get();
  if (!whisper) return std::unexpected(std::string("Whisper engine not initialized"));
  if (whisper->is_model_loaded()) {
    // A loaded model that reports no name is not accepted; the code goes on to choose and load
    // one, so that a name can be returned.
    if (auto name = whisper->get_current_model()) {
      brisel_core::log::info(kWhisperTarget, "Model already loaded: {}", *name);
      return *name;
    }
  }
  std::optional<std::string> preference;
  auto config = audio::transcription::engine::read_transcript_config(app);
  if (!config) {
    brisel_core::log::warn(kWhisperTarget, "Failed to get transcript config from API: {}, will auto-select model", config.error());
  } else {
    brisel_core::log::info(kWhisperTarget, "Got transcript config from API - provider: {}, model: {}", config->provider, config->model);
    if (config->provider == "localWhisper" && !config->model.empty()) {
      preference = config->model;
      brisel_core::log::info(kWhisperTarget, "Using user's configured model: {}", *preference);
    } else {
      brisel_core::log::info(kWhisperTarget, "API config uses non-local provider ({}) or empty model, will auto-select", config->provider);
    }
  }
  const auto models = whisper->discover_models();
  // The pointers refer into `models`, which must stay unchanged until the choice has been made.
  std::vector<const whisper_engine::ModelInfo*> candidates;
  for (const auto& m : models) {
    if (m.status.is(whisper_engine::ModelStatus::Kind::Available)) candidates.push_back(&m);
  }
  if (candidates.empty()) return std::unexpected(std::string("No Whisper models are available. Please download a model to enable transcription."));
  // The first candidate is the starting choice and is replaced only when the preferred model is
  // also a candidate. front() relies on the empty check just before.
  std::string chosen = candidates.front()->name;
  if (!preference) {
    brisel_core::log::info(kWhisperTarget, "No configured model, loading first available: {}", chosen);
  } else if (std::any_of(candidates.begin(), candidates.end(), [&](const auto* m) { return m->name == *preference; })) {
    chosen = *preference;
    brisel_core::log::info(kWhisperTarget, "Loading user's configured model: {}", chosen);
  } else {
    // Reached also for a model that is in the catalogue but not available, for example one still
    // downloading, since the candidates were filtered by status.
    brisel_core::log::warn(kWhisperTarget, "Configured model '{}' not found, falling back to first available: {}", *preference, chosen);
  }
  // A failed load is returned at once, without trying the next candidate.
  if (auto loaded = whisper->load_model(chosen); !loaded) return std::unexpected("Failed to load model " + chosen + ": " + loaded.error());
  return chosen;
}

}  // namespace app_lib::whisper_engine::commands

namespace app_lib::parakeet_engine::commands {

namespace {
constexpr auto kParakeetTarget = "app_lib::parakeet_engine::commands";
namespace pe = parakeet_engine;
}  // namespace

// Follows the same order as the Whisper validator: initialize, accept a model already loaded, then
// read the preference. The choice and the load are left to load_ready_model.
std::expected<std::string, std::string> parakeet_validate_model_ready_with_config(shell::AppHandle& app) {
  if (auto init = parakeet_init(app); !init) {
    brisel_core::log::error(kParakeetTarget, "❌ Failed to initialize Parakeet engine: {}", init.error());
    return std::unexpected("Failed to initialize Parakeet speech recognition: " + init.error());
  }
  auto parakeet = pe::engine_slot(app).get();
  if (!parakeet) return std::unexpected(std::string("Parakeet engine not initialized"));
  if (auto name = loaded_model_name(*parakeet)) {
    brisel_core::log::info(kParakeetTarget, "Parakeet model already loaded: {}", *name);
    return *name;
  }
  std::optional<std::string> preference;
  auto config = audio::transcription::engine::read_transcript_config(app);
  if (!config) {
    brisel_core::log::warn(kParakeetTarget, "Failed to get transcript config from API: {}, will auto-select Parakeet model", config.error());
  } else {
    brisel_core::log::info(kParakeetTarget, "Got transcript config from API - provider: {}, model: {}", config->provider, config->model);
    // A model name counts only when it was saved for Parakeet; one saved for another provider
    // leaves the preference empty.
    if (config->provider == "parakeet" && !config->model.empty()) {
      preference = config->model;
      brisel_core::log::info(kParakeetTarget, "Using user's configured Parakeet model: {}", *preference);
    } else {
      brisel_core::log::info(kParakeetTarget, "API config uses non-Parakeet provider ({}) or empty model, will auto-select", config->provider);
    }
  }
  // An empty preference is passed on as it is, which leaves the model to load_ready_model; its
  // name or error becomes the result of validation.
  return load_ready_model(*parakeet, preference);
}

}  // namespace app_lib::parakeet_engine::commands
