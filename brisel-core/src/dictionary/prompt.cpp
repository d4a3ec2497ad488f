#include "dictionary/prompt.h"

#include "database/repositories/dictionary.h"
#include "log/log.h"

namespace brisel_core::dictionary {

std::optional<std::string> build_initial_prompt(database::Pool& pool) {
  constexpr std::int64_t kMaxPromptTerms = 50;
  auto terms = database::repositories::dictionary::DictionaryRepository::top_terms(pool, kMaxPromptTerms);
  if (!terms) {
    log::warn("brisel_core::dictionary", "dictionary: failed to build initial prompt: {}", terms.error().display());
    return std::nullopt;
  }
  if (terms->empty()) {
    log::info("brisel_core::dictionary", "📖 dictionary: no terms yet, initial_prompt is empty");
    return std::nullopt;
  }
  // Terms go in as stored: the table already keeps them distinct, and a comma inside one stays.
  std::string prompt;
  for (std::size_t i = 0; i < terms->size(); ++i) {
    if (i) prompt += ", ";
    prompt += (*terms)[i];
  }
  log::info("brisel_core::dictionary", "📖 dictionary: built initial_prompt with {} term(s): {}", terms->size(), prompt);
  return prompt;
}

}  // namespace brisel_core::dictionary
