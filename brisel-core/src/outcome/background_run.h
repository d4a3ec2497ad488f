// The body of one write-up run, spawned by process_transcript: settles the model configuration and
// token budget, loads the template, looks up the English cache, refuses a mostly unintelligible
// transcript, generates, stores the result, renames the meeting, calls the outcome hooks and sends
// "outcome-written"; or records the failure or cancellation and sends "outcome-failed". Every way
// out removes the run's registration; every final write is guarded by the run's start stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/date_time.h"
#include "database/pool.h"
#include "llm/client.h"
#include "outcome/env.h"
#include "sync/cancel_token.h"

namespace brisel_core::outcome {

struct RunInputs {
  OutcomeEnv env;
  std::shared_ptr<database::Pool> pool;
  std::string meeting_id;
  std::string text;        // the transcript text
  std::string model;       // provider name, as received
  std::string model_name;
  std::string custom_prompt;
  std::string template_id;
  std::optional<std::string> summary_language;
  std::shared_ptr<sync::CancelToken> token;
  database::DateTimeUtc started;
};

// The refusal of a transcript whose lines are mostly below the confidence threshold.
inline constexpr std::string_view kGarbledTranscriptMessage =
    "most of the audio could not be made out, so a summary would be guesswork. Check the transcript, or record again closer to the "
    "speaker";

// Blocks until the run has ended; meant for a detached thread.
void process_transcript_background(RunInputs inputs);

// The refusal text when at least 3 lines are stored and at least 80 % of them have a confidence
// below 0.5; none otherwise, or when the lines cannot be read.
std::optional<std::string> garbled_transcript_message(database::Pool& pool, std::string_view meeting_id);

// The token budget of a provider and model: 100000 for the cloud services, the context size less
// 300 (at least 0) for a catalogued on-device model or an Ollama model whose metadata is known,
// 1748 for an on-device model outside the catalogue, 4000 for Ollama without metadata. A cancel
// ends the lookup of Ollama's metadata at once (the default budget then).
std::uint64_t token_threshold_for(llm::client::LLMProvider provider, std::string_view model_name, const std::optional<std::string>& ollama_endpoint,
                                  const llm::client::ChatSettings& settings = {}, const sync::CancelToken* cancel = nullptr);

// The custom endpoint's maxTokens as the run hands it on: a value of 0 or below counts as absent.
std::optional<std::uint32_t> usable_max_tokens(std::optional<std::int32_t> stored);

}  // namespace brisel_core::outcome
