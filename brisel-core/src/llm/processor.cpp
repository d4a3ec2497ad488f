/*
 * Turns a meeting transcript into a markdown write-up through a chain of model calls. A run first
 * makes an English report from a template, or takes a cached one when a translation is wanted,
 * then returns it as it is, normalizes it to English or translates it. When a local model gets a
 * transcript that reaches the token threshold, the text is cut into overlapping chunks, which are
 * summarised in order and merged before the report is made. The model calls share one helper that
 * cleans the answer, and failures travel up as user-facing text in std::expected.
 */
#include "llm/processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "llm/processor_prompts.h"
#include "log/log.h"
#include "text/unicode.h"

namespace brisel_core::llm::processor {
namespace {

constexpr std::string_view kTarget = "brisel_core::llm::processor";
constexpr double kCharsPerToken = 2.857142857142857;  // 1 / 0.35

using Failure = std::unexpected<std::string>;

bool cancelled(const sync::CancelToken* cancel) { return cancel && cancel->is_cancelled(); }

Failure cancelled_failure() { return Failure(std::string(client::kCancelledText)); }

// ceil(tokens × characters per token), saturating.
std::uint64_t chars_for_tokens(std::uint64_t tokens) {
  // 100 tokens give 285.71…, rounded up to 286 characters.
  const double chars = std::ceil(static_cast<double>(tokens) * kCharsPerToken);
  // The limit is 2^64, the first double past the integer range. Converting it or anything larger
  // to uint64 is undefined behaviour, so the test has to come before the cast.
  if (chars >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(chars);
}

// One model call with the run's settings, its answer cleaned; the provider's own reasoning flag
// counts as reasoning removed. Whatever the provider, no control character of the answer reaches
// the stored write-up or meeting.md.
std::expected<text::CleanedMarkdown, std::string> cleaned_call(const CallInputs& c, std::string system_prompt, std::string user_prompt) {
  if (!c.chat) return Failure(std::string("No language model is set up for this run"));
  const client::ChatCall call{.provider = c.provider,
                              .model = c.model_name,
                              .api_key = c.api_key,
                              .system_prompt = std::move(system_prompt),
                              .user_prompt = std::move(user_prompt),
                              .ollama_endpoint = c.ollama_endpoint,
                              .custom_endpoint = c.custom_openai_endpoint,
                              .max_tokens = c.max_tokens,
                              .temperature = c.temperature,
                              .top_p = c.top_p};
  auto answer = c.chat(call, c.cancel);
  // The provider's text passes on unchanged; callers put their own label or section number in
  // front of it.
  if (!answer) return Failure(std::move(answer.error()));
  auto cleaned = text::clean_llm_markdown_detailed(text::provider_text(answer->text));
  cleaned.reasoning_stripped = cleaned.reasoning_stripped || answer->had_reasoning;
  return cleaned;
}

// The pass-1 report and what making it took.
struct Pass1 {
  std::string markdown;
  // Stays 1 when the transcript goes to the model whole and when a cached report replaces pass 1.
  std::uint64_t chunk_count = 1;
  // Gathered over the chunk, combine and report calls: once one of them sets it, it stays set.
  bool reasoning_stripped = false;
};

// Summarises each chunk in order; a chunk gets one retry, and a chunk that fails twice fails the
// run (a skipped chunk would silently drop part of the meeting).
std::expected<std::vector<std::string>, std::string> summarise_chunks(const CallInputs& call, const std::vector<std::string>& chunks,
                                                                      bool& reasoning) {
  std::vector<std::string> summaries;
  const std::size_t n = chunks.size();
  // Counts from 1 because the log lines and the error text show i to people as the section number.
  for (std::size_t i = 1; i <= n; ++i) {
    if (cancelled(call.cancel)) return cancelled_failure();
    const std::string user_prompt = build_chunk_summary_user_prompt(chunks[i - 1]);
    // The loop has no bound of its own: it ends by a break on success or by a return once
    // should_retry_chunk_failure says no.
    for (int attempt = 1;; ++attempt) {
      std::string error;
      auto answer = cleaned_call(call, std::string(kChunkSystemPrompt), user_prompt);
      if (answer) {
        // Noted before the visibility check, so reasoning found in an answer that is then rejected
        // and retried still counts for the run.
        reasoning = reasoning || answer->reasoning_stripped;
        auto visible = require_visible_markdown("Summary chunk", answer->markdown);
        if (visible) {
          summaries.push_back(std::move(answer->markdown));
          break;
        }
        error = std::move(visible.error());
      } else {
        error = std::move(answer.error());
      }
      // A cancelled call also arrives here as a failure. Testing first returns the plain cancelled
      // text, where the code below would log an error and report a failed transcript section.
      if (cancelled(call.cancel)) return cancelled_failure();
      if (should_retry_chunk_failure(attempt, call.cancel)) {
        log::warn(kTarget, "Failed processing chunk {}/{} on attempt {}/{}: {}; retrying", i, n, attempt, kMaxChunkAttempts, error);
        continue;
      }
      log::error(kTarget, "Failed processing chunk {}/{} on attempt {}/{}: {}", i, n, attempt, kMaxChunkAttempts, error);
      return Failure("Summary generation could not complete because transcript section " + std::to_string(i) + " of " +
                     std::to_string(n) + " failed after " + std::to_string(kMaxChunkAttempts) + " attempts: " + error + ". Please retry.");
    }
  }
  return summaries;
}

// The text the final call fills the template from: the transcript, or for a long transcript of a
// local model the summary of its chunks.
std::expected<std::string, std::string> final_source_text(const SummaryRequest& r, Pass1& pass1) {
  // Other providers, the custom endpoint included, get the transcript in one piece however long it
  // is.
  const bool local = r.call.provider == LLMProvider::Ollama || r.call.provider == LLMProvider::BuiltInAI;
  // A transcript of exactly the threshold is already chunked, since only a smaller count passes
  // here.
  if (!local || text::rough_token_count(r.transcript) < r.token_threshold) return r.transcript;

  const auto chunks = chunk_text(r.transcript, chunk_size_for_threshold(r.token_threshold), kChunkOverlapTokens);
  auto summaries = summarise_chunks(r.call, chunks, pass1.reasoning_stripped);
  if (!summaries) return Failure(std::move(summaries.error()));
  pass1.chunk_count = summaries->size();
  // Reached when chunk_text yields no chunk, as for an empty transcript. A chunk that failed has
  // already ended the run above.
  if (summaries->empty()) return Failure(std::string("Multi-level summarization failed: No chunks were processed successfully."));
  // A single summary has nothing to be merged with, so the combine call is saved.
  if (summaries->size() == 1) return std::move(summaries->front());

  std::string joined;
  for (const auto& summary : *summaries) {
    // Each summary has passed the visible-text check and so is not empty, which makes an empty
    // joined text a sure sign of the first round.
    if (!joined.empty()) joined += kChunkSummarySeparator;
    joined += summary;
  }
  // Unlike a chunk, the combine call gets one attempt; its failure ends the run.
  auto combined = cleaned_call(r.call, std::string(kCombineSystemPrompt), build_combine_summary_user_prompt(joined));
  if (!combined) return Failure(std::move(combined.error()));
  pass1.reasoning_stripped = pass1.reasoning_stripped || combined->reasoning_stripped;
  if (auto visible = require_visible_markdown("Combined summary", combined->markdown); !visible) return Failure(std::move(visible.error()));
  return std::move(combined->markdown);
}

std::expected<Pass1, std::string> english_report(const SummaryRequest& r) {
  Pass1 pass1;
  // Takes pass1 by reference to record the chunk count and reasoning flag, while the text to fill
  // the template from comes back as the result.
  auto source = final_source_text(r, pass1);
  if (!source) return Failure(std::move(source.error()));
  log::info(kTarget, "Generating final markdown report with template: {}", r.template_id);
  const auto& tmpl = r.summary_template;
  auto report = cleaned_call(r.call, build_final_report_system_prompt(tmpl.to_section_instructions(), tmpl.to_markdown_structure()),
                             build_final_report_user_prompt(*source, r.custom_prompt));
  if (!report) return Failure(std::move(report.error()));
  pass1.reasoning_stripped = pass1.reasoning_stripped || report->reasoning_stripped;
  if (auto visible = require_visible_markdown("Final summary", report->markdown); !visible) return Failure(std::move(visible.error()));
  pass1.markdown = std::move(report->markdown);
  return pass1;
}

// The language's English name when the code has one other than English.
std::optional<std::string> non_english_name(const std::optional<std::string>& code) {
  // A missing code, a code without a known name and English itself all give nothing, so callers
  // treat an unknown language as if no translation had been asked for.
  if (!code) return std::nullopt;
  auto name = text::language_name_from_code(*code);
  if (!name || *name == "English") return std::nullopt;
  return std::string(*name);
}

}  // namespace

// The returned function keeps a reference to http and the bare generator pointer, so both must
// outlive it. The settings are moved into it and need no such care.
ChatFunction chat_through(const http::HttpClient& http, builtin::BuiltinGenerator* generator, client::ChatSettings settings) {
  return [&http, generator, settings = std::move(settings)](const client::ChatCall& call, const sync::CancelToken* cancel) {
    return client::generate_summary(http, call, cancel, generator, settings);
  };
}

// Runs in two passes: pass 1 yields the English report, pass 2 brings it into the output language.
// A failed pass 1 or translation fails the run, while a failed normalization falls back to the
// pass-1 text unless the run was cancelled.
std::expected<MeetingSummaryOutput, std::string> generate_meeting_summary(const SummaryRequest& r) {
  const CallInputs& call = r.call;
  if (cancelled(call.cancel)) return cancelled_failure();
  log::info(kTarget, "Starting summary generation with provider: {}, model: {}", client::debug_name(call.provider), call.model_name);

  Pass1 pass1;
  if (auto cached = resolve_cached_english(r.cached_english, r.summary_language)) {
    log::info(kTarget, "✓ Using cached English summary ({} chars), skipping pass 1", cached->size());
    pass1.markdown = std::move(*cached);
  } else {
    auto made = english_report(r);
    if (!made) return Failure(std::move(made.error()));
    pass1 = std::move(*made);
  }

  // After a cache hit this gives Translate, because resolve_cached_english accepts a cached text
  // by the same non_english_name test on the same language. Changing one of the two tests without
  // the other would break that.
  const auto action = resolve_final_language_action(r.summary_language, r.detected_language);
  switch (action.kind) {
    case FinalLanguageAction::Kind::AlreadyEnglish:
      return MeetingSummaryOutput{.markdown = pass1.markdown,
                                  .english_markdown = pass1.markdown,
                                  .chunk_count = pass1.chunk_count,
                                  .reasoning_stripped = pass1.reasoning_stripped,
                                  .normalization_fallback = false};
    case FinalLanguageAction::Kind::NormalizeToEnglish: {
      auto normalized = normalize_markdown_to_english(call, pass1.markdown);
      // Fails only for a cancelled run; otherwise it hands back the normalized text or the pass-1
      // text with fallback set.
      auto english = english_markdown_after_normalization_result(pass1.markdown, normalized, call.cancel);
      if (!english) return Failure(std::move(english.error()));
      return MeetingSummaryOutput{.markdown = english->markdown,
                                  .english_markdown = english->markdown,
                                  .chunk_count = pass1.chunk_count,
                                  .reasoning_stripped = pass1.reasoning_stripped || english->reasoning_stripped,
                                  .normalization_fallback = english->fallback};
    }
    case FinalLanguageAction::Kind::Translate: {
      auto translated = translate_markdown(call, pass1.markdown, action.language);
      // The prefixes nest: for French, a failed call reads "Translation to French failed:
      // Translation pass failed: " and then the provider's text.
      if (!translated) return Failure("Translation to " + action.language + " failed: " + translated.error());
      if (auto visible = require_visible_markdown("Translation", translated->markdown); !visible) {
        return Failure("Translation to " + action.language + " failed: " + visible.error());
      }
      // The English report is kept beside the translation, so it can serve as cached_english for a
      // later translation without repeating pass 1.
      return MeetingSummaryOutput{.markdown = std::move(translated->markdown),
                                  .english_markdown = std::move(pass1.markdown),
                                  .chunk_count = pass1.chunk_count,
                                  .reasoning_stripped = pass1.reasoning_stripped || translated->reasoning_stripped,
                                  .normalization_fallback = false};
    }
  }
  // The switch has no default, so a kind outside the three cases would otherwise run off the end
  // of a function that must return a value.
  return Failure(std::string("Unknown output language decision"));
}

// A requested language other than English wins whatever was detected. Without one, a transcript
// detected as English is left alone, and an absent, unknown or other detected language leads to
// normalization, since the report may have followed the transcript's language.
FinalLanguageAction resolve_final_language_action(const std::optional<std::string>& summary_language,
                                                  const std::optional<std::string>& detected_language) {
  if (auto name = non_english_name(summary_language)) return {FinalLanguageAction::Kind::Translate, std::move(*name)};
  if (detected_language && text::language_name_from_code(*detected_language) == "English") return {FinalLanguageAction::Kind::AlreadyEnglish, {}};
  return {FinalLanguageAction::Kind::NormalizeToEnglish, {}};
}

// The cached text saves pass 1 for translations only. With English or no known language as the
// target it is ignored and the report is made anew; a blank cached text is ignored as well.
std::optional<std::string> resolve_cached_english(const std::optional<std::string>& cached_english,
                                                  const std::optional<std::string>& summary_language) {
  if (!cached_english || brisel_core::text::trim_unicode_space(*cached_english).empty()) return std::nullopt;
  if (!non_english_name(summary_language)) return std::nullopt;
  return cached_english;
}

std::uint64_t chunk_size_for_threshold(std::uint64_t token_threshold) {
  // Compared before subtracting because the values are unsigned: a threshold below the reserve
  // would wrap to a huge size. It becomes 0 here and is raised to the minimum below.
  const std::uint64_t size = token_threshold > kChunkReserveTokens ? token_threshold - kChunkReserveTokens : 0;
  return std::max(size, kMinChunkTokens);
}

// Cuts at character positions, so no multi-byte character is split. With size 100 and overlap 10,
// chunks hold up to 286 characters and share 29: 500 characters without a space become 0 to 286
// and 257 to 500. Empty text or a zero size gives no chunks.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap) {
  log::info(kTarget, "Chunking text with token-based chunk_size: {} and overlap: {}", chunk_size, overlap);
  if (text.empty() || chunk_size == 0) return {};
  const std::uint64_t chunk_chars = chars_for_tokens(chunk_size);
  // An overlap as large as the chunk would move each next chunk on by one character.
  const std::uint64_t overlap_chars = std::min(chars_for_tokens(overlap), chunk_chars / 2);

  // Where each character starts, and the end: positions below are character positions.
  std::vector<std::size_t> at;
  // A character takes at least one byte, so this is enough for every start and the closing entry.
  at.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    at.push_back(i);
    std::size_t len = 0;
    brisel_core::text::decode_at(text, i, &len);
    i += len;
  }
  // The closing entry makes at[n] valid, which the last chunk needs for its end.
  at.push_back(text.size());
  const std::uint64_t n = at.size() - 1;
  if (n <= chunk_chars) {
    log::info(kTarget, "Text is shorter than chunk size, returning as a single chunk.");
    return {std::string(text)};
  }
  // Turns a byte offset into a character position by binary search, which works because the starts
  // are ascending. The offsets passed in lie just after an ASCII needle and so match a character
  // start exactly.
  const auto char_index = [&at](std::size_t byte) {
    return static_cast<std::uint64_t>(std::lower_bound(at.begin(), at.end(), byte) - at.begin());
  };
  // The end just after the last `needle` in [start, end), when more than the overlap lies before it.
  const auto break_after = [&](std::uint64_t start, std::uint64_t end, std::string_view needle) -> std::optional<std::uint64_t> {
    const std::string_view window = text.substr(at[start], at[end] - at[start]);
    const auto found = window.rfind(needle);
    if (found == std::string_view::npos) return std::nullopt;
    const std::uint64_t candidate = char_index(at[start] + found + needle.size());
    // The next chunk starts the overlap before this end, so a break closer than that would not
    // move forward. With an overlap of 29, a sentence ending 20 characters in is refused, while
    // one ending at 200 lets the next chunk start at 171.
    if (candidate - start > overlap_chars) return candidate;
    return std::nullopt;
  };

  std::vector<std::string> chunks;
  std::uint64_t start = 0;
  while (true) {
    // Written as a subtraction because chunk_chars may be saturated at the largest value, where
    // start + chunk_chars would wrap.
    const bool more = chunk_chars < n - start;
    std::uint64_t end = more ? start + chunk_chars : n;
    if (more) {
      // Prefers the last sentence end in the window, then the last space. When neither lies far
      // enough in, the chunk is cut at full length, even inside a word.
      if (auto better = break_after(start, end, ". ")) {
        end = *better;
      } else if (auto space = break_after(start, end, " ")) {
        end = *space;
      }
    }
    chunks.emplace_back(text.substr(at[start], at[end] - at[start]));
    // Must come before the step back by the overlap, which would otherwise add further chunks
    // repeating the tail of the text.
    if (end >= n) break;
    // The first test keeps the unsigned subtraction from wrapping, and start + 1 guarantees that
    // the loop advances.
    start = std::max(end > overlap_chars ? end - overlap_chars : 0, start + 1);
    if (start >= n) break;
  }
  log::info(kTarget, "Created {} chunks from text", chunks.size());
  return chunks;
}

std::expected<text::CleanedMarkdown, std::string> run_markdown_transform(const CallInputs& call, std::string system_prompt,
                                                                        std::string user_prompt, std::string_view label) {
  // A cancel seen before the call gives the bare cancelled text, whereas an error from the call
  // itself gets the label in front.
  if (cancelled(call.cancel)) return cancelled_failure();
  auto answer = cleaned_call(call, std::move(system_prompt), std::move(user_prompt));
  if (!answer) return Failure(std::string(label) + " failed: " + answer.error());
  return answer;
}

std::expected<text::CleanedMarkdown, std::string> normalize_markdown_to_english(const CallInputs& call, std::string_view markdown) {
  return run_markdown_transform(call, normalization_system_prompt(), normalization_user_prompt(markdown), "English normalization pass");
}

// The language is an English name such as "French", as resolve_final_language_action returns it,
// not a code.
std::expected<text::CleanedMarkdown, std::string> translate_markdown(const CallInputs& call, std::string_view markdown,
                                                                    std::string_view language) {
  return run_markdown_transform(call, translation_system_prompt(language), translation_user_prompt(language, markdown), "Translation pass");
}

std::expected<void, std::string> require_visible_markdown(std::string_view label, std::string_view cleaned) {
  // Tested first because reasoning left behind by an unclosed marker would pass as visible text
  // below.
  if (text::contains_reasoning_marker(cleaned)) return Failure(std::string(label) + " contained an unterminated reasoning marker");
  // Heading marks and white space alone show nothing.
  if (!text::has_visible_text(cleaned)) return Failure(std::string(label) + " returned no visible summary content after reasoning removal");
  return {};
}

// With attempts counted from 1, the first failure is retried and the second is not. The limit is
// the literal here; kMaxChunkAttempts only fills the messages in summarise_chunks, so both have to
// change together.
bool should_retry_chunk_failure(int attempt, const sync::CancelToken* cancel) { return attempt <= 1 && !cancelled(cancel); }

std::expected<NormalizedEnglish, std::string> english_markdown_after_normalization_result(
    std::string_view pass1_markdown, const std::expected<text::CleanedMarkdown, std::string>& normalized, const sync::CancelToken* cancel) {
  if (!normalized) {
    // The token decides, not the error text: a cancelled run must end instead of delivering the
    // fallback.
    if (cancelled(cancel)) return Failure(normalized.error());
    log::error(kTarget, "English normalization pass failed; returning pass-1 markdown without hard fail: {}", normalized.error());
    return NormalizedEnglish{.markdown = std::string(pass1_markdown), .reasoning_stripped = false, .fallback = true};
  }
  if (!normalized->markdown.empty()) {
    return NormalizedEnglish{.markdown = normalized->markdown, .reasoning_stripped = normalized->reasoning_stripped, .fallback = false};
  }
  log::warn(kTarget, "English normalization returned no visible content; returning pass-1 markdown");
  // The reasoning flag is kept although the answer's text is dropped; after a failed call there is
  // no answer to take it from, so it is false there.
  return NormalizedEnglish{.markdown = std::string(pass1_markdown), .reasoning_stripped = normalized->reasoning_stripped, .fallback = true};
}

// The first line starting with "# " decides, even when it is blank or a placeholder; later
// headings are not tried. "## Topics" is passed over because its second character is no space, and
// "# # Weekly sync" gives "Weekly sync".
std::optional<std::string> extract_meeting_name_from_markdown(std::string_view markdown) {
  std::size_t from = 0;
  // Position size() is allowed so that the empty line after a final line feed is handled like any
  // other; the missing line feed then ends the loop.
  while (from <= markdown.size()) {
    const std::size_t lf = markdown.find('\n', from);
    std::string_view line = markdown.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 2 && line.starts_with("# ")) {
      while (line.starts_with("# ")) line.remove_prefix(2);
      const std::string_view name = brisel_core::text::trim_unicode_space(line);
      // "# " alone would rename the meeting to nothing.
      if (name.empty() || is_placeholder_title(name)) return std::nullopt;
      return std::string(name);
    }
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return std::nullopt;
}

// The whole trimmed title must match: "[Meeting title]", "<name>" and "UNTITLED" are placeholders,
// "Untitled 2" is not. Blank text gives false, so the caller tests for it separately.
bool is_placeholder_title(std::string_view title) {
  const std::string_view t = brisel_core::text::trim_unicode_space(title);
  // Also protects front() and back() below, which are undefined on an empty view.
  if (t.empty()) return false;
  if ((t.front() == '[' && t.back() == ']') || (t.front() == '<' && t.back() == '>')) return true;
  using brisel_core::text::equals_ignoring_ascii_case;
  return equals_ignoring_ascii_case(t, "untitled") || equals_ignoring_ascii_case(t, "add title here");
}

}  // namespace brisel_core::llm::processor
