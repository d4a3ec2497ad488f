// The holder of the Whisper speech models: the catalogue and its scan of the models folder, one
// loaded model at a time, recognition with it, and downloads of model files.
//
// Lock order, never taken the other way round:
//   load serialisation -> available_models -> context -> current_model
//   active_downloads -> available_models
// `context` is held for reading by every running recognition; loading and unloading take it for
// writing, so they wait until those recognitions end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/transcription/hardware_detector.h"
#include "dictionary/prompt.h"
#include "http/http_client.h"
#include "sync/fair_shared_mutex.h"
#include "whisper/confidence.h"
#include "whisper_engine/catalogue.h"
#include "whisper_engine/download_types.h"
#include "whisper_engine/whisper_backend.h"

namespace app_lib::whisper_engine::whisper_engine {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::whisper_engine::whisper_engine";

using audio::hardware_detector::HardwareProfile;
using audio::hardware_detector::PerformanceTier;
using brisel_core::whisper::confidence::LineConfidence;

// What the hardware profile gives Whisper on this build. Only a Metal GPU runs whisper.cpp here;
// on the processor the tier, beam and threads are the processor's whatever other GPU stack the
// profile found.
struct WhisperPerformance {
  bool use_gpu = false;
  bool flash_attn = false;
  PerformanceTier tier = PerformanceTier::Low;
  int beam_size = 1;
  int threads = 2;
  bool operator==(const WhisperPerformance&) const = default;
};

WhisperPerformance whisper_performance(const HardwareProfile& profile);

// "CPU processing only", "Metal GPU acceleration" or "Metal GPU with Flash Attention (Ultra-Fast)".
std::string_view acceleration_description(bool use_gpu, bool flash_attn);

// The recognition parameters: beam and threads from `performance`, the temperature given (or by
// tier when absent), the language rule ("auto" detects, "auto-translate" detects and translates).
RecognitionSettings recognition_settings(const WhisperPerformance& performance, const std::optional<std::string>& language,
                                         const std::optional<std::string>& initial_prompt, std::optional<float> temperature,
                                         std::shared_ptr<std::atomic<bool>> abort_flag);

struct ScoredTranscript {
  std::string text;
  std::optional<LineConfidence> confidence;
  // Shorter than 15 s, or ended early by the abort flag.
  bool partial = false;
};

// How a model file of at most `max_bytes` is fetched: User-Agent "Brisel/0.4.3"; 60 s without
// data, no answer within 30 s or less than 64 KiB in any 60 s fail the download, and so does one
// longer than `max_bytes` takes on the slowest line allowed for (http::download_options).
brisel_core::http::ClientOptions download_client_options(std::uint64_t max_bytes);

// The most bytes the file of a catalogue model may have: the catalogue's rounded size and a
// quarter more.
std::uint64_t most_download_bytes(const CatalogueEntry& entry);

// Constructor seams; the defaults are the real ones.
struct EngineOptions {
  std::shared_ptr<WhisperBackend> backend{};         // whisper.cpp
  std::optional<HardwareProfile> profile{};          // the process-wide profile
  // The bounds of the download of a file of at most that many bytes: download_client_options.
  std::function<brisel_core::http::ClientOptions(std::uint64_t max_bytes)> download_limits{};
  std::function<std::chrono::steady_clock::time_point()> now{};  // for download progress pacing
};

class WhisperEngine {
 public:
  // A new engine over `models_dir`, or, without one, "<user data folder>/Brisel/models". Creates
  // and checks nothing on disk.
  static std::expected<std::shared_ptr<WhisperEngine>, std::string> new_with_models_dir(std::optional<std::filesystem::path> models_dir,
                                                                                       EngineOptions options = {});
  // The folder an engine made without one uses, or none when the system names no data or home folder.
  static std::optional<std::filesystem::path> default_models_dir();

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // --- catalogue ---
  // The twelve models with the status of their files (Downloading while a download runs); replaces
  // the catalogue map. Never fails.
  std::vector<ModelInfo> discover_models();
  std::expected<void, std::string> validate_model_file(const std::filesystem::path& path) const;
  // A copy of the catalogue map's entry.
  std::optional<ModelInfo> model_info(const std::string& name) const;

  // --- loading ---
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;
  // Loads a model the last scan found Available, replacing the loaded one. Loads are serialised.
  std::expected<void, std::string> load_model(const std::string& name);
  // Whether a model was loaded.
  bool unload_model();

  // --- recognition (16 kHz mono) ---
  std::expected<std::string, std::string> transcribe_audio(std::vector<float> audio, std::optional<std::string> language,
                                                           std::optional<std::string> initial_prompt);
  std::expected<ScoredTranscript, std::string> transcribe_audio_scored(std::vector<float> audio, std::optional<std::string> language,
                                                                       std::optional<std::string> initial_prompt);
  // How much initial prompt the loaded model reads, counted with its own tokenizer; none without
  // a model (or with one that cannot tell). The window keeps the model it counts with alive.
  std::optional<brisel_core::dictionary::PromptWindow> prompt_window() const;
  // Ends early with empty text and `partial` when `abort_flag` is set before or during the run.
  std::expected<ScoredTranscript, std::string> transcribe_audio_scored_abortable(std::vector<float> audio,
                                                                                 std::optional<std::string> language,
                                                                                 std::optional<std::string> initial_prompt,
                                                                                 std::shared_ptr<std::atomic<bool>> abort_flag);

  // --- downloads ---
  // Downloads a catalogue model from `hub` (address and account of the model repository).
  std::expected<void, DownloadError> download_model(const std::string& name, const ModelHub& hub, ProgressCallback progress);
  std::expected<void, DownloadError> download_model_from_url(const std::string& name, const std::string& url, ProgressCallback progress);
  std::expected<std::shared_ptr<ActiveDownload>, std::string> reserve_active_download(const std::string& name);
  std::expected<CancelDownloadOutcome, std::string> cancel_download_with_timeout(const std::string& name, std::chrono::milliseconds timeout);
  std::expected<std::string, std::string> delete_model(const std::string& name);

  explicit WhisperEngine(std::filesystem::path models_dir, EngineOptions options);

 private:
  template <typename T>
  struct Guarded {
    mutable brisel_core::sync::FairSharedMutex mutex;
    T value{};
  };

  const HardwareProfile& profile() const;
  std::expected<ScoredTranscript, std::string> recognize_scored(std::span<const float> audio, const std::optional<std::string>& language,
                                                                const std::optional<std::string>& initial_prompt,
                                                                const std::shared_ptr<std::atomic<bool>>& abort_flag);
  void note_short_audio(double duration, bool& warn, bool& start_lines_allowed);

  // Download steps. A transfer's result, and whether its partial file is a true beginning of the
  // file that the next download continues (else it is removed).
  struct Transferred {
    std::expected<void, DownloadError> result;
    bool resumable = false;
  };
  Transferred download_model_with_owner(const std::string& name, const std::string& url, const std::filesystem::path& part,
                                        const std::shared_ptr<ActiveDownload>& owner, const ProgressCallback& progress);
  std::expected<void, DownloadError> finish_download(const std::string& name, const std::shared_ptr<ActiveDownload>& owner,
                                                     const std::filesystem::path& part, Transferred transferred);
  bool owns_entry(const std::string& name, const std::shared_ptr<ActiveDownload>& owner) const;
  void set_status(const std::string& name, ModelStatus status, std::optional<std::filesystem::path> path = std::nullopt);
  ModelStatus status_of_installed_file(const std::string& name) const;

  std::filesystem::path models_dir_;
  EngineOptions options_;

  std::mutex load_serial_;
  Guarded<std::shared_ptr<WhisperModel>> context_;
  Guarded<std::optional<std::string>> current_model_;
  Guarded<std::map<std::string, ModelInfo>> available_models_;
  std::atomic<bool> short_audio_active_{false};
  std::atomic<bool> short_audio_warned_{false};
  std::atomic<std::uint64_t> transcribe_count_{0};
  mutable std::mutex active_downloads_mutex_;
  std::map<std::string, std::shared_ptr<ActiveDownload>> active_downloads_;
};

// Sets the two whisper.cpp log-level variables ("GGML_METAL_LOG_LEVEL", "WHISPER_LOG_LEVEL") to
// "1" and routes whisper.cpp's log into ours. Call once at start-up, before any other thread
// reads the environment.
void prepare_whisper_environment();

}  // namespace app_lib::whisper_engine::whisper_engine
