/*
 * Builds the JSON document stored as a write-up's result and later reads the English report back
 * out of it. build_summary_result_json cleans both texts, refuses those without visible content,
 * and saves the English one beside the source that describes how it was made.
 * extract_cached_english_markdown returns it only when that source equals the current one and
 * another output language is wanted. A field added to the source must go into to_json_value,
 * source_from_json and same_source together, or reports would be reused wrongly or never.
 */
#include "outcome/result_document.h"

#include <cmath>
#include <limits>

#include "llm/processor.h"
#include "llm/text.h"
#include "outcome/english_cache.h"
#include "text/json_read.h"

namespace brisel_core::outcome {
namespace {

// Spelled out so that the answer does not depend on the locale, and so that a negative char, as in
// UTF-8 text, is harmless.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

nlohmann::json optional_float(const std::optional<float>& v) {
  // JSON has no form for NaN or infinity, so they are written as null and read back as absent.
  if (!v || !std::isfinite(*v)) return nullptr;
  // Widening a float to double is exact, so the cast back in read_optional_float restores the same
  // value and the equality test in same can hold.
  return static_cast<double>(*v);
}

// The English name the preference asks for, when it names a known language.
std::optional<std::string> output_language_name(const std::optional<std::string>& preference) {
  // No preference and an unknown code both give none; callers cannot tell them apart.
  if (!preference) return std::nullopt;
  auto name = llm::text::language_name_from_code(trim(*preference));
  if (!name) return std::nullopt;
  return std::string(*name);
}

// Whether `rest` begins with a level-one heading: a number sign followed by a blank, or one that
// ends its line (an empty heading, which is how a model's bare "# " arrives once trimmed).
bool starts_with_title(std::string_view rest) {
  if (rest.empty() || rest[0] != '#') return false;
  // "# Weekly" and a bare "#" count as titles; "## Part" and "#tag" do not.
  return rest.size() == 1 || rest[1] == ' ' || rest[1] == '\n' || rest[1] == '\r';
}

// The text after a leading level-one heading line (and the white space after it).
std::string without_title(std::string_view cleaned) {
  std::string_view rest = cleaned;
  while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
  if (starts_with_title(rest)) {
    const auto newline = rest.find('\n');
    // The title was the whole text, so nothing remains; the caller's visibility check then refuses
    // it.
    if (newline == std::string_view::npos) return std::string();
    rest.remove_prefix(newline + 1);
    while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
    return std::string(rest);
  }
  // Without a title the text is returned as it came, leading white space included. With one, "#
  // Weekly\n\nText" gives "Text".
  return std::string(cleaned);
}

template <typename T>
bool read_text(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  // Stricter than read_optional_text: a missing or null member fails, which makes the whole record
  // unreadable.
  if (it == o.end() || !it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

// A missing or null member reads as absent; a member of another type makes the record unreadable.
bool read_optional_text(const nlohmann::json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Takes whole numbers however they are written: 4000 and 4000.0 read alike, while 4000.5 and -1
// are refused. On false, `out` may already have been changed and must not be used.
bool read_unsigned(const nlohmann::json& v, std::uint64_t max, std::uint64_t& out) {
  // Has to come first, because nlohmann::json also reports unsigned values as integers and the
  // next test would refuse them.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return out <= max;
  }
  if (v.is_number_integer()) return false;  // negative
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d > static_cast<double>(max)) return false;
    out = static_cast<std::uint64_t>(d);
    return true;
  }
  return false;
}

bool read_optional_float(const nlohmann::json& o, const char* key, std::optional<float>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Whole numbers are accepted as well, so a stored 1 reads as 1.0.
  if (!it->is_number()) return false;
  out = static_cast<float>(it->get<double>());
  return true;
}

// Two absent values are equal; an absent and a present one are not, whatever the number.
bool same(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;  // NaN never equals
}

// Exact on each field, so a changed budget alone causes a miss: if Ollama's metadata was
// unavailable for the first run (4000) and then reports a context of 8192 (7892), the report is
// made anew.
bool same_source(const SummaryCacheSource& a, const SummaryCacheSource& b) {
  return a.transcript_fingerprint == b.transcript_fingerprint && a.custom_prompt_fingerprint == b.custom_prompt_fingerprint &&
         a.template_id == b.template_id && a.template_fingerprint == b.template_fingerprint && a.token_threshold == b.token_threshold &&
         a.model_provider == b.model_provider && a.model_name == b.model_name && a.ollama_endpoint == b.ollama_endpoint &&
         a.custom_openai_endpoint == b.custom_openai_endpoint && a.max_tokens == b.max_tokens && same(a.temperature, b.temperature) &&
         same(a.top_p, b.top_p);
}

}  // namespace

// Transcript and prompt go in as fingerprints, which keeps their full text out of the stored
// result.
SummaryCacheSource build_summary_cache_source(std::string_view transcript, std::string_view custom_prompt, std::string template_id,
                                              std::string template_fingerprint, std::uint64_t token_threshold, std::string provider,
                                              std::string model_name, std::optional<std::string> ollama_endpoint,
                                              std::optional<std::string> custom_endpoint, std::optional<std::uint32_t> max_tokens,
                                              std::optional<float> temperature, std::optional<float> top_p) {
  // The values are matched to members by position. Many neighbours are of the same type, so a
  // swapped pair would compile and merely spoil the comparison.
  return SummaryCacheSource{fingerprint(transcript),     fingerprint(custom_prompt), std::move(template_id), std::move(template_fingerprint),
                            token_threshold,             std::move(provider),        std::move(model_name),  std::move(ollama_endpoint),
                            std::move(custom_endpoint),  max_tokens,                 temperature,            top_p};
}

// Absent options are written as null and not left out; source_from_json reads both forms as
// absent.
nlohmann::json to_json_value(const SummaryCacheSource& s) {
  return nlohmann::json{{"transcript_fingerprint", s.transcript_fingerprint},
                        {"custom_prompt_fingerprint", s.custom_prompt_fingerprint},
                        {"template_id", s.template_id},
                        {"template_fingerprint", s.template_fingerprint},
                        {"token_threshold", s.token_threshold},
                        {"model_provider", s.model_provider},
                        {"model_name", s.model_name},
                        {"ollama_endpoint", optional_text(s.ollama_endpoint)},
                        {"custom_openai_endpoint", optional_text(s.custom_openai_endpoint)},
                        {"max_tokens", s.max_tokens ? nlohmann::json(*s.max_tokens) : nlohmann::json(nullptr)},
                        {"temperature", optional_float(s.temperature)},
                        {"top_p", optional_float(s.top_p)}};
}

std::optional<SummaryCacheSource> source_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  // This list repeats the names read below, so a new field belongs in both places.
  if (text::json_read::duplicated(v, {"transcript_fingerprint", "custom_prompt_fingerprint", "template_id", "template_fingerprint",
                                "token_threshold", "model_provider", "model_name", "ollama_endpoint", "custom_openai_endpoint",
                                "max_tokens", "temperature", "top_p"}))
    return std::nullopt;
  SummaryCacheSource s;
  if (!read_text(v, "transcript_fingerprint", s.transcript_fingerprint) ||
      !read_text(v, "custom_prompt_fingerprint", s.custom_prompt_fingerprint) || !read_text(v, "template_id", s.template_id) ||
      !read_text(v, "template_fingerprint", s.template_fingerprint) || !read_text(v, "model_provider", s.model_provider) ||
      !read_text(v, "model_name", s.model_name))
    return std::nullopt;
  // The budget is required, unlike max_tokens below, which may be missing or null.
  auto threshold = v.find("token_threshold");
  if (threshold == v.end() || !read_unsigned(*threshold, std::numeric_limits<std::uint64_t>::max(), s.token_threshold)) return std::nullopt;
  if (!read_optional_text(v, "ollama_endpoint", s.ollama_endpoint) || !read_optional_text(v, "custom_openai_endpoint", s.custom_openai_endpoint))
    return std::nullopt;
  if (auto mt = v.find("max_tokens"); mt != v.end() && !mt->is_null()) {
    std::uint64_t n = 0;
    // The limit is that of the 32-bit field, so the narrowing cast after it cannot lose digits.
    if (!read_unsigned(*mt, std::numeric_limits<std::uint32_t>::max(), n)) return std::nullopt;
    s.max_tokens = static_cast<std::uint32_t>(n);
  }
  if (!read_optional_float(v, "temperature", s.temperature) || !read_optional_float(v, "top_p", s.top_p)) return std::nullopt;
  return s;
}

// All or nothing: if the text, the source or the language does not read, the result is none and
// the caller treats it as a miss.
std::optional<EnglishSummaryCache> english_cache_from_json(const nlohmann::json& v) {
  if (!v.is_object() || text::json_read::duplicated(v, {"markdown", "source", "output_language"})) return std::nullopt;
  EnglishSummaryCache cache;
  if (!read_text(v, "markdown", cache.markdown)) return std::nullopt;
  auto source = v.find("source");
  if (source == v.end()) return std::nullopt;
  auto parsed = source_from_json(*source);
  if (!parsed) return std::nullopt;
  cache.source = std::move(*parsed);
  if (!read_optional_text(v, "output_language", cache.output_language)) return std::nullopt;
  return cache;
}

std::expected<nlohmann::json, std::string> build_summary_result_json(std::string_view final_markdown, std::string_view english_markdown,
                                                                     SummaryCacheSource source,
                                                                     const std::optional<std::string>& summary_language,
                                                                     bool reasoning_stripped, bool normalization_fallback) {
  const auto final_clean = llm::text::clean_llm_markdown_detailed(final_markdown);
  if (auto ok = llm::processor::require_visible_markdown("Final summary", final_clean.markdown); !ok) return std::unexpected(ok.error());
  std::string shown = without_title(final_clean.markdown);
  // A second check, since the title may have been the only visible text: "# Weekly" passes the
  // first one and is empty by now.
  if (!llm::text::has_visible_text(shown)) return std::unexpected(std::string("Final summary contains no visible content after title removal"));
  // The English text keeps its heading; the title is removed only from the text that is shown.
  const auto english_clean = llm::text::clean_llm_markdown_detailed(english_markdown);
  if (auto ok = llm::processor::require_visible_markdown("English summary", english_clean.markdown); !ok) return std::unexpected(ok.error());
  const auto language = output_language_name(summary_language);
  // Reasoning counts as stripped if the generator reported it or if either cleaning here removed
  // some. The language is null when the preference names no known one.
  return nlohmann::json{
      {"markdown", std::move(shown)},
      {"english_cache",
       {{"markdown", english_clean.markdown}, {"source", to_json_value(source)}, {"output_language", optional_text(language)}}},
      {"reasoning_stripped", reasoning_stripped || final_clean.reasoning_stripped || english_clean.reasoning_stripped},
      {"normalization_fallback", normalization_fallback}};
}

std::expected<std::optional<std::string>, std::string> extract_cached_english_markdown(std::string_view stored,
                                                                                      const SummaryCacheSource& current,
                                                                                      const std::optional<std::string>& summary_language) {
  const auto wanted = output_language_name(summary_language);
  // Settled before parsing, so a run without a known target language, or one for English, reports
  // no error even if the stored document is broken.
  if (!wanted || *wanted == "English") return std::optional<std::string>();
  auto parsed = text::json_read::parse(stored);
  // The one case that is an error; each later mismatch returns a success holding none, which the
  // caller does not log.
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::optional<std::string>();
  auto member = parsed->find("english_cache");
  if (member == parsed->end()) return std::optional<std::string>();
  auto cache = english_cache_from_json(*member);
  if (!cache || !same_source(cache->source, current)) return std::optional<std::string>();
  // Asking again for the language already written means a fresh report is wanted, so the cache is
  // passed over. A result stored in German is reused for French but not for German; one stored
  // without a language can be reused for either.
  if (cache->output_language && *cache->output_language == *wanted) return std::optional<std::string>();
  // Guards against a stored report of nothing but white space, which would otherwise stand in for
  // the first pass.
  if (blank(cache->markdown)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(cache->markdown));
}

}  // namespace brisel_core::outcome
