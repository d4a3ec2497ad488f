/*
 * Chooses recognition settings from the hardware, keeps one speech model loaded and turns audio
 * samples into cleaned text, with a confidence on the scored path. A scan fills the catalogue map,
 * loading looks its model up there and stores the context and its name, and a recognition reads
 * that context. Every recognition holds the context lock for reading until it has its result, so
 * several run side by side while loading and unloading wait for them. The usual order of calls is
 * therefore scan, load, recognise; without a loaded model a recognition returns an error. Both
 * transcription paths replace non-finite samples first and derive their settings from the same
 * profile.
 */
#include "whisper_engine/whisper_engine.h"

#include <cmath>

#include <algorithm>
#include <cstdlib>

#include "log/log.h"
#include "platform/user_folders.h"
#include "text/unicode.h"
#include "whisper/text.h"

namespace app_lib::whisper_engine::whisper_engine {
namespace fs = std::filesystem;
namespace {

// Samples per second, kept as a double so that dividing a sample count by it keeps the fraction:
// 24000 samples give 1.5 s.
constexpr double kSampleRate = 16000.0;

using audio::hardware_detector::GpuType;
using audio::hardware_detector::tier_for;
using brisel_core::whisper::confidence::ScoredToken;

// A higher tier gets a wider beam, which costs more work per recognition.
int beam_size_for(PerformanceTier tier) {
  switch (tier) {
    case PerformanceTier::Low: return 1;
    case PerformanceTier::Medium: return 2;
    case PerformanceTier::High: return 3;
    case PerformanceTier::Ultra: return 5;
  }
  // Reached only by a value outside the four enumerators; it gets the narrowest beam.
  return 1;
}

// Falls as the tier rises, opposite to the beam size. It is used only when the caller gives no
// temperature, as the scored recognitions do; the fallback after the switch equals the Medium
// value.
float temperature_for(PerformanceTier tier) {
  switch (tier) {
    case PerformanceTier::Low: return 0.4f;
    case PerformanceTier::Medium: return 0.3f;
    case PerformanceTier::High: return 0.2f;
    case PerformanceTier::Ultra: return 0.1f;
  }
  return 0.3f;
}

// Each segment's text, trimmed, joined by single spaces; unreadable segments are skipped.
std::string assemble_text(const RawRecognition& raw) {
  std::string out;
  for (const auto& segment : raw.segments) {
    if (!segment.text) continue;
    const std::string_view trimmed = brisel_core::text::trim_unicode_space(*segment.text);
    if (trimmed.empty()) continue;
    // The space is added only before a piece that follows another, so skipped segments leave no
    // double spaces: " Hello", an unreadable one, "  " and " world" give "Hello world".
    if (!out.empty()) out.push_back(' ');
    out.append(trimmed);
  }
  return std::string(brisel_core::text::trim_unicode_space(out));
}

// The text tokens of every segment in order; every segment starts a new word.
std::vector<ScoredToken> collect_tokens(const RawRecognition& raw) {
  std::vector<ScoredToken> tokens;
  for (const auto& segment : raw.segments) {
    // Reset for each segment, because a segment's first kept token must open a new word even when
    // its text has no leading space.
    bool first_kept = true;
    for (const auto& token : segment.tokens) {
      // Skipped tokens leave first_kept set, so the word start passes to the next readable text
      // token. With an eot of 100, the ids 100, 7 ("Hi") and 8 ("gh") yield " Hi" and "gh".
      if (token.id >= raw.eot || !token.text) continue;
      std::string text = *token.text;
      std::size_t len = 0;
      // The empty check comes first so that decode_at is not asked for a character of an empty
      // string. A first token that already begins with any Unicode space is left as it is.
      if (first_kept && (text.empty() || !brisel_core::text::is_unicode_space(brisel_core::text::decode_at(text, 0, &len)))) {
        text.insert(text.begin(), ' ');
      }
      first_kept = false;
      tokens.push_back(ScoredToken{std::move(text), token.probability});
    }
  }
  return tokens;
}

// For log text only; every decision compares the unrounded duration.
std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

}  // namespace

// The tier is settled before flash attention and beam size, because both are derived from it.
WhisperPerformance whisper_performance(const HardwareProfile& profile) {
  WhisperPerformance perf;
  perf.use_gpu = profile.gpu_type == GpuType::Metal;
  // A CUDA or Vulkan stack does not run whisper.cpp on this build: on the processor the tier is
  // the processor's, not the GPU-raised one.
  perf.tier = perf.use_gpu ? profile.performance_tier : tier_for(GpuType::None, profile.cpu_cores, profile.memory_gb);
  // Relies on the enumerators of PerformanceTier being declared in rising order, so that High and
  // Ultra pass.
  perf.flash_attn = perf.use_gpu && perf.tier >= PerformanceTier::High;
  perf.beam_size = beam_size_for(perf.tier);
  const int p = profile.physical_cores;
  // On the processor, one thread fewer than the physical cores, within 2 to 8: 1 core gives 2, 6
  // give 5, 16 give 8. With the GPU the core count itself is held within 2 to 4, so 6 cores give
  // 4.
  perf.threads = perf.use_gpu ? std::clamp(p, 2, 4) : std::clamp(std::max(p - 1, 0), 2, 8);
  return perf;
}

// Without the GPU the flash attention flag is ignored.
std::string_view acceleration_description(bool use_gpu, bool flash_attn) {
  if (!use_gpu) return "CPU processing only";
  return flash_attn ? "Metal GPU with Flash Attention (Ultra-Fast)" : "Metal GPU acceleration";
}

RecognitionSettings recognition_settings(const WhisperPerformance& performance, const std::optional<std::string>& language,
                                         const std::optional<std::string>& initial_prompt, std::optional<float> temperature,
                                         std::shared_ptr<std::atomic<bool>> abort_flag) {
  RecognitionSettings s;
  s.beam_size = performance.beam_size;
  s.patience = 1.0f;
  s.n_threads = performance.threads;
  // An absent language, "auto" and "auto-translate" all leave s.language unset, which means
  // detection. So "de" gives language "de" without translation, while "auto-translate" gives no
  // language and translate set.
  if (language && *language != "auto" && *language != "auto-translate") s.language = *language;
  s.translate = language && *language == "auto-translate";
  // An empty prompt counts as no prompt.
  if (initial_prompt && !initial_prompt->empty()) s.initial_prompt = *initial_prompt;
  // Presence is tested, not the value, so a given temperature of 0 is kept and not replaced by the
  // tier's.
  s.temperature = temperature ? *temperature : temperature_for(performance.tier);
  s.abort_flag = std::move(abort_flag);
  return s;
}

brisel_core::http::ClientOptions download_client_options(std::uint64_t max_bytes) {
  return brisel_core::http::download_options(max_bytes, {.user_agent = "Brisel/0.4.3", .no_data_timeout = std::chrono::seconds(60)});
}

// The catalogue's sizes are rounded: a quarter more leaves room for the real files.
std::uint64_t most_download_bytes(const CatalogueEntry& entry) { return (std::uint64_t{entry.size_mb} << 20) / 4 * 5; }

// Fills the absent seams once, so the other methods can call the backend, the limits and the clock
// without checking them. An absent profile stays absent and is resolved by profile() at each use.
WhisperEngine::WhisperEngine(fs::path models_dir, EngineOptions options) : models_dir_(std::move(models_dir)), options_(std::move(options)) {
  if (!options_.backend) options_.backend = whisper_cpp_backend();
  if (!options_.download_limits) options_.download_limits = download_client_options;
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

// A given folder is taken as it stands; the only failure is a fallback for which the system names
// neither a data nor a home folder.
std::expected<std::shared_ptr<WhisperEngine>, std::string> WhisperEngine::new_with_models_dir(std::optional<fs::path> models_dir,
                                                                                              EngineOptions options) {
  fs::path folder;
  if (models_dir) {
    folder = *models_dir;
  } else {
    brisel_core::log::warn(kTarget, "WhisperEngine: No models directory provided, using fallback path");
    auto fallback = default_models_dir();
    if (!fallback) return std::unexpected("Could not find system data directory");
    folder = std::move(*fallback);
  }
  brisel_core::log::info(kTarget, "WhisperEngine using models directory: {}", folder.string());
  brisel_core::log::info(kTarget, "Debug mode: {}", false);
  brisel_core::log::info(kTarget, "Linux build - whisper.cpp runs on its CPU back end");
  brisel_core::log::info(kTarget, "Hardware acceleration support: {}", "disabled");
  return std::make_shared<WhisperEngine>(std::move(folder), std::move(options));
}

// The home folder is tried only when there is no data folder. A data folder of /data gives
// /data/Brisel/models.
std::optional<fs::path> WhisperEngine::default_models_dir() {
  auto base = platform::user_folders::user_data_folder();
  if (!base) base = platform::user_folders::home_folder();
  if (!base) return std::nullopt;
  return *base / "Brisel" / "models";
}

// A profile from the options wins over the detected one. The result is a reference, in the first
// case into options_, so it must not outlive the engine.
const HardwareProfile& WhisperEngine::profile() const {
  return options_.profile ? *options_.profile : HardwareProfile::detect();
}

std::vector<ModelInfo> WhisperEngine::discover_models() {
  // The files are examined before any lock is taken.
  std::vector<ModelInfo> models;
  for (const auto& entry : catalogue()) {
    models.push_back(ModelInfo::of(entry, models_dir_, file_status(entry, models_dir_ / entry.file)));
  }
  // Both locks are held to the end, registry first as the lock order demands. The set of running
  // downloads therefore cannot change between the check below and the replacement of the map.
  std::lock_guard registry(active_downloads_mutex_);
  std::unique_lock map(available_models_.mutex);
  for (auto& model : models) {
    // The status read from disk stands unless a download of this model is registered.
    if (!active_downloads_.contains(model.name)) continue;
    std::uint8_t progress = 0;
    // Carries the progress over from the old map: a download at 40 stays at 40 after a rescan. It
    // starts at 0 when the old entry is absent or was not marked as downloading.
    if (auto before = available_models_.value.find(model.name);
        before != available_models_.value.end() && before->second.status.is(ModelStatus::Kind::Downloading)) {
      progress = before->second.status.progress;
    }
    model.status = ModelStatus::downloading(progress);
  }
  // Emptied and refilled under the exclusive lock, so readers see the whole old map or the whole
  // new one. The returned vector keeps the catalogue's order, while the map is sorted by name.
  available_models_.value.clear();
  for (const auto& model : models) available_models_.value.emplace(model.name, model);
  return models;
}

std::expected<void, std::string> WhisperEngine::validate_model_file(const fs::path& path) const {
  // The qualifier selects the free function of the namespace; the bare name would find this method
  // and call itself without end.
  return whisper_engine::validate_model_file(path);
}

// Returns a copy, which stays valid when a later scan clears the map; a name that is not in the
// map gives none.
std::optional<ModelInfo> WhisperEngine::model_info(const std::string& name) const {
  std::shared_lock map(available_models_.mutex);
  auto it = available_models_.value.find(name);
  if (it == available_models_.value.end()) return std::nullopt;
  return it->second;
}

// The answer may be out of date once the lock is released, so recognitions check the context again
// under their own lock.
bool WhisperEngine::is_model_loaded() const {
  std::shared_lock lock(context_.mutex);
  return context_.value != nullptr;
}

std::optional<std::string> WhisperEngine::get_current_model() const {
  std::shared_lock lock(current_model_.mutex);
  return current_model_.value;
}

std::expected<void, std::string> WhisperEngine::load_model(const std::string& name) {
  // One load at a time, so a context is never labelled with another load's name.
  std::lock_guard serial(load_serial_);
  // Held until the load ends, which keeps the reference `info` below valid. A scan that wants to
  // replace the map waits that long.
  std::shared_lock map(available_models_.mutex);
  auto found = available_models_.value.find(name);
  if (found == available_models_.value.end()) return std::unexpected("Model " + name + " not found");
  const ModelInfo& info = found->second;
  // Judges by the status recorded in the map, not by a new look at the disk, so a file that has
  // just arrived must first be recorded there as Available.
  switch (info.status.kind) {
    case ModelStatus::Kind::Missing: return std::unexpected("Model " + name + " is not downloaded");
    case ModelStatus::Kind::Downloading: return std::unexpected("Model " + name + " is currently downloading");
    case ModelStatus::Kind::Error: return std::unexpected("Model " + name + " has error: " + info.status.message);
    case ModelStatus::Kind::Corrupted: return std::unexpected("Model " + name + " is corrupted and cannot be loaded");
    case ModelStatus::Kind::Available: break;
  }

  // get_current_model returns a copy and has released its lock by now. That matters because
  // unload_model takes the same lock exclusively and would block on a shared lock still held here.
  if (const auto current = get_current_model()) {
    if (*current == name) {
      brisel_core::log::info(kTarget, "Model {} is already loaded, skipping reload", name);
      return {};
    }
    brisel_core::log::info(kTarget, "Unloading current model '{}' before loading '{}'", *current, name);
    // The old model goes before the new file is read, so the engine does not hold both at once. If
    // the load below fails, no model is loaded afterwards.
    unload_model();
  }
  brisel_core::log::info(kTarget, "Loading model: {}", name);

  const HardwareProfile& hw = profile();
  const WhisperPerformance perf = whisper_performance(hw);
  const ContextSettings settings{.use_gpu = perf.use_gpu, .flash_attn = perf.flash_attn, .gpu_device = 0};
  brisel_core::log::info(kTarget,
                         "Whisper acceleration decision: compiled_backend={} runtime_detected_gpu={} use_gpu={} flash_attn={} gpu_device={}",
                         "CPU", audio::hardware_detector::debug_name(hw.gpu_type), settings.use_gpu, settings.flash_attn, settings.gpu_device);

  // The context lock is not held while the file is read, so is_model_loaded answers at once, with
  // false, during the load.
  auto model = options_.backend->load(brisel_core::text::replace_invalid_utf8(info.path.string()), settings);
  if (!model) return std::unexpected("Failed to load model " + name + ": " + model.error());
  {
    // The context and its name change together.
    std::unique_lock context(context_.mutex);
    // Taken after the context lock, as in unload_model; the opposite order in one of them could
    // deadlock.
    std::unique_lock current(current_model_.mutex);
    context_.value = std::move(*model);
    current_model_.value = name;
  }
  brisel_core::log::info(kTarget, "Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: Some({}))", name,
                         acceleration_description(perf.use_gpu, perf.flash_attn), audio::hardware_detector::debug_name(perf.tier),
                         perf.beam_size, perf.threads);
  return {};
}

bool WhisperEngine::unload_model() {
  // Waits until every running recognition has released its shared lock, so no context is taken
  // away in mid-run.
  std::unique_lock context(context_.mutex);
  std::shared_ptr<WhisperModel> old = std::move(context_.value);
  context_.value.reset();
  const bool was_loaded = old != nullptr;
  // Drops the engine's reference before the log line is written. The model itself lives on if a
  // window from prompt_window still holds it.
  old.reset();
  if (was_loaded) brisel_core::log::info(kTarget, "📉Whisper model unloaded");
  std::unique_lock current(current_model_.mutex);
  current_model_.value.reset();
  return was_loaded;
}

// Limits log lines over a run of short chunks. For durations of 0.5, 0.5, 2 and 0.5 s, `warn` is
// true, false, false, true and `start_lines_allowed` is true, false, true, true. The state is
// atomic because concurrent recognitions call this under a shared lock only.
void WhisperEngine::note_short_audio(double duration, bool& warn, bool& start_lines_allowed) {
  warn = false;
  if (duration < 1.0) {
    const bool was_active = short_audio_active_.load();
    // The exchange lets exactly one of several simultaneous callers see false, so one run of short
    // audio warns once.
    if (!short_audio_warned_.exchange(true)) warn = true;
    short_audio_active_ = true;
    start_lines_allowed = !was_active;
  } else {
    // Audio of a second or more re-arms the warning, and logs the return to normal only if a
    // warning had been given.
    if (short_audio_warned_.exchange(false)) brisel_core::log::info(kTarget, "Audio duration normalized, resuming transcription");
    short_audio_active_ = false;
    start_lines_allowed = true;
  }
}

namespace {

// A sample that is not a number turns the model's every output into one: its decoder then never
// ends a window and runs to its token limit on every fallback, minutes per window on a processor.
// Such samples (a broken device or file) are silence to the recogniser.
void silence_non_finite(std::vector<float>& audio) {
  for (float& sample : audio) {
    // Infinities are replaced as well as NaN; finite samples stay untouched, even outside -1 to 1.
    if (!std::isfinite(sample)) sample = 0.0f;
  }
}

}  // namespace

std::expected<std::string, std::string> WhisperEngine::transcribe_audio(std::vector<float> audio, std::optional<std::string> language,
                                                                        std::optional<std::string> initial_prompt) {
  // Works on this call's own vector, before the lock is taken, so the pass over the samples does
  // not hold up a load or unload.
  silence_non_finite(audio);
  std::shared_lock context(context_.mutex);
  if (!context_.value) return std::unexpected("No model loaded. Please load a model first.");
  // The temperature is fixed at 0.3 on every tier here, unlike the scored path, and there is no
  // abort flag, so the run cannot be ended early.
  const RecognitionSettings settings = recognition_settings(whisper_performance(profile()), language, initial_prompt, 0.3f, nullptr);

  const double duration = static_cast<double>(audio.size()) / kSampleRate;
  bool warn = false, start_lines = true;
  note_short_audio(duration, warn, start_lines);
  if (warn) {
    brisel_core::log::warn(kTarget,
                           "Audio duration is short ({}s < 1.0s). Consider padding the input audio with silence. Further short audio "
                           "warnings will be suppressed.",
                           one_decimal(duration));
  }
  // Each call gets its own number even when several run at once. Calls refused for want of a model
  // are not counted, failed recognitions are.
  const std::uint64_t n = ++transcribe_count_;
  if (start_lines && (n % 10 == 0 || duration > 10.0)) {
    brisel_core::log::info(kTarget, "Starting transcription #{} of {} samples ({}s duration)", n, audio.size(), one_decimal(duration));
  }

  // Tokens are not asked for, since this path computes no confidence.
  auto raw = context_.value->recognize(settings, audio, false);
  if (!raw) return std::unexpected(raw.error());
  const std::string text = assemble_text(*raw);
  std::string cleaned = brisel_core::whisper::text::clean_repetitive_text(text);
  // Empty text is a normal result, returned without a log line. The lines below give sizes in
  // bytes, not the recognised words.
  if (!cleaned.empty()) {
    if (cleaned != text) brisel_core::log::info(kTarget, "Cleaned repetitive transcription #{}: {} -> {} bytes", n, text.size(), cleaned.size());
    if (n % 5 == 0 || cleaned.size() > 50 || duration > 10.0) brisel_core::log::info(kTarget, "Transcription #{} result: {} bytes", n, cleaned.size());
  }
  return cleaned;
}

std::optional<brisel_core::dictionary::PromptWindow> WhisperEngine::prompt_window() const {
  std::shared_ptr<WhisperModel> model;
  {
    std::shared_lock context(context_.mutex);
    // Copies the pointer and lets the lock go, so counting prompt tokens later does not delay a
    // load or unload.
    model = context_.value;
  }
  if (!model) return std::nullopt;
  const auto limit = model->prompt_token_limit();
  if (!limit) return std::nullopt;
  // The lambda captures the shared pointer by value. The window thus goes on counting with the
  // same model after the engine has replaced it, and keeps that model in memory until the window
  // is gone.
  return brisel_core::dictionary::PromptWindow{*limit, [model](std::string_view text) { return model->count_tokens(text); }};
}

std::expected<ScoredTranscript, std::string> WhisperEngine::transcribe_audio_scored(std::vector<float> audio,
                                                                                    std::optional<std::string> language,
                                                                                    std::optional<std::string> initial_prompt) {
  silence_non_finite(audio);
  return recognize_scored(audio, language, initial_prompt, nullptr);
}

std::expected<ScoredTranscript, std::string> WhisperEngine::transcribe_audio_scored_abortable(
    std::vector<float> audio, std::optional<std::string> language, std::optional<std::string> initial_prompt,
    std::shared_ptr<std::atomic<bool>> abort_flag) {
  silence_non_finite(audio);
  return recognize_scored(audio, language, initial_prompt, abort_flag);
}

// Shared body of both scored calls; the audio must already be free of non-finite samples, which
// the callers see to. A null `abort_flag` means the run goes to its end.
std::expected<ScoredTranscript, std::string> WhisperEngine::recognize_scored(std::span<const float> audio,
                                                                             const std::optional<std::string>& language,
                                                                             const std::optional<std::string>& initial_prompt,
                                                                             const std::shared_ptr<std::atomic<bool>>& abort_flag) {
  const ScoredTranscript abandoned{.text = {}, .confidence = std::nullopt, .partial = true};
  // Checked before the lock, so a call that is already abandoned neither waits for a load in
  // progress nor reports a missing model.
  if (abort_flag && abort_flag->load()) return abandoned;
  std::shared_lock context(context_.mutex);
  if (!context_.value) return std::unexpected("No model loaded. Please load a model first.");
  const RecognitionSettings settings =
      recognition_settings(whisper_performance(profile()), language, initial_prompt, std::nullopt, abort_flag);
  // 239999 samples count as partial, 240000 (exactly 15 s) do not.
  const bool partial = static_cast<double>(audio.size()) / kSampleRate < 15.0;

  auto raw = context_.value->recognize(settings, audio, true);
  if (!raw) {
    // An abort during the run can surface as an error of the backend. With the flag set it is
    // reported as an abandoned transcript; without it the error goes to the caller.
    if (abort_flag && abort_flag->load()) return abandoned;
    return std::unexpected(raw.error());
  }
  const std::vector<ScoredToken> tokens = collect_tokens(*raw);
  std::string cleaned = brisel_core::whisper::text::clean_repetitive_text(assemble_text(*raw));
  std::optional<LineConfidence> confidence;
  // The confidence is computed against the cleaned text, and before that text is moved into the
  // result. Empty text has none.
  if (!cleaned.empty()) confidence = brisel_core::whisper::confidence::summarize(tokens, cleaned);
  return ScoredTranscript{.text = std::move(cleaned), .confidence = std::move(confidence), .partial = partial};
}

// The last argument of setenv makes it replace values already present in the environment, so both
// variables are "1" whatever the user had set.
void prepare_whisper_environment() {
  ::setenv("GGML_METAL_LOG_LEVEL", "1", 1);
  ::setenv("WHISPER_LOG_LEVEL", "1", 1);
  route_whisper_log();
}

}  // namespace app_lib::whisper_engine::whisper_engine
