// The on-device summary models, compiled in: for each, the name the rest of the program knows it
// by, its file and where that file comes from, its size and context length, how a prompt is laid
// out for it, and how it samples. Fixed at build time; nothing adds or changes an entry at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::llm::builtin_models {

// Where the model files are downloaded from: the public model hub's address and the two publisher
// accounts whose repositories hold the files.
inline constexpr std::string_view kModelHub = "https://huggingface.co";
inline constexpr std::string_view kQwenPublisher = "unsloth";
inline constexpr std::string_view kGemmaPublisher = "bartowski";

// The generation settings of one model.
struct SamplingParams {
  std::vector<std::string> stop_tokens{};
  float temperature = 0.0f;
  std::int32_t top_k = 0;
  float top_p = 0.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  float repeat_penalty = 0.0f;
  std::int32_t penalty_last_n = 0;

  // A copy that the vendrel child can always use: no negative, infinite or undefined values, a
  // nucleus cut-off in (0, 1] and a positive repetition penalty. The catalogue's own settings pass
  // unchanged.
  SamplingParams sanitize_for_vendrel() const;

  bool operator==(const SamplingParams&) const = default;
};

// One catalogue entry.
struct ModelDef {
  std::string name{};            // the model's identifier everywhere; compared byte for byte
  std::string display_name{};    // shown to the user
  std::string gguf_file{};       // the file's name inside the on-device models folder
  std::string download_url{};    // where that file is downloaded from
  std::uint64_t size_mb = 0;   // the expected file size in MiB
  std::uint32_t context_size = 0;  // tokens the child is asked to use
  std::string template_id{};     // the prompt layout: "qwen3.5_nonthinking" or "gemma3" (`template`)
  std::string description{};     // a sentence shown to the user
  SamplingParams sampling{};
};

// The four entries, in catalogue order; a fresh list on every call.
std::vector<ModelDef> get_available_models();

// The entry named exactly `name` (no trimming, no case folding), or none.
// Tests give one entry another file size for the life of a `SizeOverride`, so decisions made at a
// size boundary can be shown without a fifth model; one override at a time.
class SizeOverride {
 public:
  SizeOverride(std::string name, std::uint64_t size_mb);
  ~SizeOverride();
  SizeOverride(const SizeOverride&) = delete;
  SizeOverride& operator=(const SizeOverride&) = delete;
};

std::optional<ModelDef> get_model_by_name(std::string_view name);

// <app data>/models/summary/<gguf_file> for the entry named `name`, or "Unknown model: {name}".
// Does not look at the disk.
std::expected<std::filesystem::path, std::string> get_model_path(const std::filesystem::path& app_data_dir, std::string_view name);

// The finished prompt: the layout named `template_id` with the system text, and the user text with
// its control tokens neutralised, in place of the two placeholders; or "Unknown template: {id}".
std::expected<std::string, std::string> format_prompt(std::string_view template_id, std::string_view system_prompt,
                                                      std::string_view user_prompt);

}  // namespace brisel_core::llm::builtin_models
