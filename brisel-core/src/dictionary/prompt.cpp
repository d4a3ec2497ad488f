#include "dictionary/prompt.h"

#include "database/repositories/dictionary.h"
#include "log/log.h"

namespace brisel_core::dictionary {

std::optional<std::string> build_initial_prompt(database::Pool& pool) {
  auto terms = database::repositories::dictionary::DictionaryRepository::list_all(pool);
  if (!terms) {
    log::warn("brisel_core::dictionary", "dictionary: failed to build initial prompt: {}", terms.error().display());
    return std::nullopt;
  }
  if (terms->empty()) return std::nullopt;
  std::string prompt;
  const std::size_t count = std::min<std::size_t>(terms->size(), 50);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) prompt += ", ";
    prompt += (*terms)[i].term;
  }
  return prompt;
}

}  // namespace brisel_core::dictionary
