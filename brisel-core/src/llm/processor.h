// The generation passes that turn a meeting's transcript into its written outcome: a Markdown report
// that fills a summary template, in the meeting's summary language, with its English version for the
// English cache. Up to three kinds of pass run strictly one call after the other:
//   1. the English report: for Ollama and the on-device model a transcript at or above the token
//      budget is cut into overlapping chunks, each summarised, the summaries combined; one final
//      call fills the template (skipped when the caller hands in a usable cached English report);
//   2. the English normalisation, when no other output language is wanted and the transcript is not
//      known to be English (its failure keeps the pass-1 report);
//   3. the translation, when the summary language names a known language other than English.
// Every answer is cleaned (llm/text.h) before use. Storing the result is the caller's business.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"
#include "llm/templates/types.h"
#include "llm/text.h"
#include "sync/cancel_token.h"

namespace brisel_core::llm::processor {

using client::LLMProvider;

// One model call: the prompts and settings of `call`, cancellable through `cancel`. The write-up
// passes `chat_through`; tests pass a scripted model.
using ChatFunction = std::function<std::expected<client::LlmCompletion, std::string>(const client::ChatCall& call,
                                                                                     const sync::CancelToken* cancel)>;

// `generate_summary` over `http`, with `generator` serving the on-device model. Both must outlive
// every call made through the function.
ChatFunction chat_through(const http::HttpClient& http, builtin::BuiltinGenerator* generator, client::ChatSettings settings = {});

// What every call of a run shares; only the two prompts differ from call to call.
struct CallInputs {
  LLMProvider provider = LLMProvider::OpenAI;
  std::string model_name;
  std::string api_key;  // secret: never logged
  std::optional<std::string> ollama_endpoint{};
  std::optional<std::string> custom_openai_endpoint{};
  std::optional<std::uint32_t> max_tokens{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  const sync::CancelToken* cancel = nullptr;  // tested between steps and handed to every call
  ChatFunction chat;
};

struct SummaryRequest {
  CallInputs call;
  std::string transcript;
  std::string custom_prompt;  // the user's added context; empty for none
  std::string template_id;    // for the log only
  templates::Template summary_template;
  std::uint64_t token_threshold = 0;  // the model's token budget
  std::optional<std::string> summary_language{};
  std::optional<std::string> detected_language{};
  std::optional<std::string> cached_english{};  // the English report of an earlier, matching run
};

struct MeetingSummaryOutput {
  std::string markdown;          // the final report, in the output language
  std::string english_markdown;  // the English report, for the cache
  std::uint64_t chunk_count = 1;  // chunk summaries made in pass 1; 1 for one call or none
  bool reasoning_stripped = false;
  bool normalization_fallback = false;  // the normalisation failed; the pass-1 report stands in
};

// Runs the passes. Blocks for the model calls (run it on the blocking pool). Fails with the text the
// job record stores and the pages show; a cancellation fails with "Summary generation was cancelled"
// (the caller tells it apart by its token).
std::expected<MeetingSummaryOutput, std::string> generate_meeting_summary(const SummaryRequest& request);

// What the output language asks of the run.
struct FinalLanguageAction {
  enum class Kind { AlreadyEnglish, NormalizeToEnglish, Translate };
  Kind kind = Kind::NormalizeToEnglish;
  std::string language;  // the English name of the target language, for Translate

  bool operator==(const FinalLanguageAction&) const = default;
};

// Translate when the summary language names a language other than English; else AlreadyEnglish
// when the detected language is English; else NormalizeToEnglish (an unknown detection counts as
// not English).
FinalLanguageAction resolve_final_language_action(const std::optional<std::string>& summary_language,
                                                  const std::optional<std::string>& detected_language);

// The cached English report, untrimmed, when it holds more than white space and the summary
// language names a language other than English; else none.
std::optional<std::string> resolve_cached_english(const std::optional<std::string>& cached_english,
                                                  const std::optional<std::string>& summary_language);

// --- Chunking ---

inline constexpr std::uint64_t kChunkReserveTokens = 300;
inline constexpr std::uint64_t kChunkOverlapTokens = 100;
// The smallest chunk a run asks for: three overlaps, so each chunk moves the start on by at least
// two thirds of a chunk. A small token budget would otherwise leave a chunk no larger than the
// overlap (one call per character of the transcript), no chunk at all, or, below the reserve, one
// chunk of the whole transcript.
inline constexpr std::uint64_t kMinChunkTokens = 3 * kChunkOverlapTokens;
inline constexpr int kMaxChunkAttempts = 2;

// The chunk size of a run: the token budget less the reserve, never below kMinChunkTokens.
std::uint64_t chunk_size_for_threshold(std::uint64_t token_threshold);

// Cuts `text` into overlapping chunks of at most `chunk_size` tokens' worth of characters (1 / 0.35
// characters per token), each but the last ending after a sentence end (". ") or a space where one
// lies beyond the overlap. Consecutive chunks share the overlap, which is held below half a chunk
// so every chunk moves the start on. An empty text or a chunk size of 0 gives no chunk.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap);

// --- The calls after pass 1 ---

// One cleaned call: "{label} failed: {error}" for a failed call, "Summary generation was cancelled"
// when the token already is. No visibility test.
std::expected<text::CleanedMarkdown, std::string> run_markdown_transform(const CallInputs& call, std::string system_prompt,
                                                                        std::string user_prompt, std::string_view label);
std::expected<text::CleanedMarkdown, std::string> normalize_markdown_to_english(const CallInputs& call, std::string_view markdown);
std::expected<text::CleanedMarkdown, std::string> translate_markdown(const CallInputs& call, std::string_view markdown,
                                                                    std::string_view language);

// "{label} contained an unterminated reasoning marker" when a reasoning tag is left, "{label}
// returned no visible summary content after reasoning removal" when the text is empty.
std::expected<void, std::string> require_visible_markdown(std::string_view label, std::string_view cleaned);

// A chunk gets one retry, unless the run is being cancelled.
bool should_retry_chunk_failure(int attempt, const sync::CancelToken* cancel);

struct NormalizedEnglish {
  std::string markdown;
  bool reasoning_stripped = false;
  bool fallback = false;
};

// The English report after the normalisation: its text, or the pass-1 report (with the fallback
// flag) when it failed or came back empty. A failure fails only while the run is being cancelled.
std::expected<NormalizedEnglish, std::string> english_markdown_after_normalization_result(
    std::string_view pass1_markdown, const std::expected<text::CleanedMarkdown, std::string>& normalized, const sync::CancelToken* cancel);

// --- The meeting's name ---

// The text of the report's first "# " heading line (every leading "# " removed, trimmed), unless it
// is a placeholder or empty. Only the first such line counts.
std::optional<std::string> extract_meeting_name_from_markdown(std::string_view markdown);

// "[...]", "<...>", "Untitled" or "Add Title here" (any ASCII case) after trimming.
bool is_placeholder_title(std::string_view title);

}  // namespace brisel_core::llm::processor
