/*
 * Carries one write-up from its settings to its stored end state, on the thread that calls it.
 * process_transcript_background leads: settle_model turns the provider name into key, endpoint and
 * sampling values, and token_threshold_for turns the provider and model into a budget. Those
 * values, with the fingerprint of the loaded template, form the cache source, so they must be
 * settled before cached_english looks for a reusable report. The same source is then stored with
 * the new result by finish_success, which is what lets a later run compare itself with this one.
 * Runs in one process share the Ollama metadata cache.
 */
#include "outcome/background_run.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "database/repositories/transcript_confidence.h"
#include "llm/builtin_models.h"
#include "llm/config.h"
#include "llm/ollama_metadata.h"
#include "llm/processor.h"
#include "llm/summary_language.h"
#include "llm/templates/loader.h"
#include "log/log.h"
#include "meeting_markdown/meeting_markdown.h"
#include "outcome/english_cache.h"
#include "outcome/result_document.h"
#include "outcome/run_control.h"

namespace brisel_core::outcome {
namespace {

// Tokens held back from a model's known context size before the rest becomes the budget.
constexpr std::uint64_t kContextReserve = 300;
// Equals the context of 2048 named in the warning below less the reserve of 300, so a change of
// the reserve should be carried over here by hand.
constexpr std::uint64_t kBuiltinDefaultThreshold = 1748;
constexpr std::uint64_t kOllamaDefaultThreshold = 4000;
constexpr std::uint64_t kCloudThreshold = 100000;
constexpr auto kOllamaMetadataTtl = std::chrono::seconds(300);

using database::repositories::meeting::MeetingsRepository;
using database::repositories::summary::SummaryProcessesRepository;
using llm::client::LLMProvider;

// The outcome pipeline's own Ollama metadata cache, kept for the life of the process.
llm::ollama_metadata::ModelMetadataCache& metadata_cache() {
  // Built on the first call; the language guarantees a single initialisation even when two runs
  // arrive here at once.
  static llm::ollama_metadata::ModelMetadataCache cache(kOllamaMetadataTtl);
  return cache;
}

// A failed lookup is logged and turned into none, so it costs the run its exact budget but does
// not end it.
std::optional<std::uint64_t> ollama_context_size(std::string_view model, const std::optional<std::string>& endpoint,
                                                 const llm::client::ChatSettings& settings, const sync::CancelToken* cancel) {
  llm::ollama_metadata::FetchOptions options;
  // `endpoint` may be none, so the host from the chat settings goes along as the default.
  options.default_endpoint = settings.hosts.ollama;
  options.cancel = cancel;
  auto metadata = metadata_cache().get_or_fetch(model, endpoint, options);
  if (!metadata) {
    log::warn(kTarget, "Ollama metadata of {} not available: {}", model, metadata.error());
    return std::nullopt;
  }
  return metadata->context_size;
}

// The comparison comes first because the subtraction is unsigned: 200 less 300 would wrap to a
// number near 2^64 instead of stopping at 0. A context of 8192 gives 7892, one of 300 gives 0.
std::uint64_t less_reserve(std::uint64_t context) { return context > kContextReserve ? context - kContextReserve : 0; }

// The cached English report of the previous result, when it may be reused.
std::optional<std::string> cached_english(database::Pool& pool, const RunInputs& in, const SummaryCacheSource& source) {
  // The answer has three layers: a read error, no row for the meeting, and a row without a result.
  // The first is logged, the other two are ordinary and pass silently; each of them leads to a
  // full first pass.
  auto row = SummaryProcessesRepository::get_summary_data(pool, in.meeting_id);
  if (!row) {
    log::warn(kTarget, "Could not read the previous result of meeting_id={} ({}); running a full first pass", in.meeting_id,
              row.error().display());
    return std::nullopt;
  }
  if (!*row || !(*row)->result) return std::nullopt;
  // An error here means that the stored text does not parse. A report that parses but does not fit
  // this run comes back as a success holding none.
  auto cached = extract_cached_english_markdown(*(*row)->result, source, in.summary_language);
  if (!cached) {
    log::warn(kTarget, "Cached summary result for meeting_id={} is not valid JSON ({}); ignoring cache.", in.meeting_id, cached.error());
    return std::nullopt;
  }
  return *cached;
}

// What the run settles before it generates; a text when it must fail.
struct Settled {
  LLMProvider provider = LLMProvider::OpenAI;
  // Stays empty for Ollama and the on-device model, and for a custom endpoint stored without a
  // key.
  std::string api_key;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_endpoint;
  // This and the two sampling values are filled from the custom endpoint's configuration and stay
  // none for the other providers.
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

// Returns the values for the provider named in `in.model`, or the text the run fails with. Fields
// that do not belong to the chosen provider keep their defaults; they enter the cache source too,
// so a leftover from another provider would cause needless misses.
std::expected<Settled, std::string> settle_model(database::Pool& pool, const RunInputs& in) {
  Settled s;
  auto provider = llm::client::provider_from_str(in.model);
  if (!provider) return std::unexpected(provider.error());
  s.provider = *provider;
  switch (s.provider) {
    case LLMProvider::OpenAI:
    case LLMProvider::Claude:
    case LLMProvider::Groq:
    case LLMProvider::OpenRouter: {
      // The key store pointer may be empty, so it is tested before it is dereferenced.
      if (!in.env.secrets) return std::unexpected("Failed to retrieve API key for " + in.model + ": no key store");
      auto key = llm::config::get_api_key(pool, *in.env.secrets, in.model);
      if (!key) return std::unexpected("Failed to retrieve API key for " + in.model + ": " + key.error().display());
      // A read that succeeds can still bring no key; an empty stored key counts as none, so the
      // run stops here and not at the service.
      if (!*key || (*key)->empty()) return std::unexpected("API key not found for " + in.model);
      s.api_key = std::move(**key);
      break;
    }
    case LLMProvider::Ollama: {
      auto config = llm::config::get_model_config(pool);
      if (!config) {
        // Only a warning: the endpoint stays none and the run goes on with the default host.
        log::warn(kTarget, "Could not read the Ollama endpoint: {}", config.error().display());
      } else if (*config) {
        s.ollama_endpoint = (*config)->ollama_endpoint;
      }
      break;
    }
    case LLMProvider::CustomOpenAI: {
      if (!in.env.secrets) return std::unexpected(std::string("Failed to retrieve custom OpenAI config: no key store"));
      auto config = llm::config::get_custom_openai_config(pool, *in.env.secrets);
      if (!config) return std::unexpected("Failed to retrieve custom OpenAI config: " + config.error().display());
      if (!*config) return std::unexpected(std::string("Custom OpenAI provider selected but no configuration found"));
      s.custom_endpoint = (*config)->endpoint;
      s.max_tokens = usable_max_tokens((*config)->maxTokens);
      s.temperature = (*config)->temperature;
      s.top_p = (*config)->topP;
      // A missing key is accepted here, unlike for the cloud services above, and travels on as
      // empty text.
      s.api_key = (*config)->apiKey.value_or(std::string());
      break;
    }
    case LLMProvider::BuiltInAI: break;
  }
  return s;
}

// The finishing steps after a successful generation.
void finish_success(const RunInputs& in, llm::processor::MeetingSummaryOutput output, SummaryCacheSource source, double processing_time) {
  database::Pool& pool = *in.pool;
  // Building the document can itself fail, for example when no visible text is left after
  // cleaning; the run is then recorded as failed although the generation succeeded.
  auto value = build_summary_result_json(output.markdown, output.english_markdown, std::move(source), in.summary_language,
                                         output.reasoning_stripped, output.normalization_fallback);
  if (!value) {
    summary_service::update_process_failed(in.env, pool, in.meeting_id, in.started, value.error());
    return;
  }
  // The outcome's name is the meeting's from the moment the outcome counts as written.
  auto name = llm::processor::extract_meeting_name_from_markdown(output.markdown);
  // An empty name becomes none, so the update below is not handed an empty title for the meeting.
  if (name && name->empty()) name.reset();
  auto completed = SummaryProcessesRepository::update_process_completed(pool, in.meeting_id, in.started, *value,
                                                                        static_cast<std::int64_t>(output.chunk_count), processing_time,
                                                                        name ? std::optional<std::string_view>(*name) : std::nullopt);
  if (!completed) {
    // Left pending, the page would show "writing" until the next start or start-up. Fail the run
    // instead (still guarded, so a newer run is untouched) and tell the page.
    log::error(kTarget, "Failed to store the summary of meeting_id={}: {}", in.meeting_id, completed.error().display());
    summary_service::update_process_failed(in.env, pool, in.meeting_id, in.started,
                                           "Failed to save the summary: " + completed.error().display());
    return;
  }
  // False without an error means that the start stamp no longer matched. Returning here keeps the
  // title sync, the hook and the event from announcing a result that was not stored.
  if (!*completed) {
    log::warn(kTarget, "Skipped a stale completion of meeting_id={}", in.meeting_id);
    return;
  }
  // metadata.json carries the name too; left behind, it would contradict the database.
  if (name) meeting_markdown::sync_metadata_title(pool, in.meeting_id, *name);
  if (in.env.hooks) in.env.hooks->outcome_written(in.pool, in.meeting_id);
  in.env.emit_outcome_written(in.meeting_id);
}

}  // namespace

// The sign is tested before the cast, since -1 would otherwise turn into 4294967295.
std::optional<std::uint32_t> usable_max_tokens(std::optional<std::int32_t> stored) {
  if (!stored || *stored <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(*stored);
}

std::uint64_t token_threshold_for(LLMProvider provider, std::string_view model_name, const std::optional<std::string>& ollama_endpoint,
                                  const llm::client::ChatSettings& settings, const sync::CancelToken* cancel) {
  switch (provider) {
    case LLMProvider::BuiltInAI: {
      if (auto model = llm::builtin_models::get_model_by_name(model_name)) return less_reserve(model->context_size);
      log::warn(kTarget, "On-device model {} is not in the catalogue; using the default context of 2048", model_name);
      return kBuiltinDefaultThreshold;
    }
    case LLMProvider::Ollama: {
      // May wait on the network when the metadata is not cached, which is why the cancel token is
      // passed down.
      if (auto context = ollama_context_size(model_name, ollama_endpoint, settings, cancel)) return less_reserve(*context);
      return kOllamaDefaultThreshold;
    }
    // Also takes the custom endpoint, which therefore gets the same budget as the cloud services.
    default: return kCloudThreshold;
  }
}

// Any read failure gives none, so trouble with the database does not refuse a transcript by
// itself.
std::optional<std::string> garbled_transcript_message(database::Pool& pool, std::string_view meeting_id) {
  // Declared outside the block so that the connection goes out of scope before for_meeting works
  // with the same pool.
  database::DbResult<std::int64_t> lines = 0;
  {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    lines = (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n FROM transcripts WHERE meeting_id = ?", {meeting_id},
                                             [](const database::Row& row) { return row.integer("n"); });
  }
  if (!lines) return std::nullopt;
  auto stored = database::repositories::transcript_confidence::for_meeting(pool, meeting_id);
  if (!stored) return std::nullopt;
  std::uint64_t low = 0;
  for (const auto& [id, record] : *stored) {
    // A line without a confidence value is not counted as low, yet it still counts in the total
    // and so weighs against a refusal.
    if (record.confidence && *record.confidence < 0.5F) ++low;
  }
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(*lines, 0));
  // The 80 % test in whole numbers: 4 low lines of 5 give 20 >= 20 and are refused, 2 of 3 give 10
  // >= 12 and pass. The minimum of 3 keeps one or two poor lines from deciding.
  if (total >= 3 && low * 5 >= total * 4) return std::string(kGarbledTranscriptMessage);
  return std::nullopt;
}

void process_transcript_background(RunInputs in) {
  // A steady clock, so a change of the system time does not distort the duration.
  const auto clock = std::chrono::steady_clock::now();
  database::Pool& pool = *in.pool;
  // Records the failure and removes the registration in one call, so the early returns below need
  // not reach the cleanup at the end.
  auto fail = [&](std::string_view text) { summary_service::fail_and_cleanup(in.env, pool, in.meeting_id, in.started, text); };

  auto settled = settle_model(pool, in);
  if (!settled) return fail(settled.error());
  const std::uint64_t threshold =
      token_threshold_for(settled->provider, in.model_name, settled->ollama_endpoint, in.env.chat_settings, in.token.get());

  // A language already stored for the meeting wins; the text is examined only when there is none.
  std::optional<std::string> detected = llm::summary_language::read_detected_summary_language(pool, in.meeting_id);
  if (!detected) detected = llm::summary_language::detect_summary_language_from_text(in.text);

  auto loaded = llm::templates::loader::get_template(in.template_id);
  if (!loaded) return fail("Failed to load template '" + in.template_id + "': " + loaded.error());

  // Takes the template's fingerprint while `loaded` is still whole; the template is moved into the
  // request further down.
  SummaryCacheSource source = build_summary_cache_source(in.text, in.custom_prompt, in.template_id, template_cache_fingerprint(*loaded),
                                                         threshold, in.model, in.model_name, settled->ollama_endpoint,
                                                         settled->custom_endpoint, settled->max_tokens, settled->temperature,
                                                         settled->top_p);
  std::optional<std::string> cached = cached_english(pool, in, source);

  // Tested before generation starts, so a refused transcript costs no model call.
  if (auto refusal = garbled_transcript_message(pool, in.meeting_id)) return fail(*refusal);

  http::HttpClient http(llm::client::chat_client_options());
  // The request carries a plain pointer to the cancel token and a chat function made from `http`;
  // `in` and `http` both live until this function returns, past the end of generation.
  llm::processor::SummaryRequest request{
      .call = {.provider = settled->provider,
               .model_name = in.model_name,
               .api_key = settled->api_key,
               .ollama_endpoint = settled->ollama_endpoint,
               .custom_openai_endpoint = settled->custom_endpoint,
               .max_tokens = settled->max_tokens,
               .temperature = settled->temperature,
               .top_p = settled->top_p,
               .cancel = in.token.get(),
               .chat = llm::processor::chat_through(http, in.env.builtin.get(), in.env.chat_settings)},
      .transcript = in.text,
      .custom_prompt = in.custom_prompt,
      .template_id = in.template_id,
      .summary_template = std::move(*loaded),
      .token_threshold = threshold,
      .summary_language = in.summary_language,
      .detected_language = detected,
      .cached_english = std::move(cached)};
  auto generated = llm::processor::generate_meeting_summary(request);
  // Seconds since entry, so settling, template loading and the cache lookup are included and
  // storing is not.
  const double processing_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock).count();

  // Success is tested before the token: a cancel that arrives after the text is complete does not
  // discard it. Only a failed generation with the token set counts as cancelled.
  if (generated) {
    finish_success(in, std::move(*generated), std::move(source), processing_time);
  } else if (in.token->is_cancelled()) {
    auto cancelled = SummaryProcessesRepository::update_process_cancelled(pool, in.meeting_id, in.started);
    if (!cancelled) {
      log::error(kTarget, "Failed to record the cancellation of meeting_id={}: {}", in.meeting_id, cancelled.error().display());
    } else if (!*cancelled) {
      // A newer run owns the row, so no event is sent; it would reach the page as a failure of
      // that run.
      log::info(kTarget, "Skipped a stale cancellation of meeting_id={}", in.meeting_id);
    } else {
      log::info(kTarget, "Summary generation cancelled for meeting_id={}", in.meeting_id);
      in.env.emit_outcome_failed(in.meeting_id, generated.error());
    }
  } else {
    summary_service::update_process_failed(in.env, pool, in.meeting_id, in.started, generated.error());
  }
  // Shared by the three outcomes above, none of which removes the registration itself.
  summary_service::cleanup_cancellation_token(in.meeting_id, in.started);
}

}  // namespace brisel_core::outcome
