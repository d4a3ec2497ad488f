// The document a local write-up stores as the meeting's outcome (`summary_processes.result`):
// {"english_cache", "markdown", "normalization_fallback", "reasoning_stripped"}, written compact
// with keys in byte order. "english_cache" keeps the English report and everything that produced
// it, so that a later write-up of the same meeting into another language can skip straight to the
// translation. Documents of other writers (a saved edit, the cloud) carry no cache and never feed it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brisel_core::outcome {

// The inputs of a write-up that decide its English report. Texts are kept as fingerprints.
struct SummaryCacheSource {
  std::string transcript_fingerprint;
  std::string custom_prompt_fingerprint;
  std::string template_id;
  std::string template_fingerprint;
  std::uint64_t token_threshold = 0;
  std::string model_provider;  // as the run received it, not normalised
  std::string model_name;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_openai_endpoint;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

struct EnglishSummaryCache {
  std::string markdown;  // the cleaned English report, title line included
  SummaryCacheSource source;
  std::optional<std::string> output_language;  // English name of the language asked for
};

SummaryCacheSource build_summary_cache_source(std::string_view transcript, std::string_view custom_prompt, std::string template_id,
                                              std::string template_fingerprint, std::uint64_t token_threshold, std::string provider,
                                              std::string model_name, std::optional<std::string> ollama_endpoint,
                                              std::optional<std::string> custom_endpoint, std::optional<std::uint32_t> max_tokens,
                                              std::optional<float> temperature, std::optional<float> top_p);

// All twelve members, absent ones as null; a float as its exact value widened to a double, a
// value that is not finite as null.
nlohmann::json to_json_value(const SummaryCacheSource& source);
// Strict: a missing required member, a wrong JSON type, a number that does not fit or a key given
// twice makes it unreadable (nothing).
std::optional<SummaryCacheSource> source_from_json(const nlohmann::json& value);
std::optional<EnglishSummaryCache> english_cache_from_json(const nlohmann::json& value);

// The result document, or the text the job record stores as its failure: the reasoning and
// visibility checks of the final report ("Final summary"), "Final summary contains no visible
// content after title removal", then those of the English report ("English summary").
std::expected<nlohmann::json, std::string> build_summary_result_json(std::string_view final_markdown, std::string_view english_markdown,
                                                                     SummaryCacheSource source,
                                                                     const std::optional<std::string>& summary_language,
                                                                     bool reasoning_stripped, bool normalization_fallback);

// The stored English report to reuse, when the preference names a known language other than
// English, the stored source equals `current` in every field, the stored report was made for
// another language (or none) and holds more than white space. An error only when `stored` is not
// JSON (the caller logs it and goes on without the cache).
std::expected<std::optional<std::string>, std::string> extract_cached_english_markdown(std::string_view stored,
                                                                                      const SummaryCacheSource& current,
                                                                                      const std::optional<std::string>& summary_language);

}  // namespace brisel_core::outcome
