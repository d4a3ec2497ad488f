#include "dictionary/prompt.h"

#include <cstdint>

#include "database/repositories/dictionary.h"
#include "log/log.h"

namespace brisel_core::dictionary {
namespace {

constexpr std::string_view kTarget = "brisel_core::dictionary";

}  // namespace

FittedPrompt fit_terms(const std::vector<std::string>& terms, const PromptWindow& window) {
  FittedPrompt fitted;
  for (const auto& term : terms) {
    // The whole candidate is counted, not the term alone: a tokenizer joins pieces across the ", ".
    std::string candidate = fitted.terms == 0 ? term : fitted.text + ", " + term;
    if (window.count_tokens(candidate) > window.max_tokens) continue;
    fitted.text = std::move(candidate);
    ++fitted.terms;
  }
  return fitted;
}

std::optional<std::string> build_initial_prompt(database::Pool& pool, const std::optional<PromptWindow>& window) {
  constexpr std::int64_t kMaxPromptTerms = 50;
  auto terms = database::repositories::dictionary::DictionaryRepository::top_terms(pool, kMaxPromptTerms);
  if (!terms) {
    log::warn(kTarget, "dictionary: failed to build initial prompt: {}", terms.error().display());
    return std::nullopt;
  }
  if (terms->empty()) {
    log::info(kTarget, "📖 dictionary: no terms yet, initial_prompt is empty");
    return std::nullopt;
  }
  // Terms go in as stored: the table already keeps them distinct, and a comma inside one stays.
  // Without a window every term goes in, so only a window can leave none.
  const FittedPrompt prompt = fit_terms(*terms, window ? *window : PromptWindow{SIZE_MAX, [](std::string_view) { return std::size_t{0}; }});
  if (prompt.terms == 0) {
    log::info(kTarget, "📖 dictionary: no term fits the recogniser's prompt of {} tokens, initial_prompt is empty", window->max_tokens);
    return std::nullopt;
  }
  if (prompt.terms < terms->size()) {
    log::info(kTarget, "📖 dictionary: {} of {} term(s) left out to keep the prompt within the recogniser's {} tokens",
              terms->size() - prompt.terms, terms->size(), window->max_tokens);
  }
  // The terms themselves (names among them) stay out of info lines: a log sent for help keeps
  // only how many went in.
  log::info(kTarget, "📖 dictionary: built initial_prompt with {} term(s)", prompt.terms);
  log::debug(kTarget, "📖 dictionary: initial_prompt: {}", prompt.text);
  return prompt.text;
}

}  // namespace brisel_core::dictionary
