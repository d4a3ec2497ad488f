/*
 * Holds the built-in list of summary models and answers questions about it: which entries exist,
 * where a model's file lies, and how its prompt is laid out. Each lookup builds the list anew,
 * applies the size override if one is set, and hands out copies, so callers can change what they
 * get without affecting others. The override is the only mutable shared state and is guarded by a
 * mutex. A caller normally finds an entry first and then passes its template_id to format_prompt.
 */
#include "llm/builtin_models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

namespace brisel_core::llm::builtin_models {
namespace {

// The text ends inside an open assistant turn, after a think block that is already closed and
// empty, so the model continues directly with its answer. The turn's closing token is the stop
// token in qwen_sampling.
constexpr std::string_view kQwenLayout =
    "<|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
// This layout has no system role: the system text goes into a user turn of its own, ahead of the
// real user turn.
constexpr std::string_view kGemmaLayout =
    "<start_of_turn>user\n{system_prompt}<end_of_turn>\n<start_of_turn>user\n{user_prompt}<end_of_turn>\n<start_of_turn>model\n";

// The user text must not open or close a turn of its own: each control token gets a space inside
// its brackets, in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNeutralised = {{
    {"<|im_start|>", "< |im_start| >"},
    {"<|im_end|>", "< |im_end| >"},
    {"<start_of_turn>", "< start_of_turn >"},
    {"<end_of_turn>", "< end_of_turn >"},
    {"<think>", "< think >"},
    {"</think>", "< /think >"},
}};

SamplingParams qwen_sampling() {
  return SamplingParams{.stop_tokens = {"<|im_end|>"}, .temperature = 0.5f, .top_k = 20, .top_p = 0.8f, .presence_penalty = 0.3f,
                        .frequency_penalty = 0.0f, .repeat_penalty = 1.05f, .penalty_last_n = 256};
}

// These penalties are neutral: zero for presence and frequency, and a factor of 1 for repetition.
SamplingParams gemma_sampling() {
  return SamplingParams{.stop_tokens = {"<end_of_turn>"}, .temperature = 1.0f, .top_k = 64, .top_p = 0.95f, .presence_penalty = 0.0f,
                        .frequency_penalty = 0.0f, .repeat_penalty = 1.0f, .penalty_last_n = 0};
}

// Joins the parts as they are, without percent-encoding, so they must already be fit for a URL
// path.
std::string hub_url(std::string_view publisher, std::string_view repository, std::string_view file) {
  std::string url(kModelHub);
  url.append("/").append(publisher).append("/").append(repository).append("/resolve/main/").append(file);
  return url;
}

// Replaces in place and resumes the search behind the inserted text. A replacement that contains
// the searched text is therefore not expanded again, and the loop ends. The searched text must not
// be empty, since an empty one matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The finite check comes first because it also catches NaN, which a plain maximum would let
// through.
float non_negative(float value) { return std::isfinite(value) ? std::max(value, 0.0f) : 0.0f; }

}  // namespace

// Negative values are raised to 0, while an unusable top_p or repeat_penalty falls back to 1
// instead of the nearest limit: top_p 1.2 and 0 both become 1, and 0.8 is kept. This also covers a
// default-constructed SamplingParams, whose zeros for these two fields become 1. The stop tokens
// are copied unchanged.
SamplingParams SamplingParams::sanitize_for_vendrel() const {
  SamplingParams safe = *this;
  safe.temperature = non_negative(temperature);
  safe.top_k = std::max(top_k, 0);
  safe.top_p = std::isfinite(top_p) && top_p > 0.0f && top_p <= 1.0f ? top_p : 1.0f;
  safe.presence_penalty = non_negative(presence_penalty);
  safe.frequency_penalty = non_negative(frequency_penalty);
  safe.repeat_penalty = std::isfinite(repeat_penalty) && repeat_penalty > 0.0f ? repeat_penalty : 1.0f;
  safe.penalty_last_n = std::max(penalty_last_n, 0);
  return safe;
}

namespace {

// Guards size_override, the model name and the size in MiB that replaces its catalogue size.
std::mutex size_override_mutex;
std::optional<std::pair<std::string, std::uint64_t>> size_override;

// The local file name need not match the remote one: the Gemma files carry a google_ prefix on the
// hub that gguf_file leaves out. A template_id must be one that format_prompt knows.
std::vector<ModelDef> catalogue() {
  return {
      ModelDef{.name = "qwen3.5:2b",
               .display_name = "Qwen 3.5 2B (Balanced)",
               .gguf_file = "Qwen3.5-2B-Q4_K_M.gguf",
               .download_url = hub_url(kQwenPublisher, "Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q4_K_M.gguf"),
               .size_mb = 1221,
               .context_size = 32768,
               .template_id = "qwen3.5_nonthinking",
               .description = "Balanced Qwen 3.5 model for built-in summaries. Higher quality with modest local requirements.",
               .sampling = qwen_sampling()},
      ModelDef{.name = "qwen3.5:4b",
               .display_name = "Qwen 3.5 4B (High Quality)",
               .gguf_file = "Qwen3.5-4B-Q4_K_M.gguf",
               .download_url = hub_url(kQwenPublisher, "Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q4_K_M.gguf"),
               .size_mb = 2614,
               .context_size = 32768,
               .template_id = "qwen3.5_nonthinking",
               .description = "High-quality Qwen 3.5 model for built-in summaries. Best local Qwen option in the current lineup.",
               .sampling = qwen_sampling()},
      ModelDef{.name = "gemma3:4b",
               .display_name = "Gemma 3 4B (Balanced)",
               .gguf_file = "gemma-3-4b-it-Q4_K_M.gguf",
               .download_url = hub_url(kGemmaPublisher, "google_gemma-3-4b-it-GGUF", "google_gemma-3-4b-it-Q4_K_M.gguf"),
               .size_mb = 2374,
               .context_size = 32768,
               .template_id = "gemma3",
               .description = "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM.",
               .sampling = gemma_sampling()},
      ModelDef{.name = "gemma3:1b",
               .display_name = "Gemma 3 1B (Fast)",
               .gguf_file = "gemma-3-1b-it-Q8_0.gguf",
               .download_url = hub_url(kGemmaPublisher, "google_gemma-3-1b-it-GGUF", "google_gemma-3-1b-it-Q8_0.gguf"),
               .size_mb = 1019,
               .context_size = 32768,
               .template_id = "gemma3",
               .description = "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries.",
               .sampling = gemma_sampling()},
  };
}

}  // namespace

SizeOverride::SizeOverride(std::string name, std::uint64_t size_mb) {
  std::lock_guard lock(size_override_mutex);
  size_override.emplace(std::move(name), size_mb);
}

// Clears the override rather than restoring an earlier one, so with two alive at once, the first
// to be destroyed ends both.
SizeOverride::~SizeOverride() {
  std::lock_guard lock(size_override_mutex);
  size_override.reset();
}

// The lock is held while the override is read, so its name and size belong together. A name that
// matches no entry changes nothing.
std::vector<ModelDef> get_available_models() {
  auto models = catalogue();
  std::lock_guard lock(size_override_mutex);
  if (size_override) {
    for (auto& model : models) {
      if (model.name == size_override->first) model.size_mb = size_override->second;
    }
  }
  return models;
}

std::optional<ModelDef> get_model_by_name(std::string_view name) {
  // The list is a temporary that lives until the loop ends, so the matching entry can be moved out
  // instead of copied.
  for (auto& model : get_available_models()) {
    if (model.name == name) return std::move(model);
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> get_model_path(const std::filesystem::path& app_data_dir, std::string_view name) {
  auto model = get_model_by_name(name);
  if (!model) return std::unexpected("Unknown model: " + std::string(name));
  return app_data_dir / "models" / "summary" / model->gguf_file;
}

std::expected<std::string, std::string> format_prompt(std::string_view template_id, std::string_view system_prompt,
                                                      std::string_view user_prompt) {
  std::string prompt;
  if (template_id == "gemma3") {
    prompt = kGemmaLayout;
  } else if (template_id == "qwen3.5_nonthinking") {
    prompt = kQwenLayout;
  } else {
    return std::unexpected("Unknown template: " + std::string(template_id));
  }
  std::string user(user_prompt);
  // Works on a copy of the user text before it enters the layout; run on the finished prompt, it
  // would break the layout's own turn tokens too.
  for (const auto& [token, neutral] : kNeutralised) replace_all(user, token, neutral);
  // The system text goes in first, so a "{user_prompt}" it holds is filled with the user text too.
  replace_all(prompt, "{system_prompt}", system_prompt);
  // A "{user_prompt}" written in the user text itself stays literal, because replace_all does not
  // search what it has just inserted.
  replace_all(prompt, "{user_prompt}", user);
  return prompt;
}

}  // namespace brisel_core::llm::builtin_models
