/*
 * Picks the template from provider and model; a model missing from the catalogue, or one of
 * exactly 1500 MB, gets the standard one.
 */
#include "outcome/template_choice.h"

#include "llm/builtin_models.h"

namespace brisel_core::outcome {

std::string_view outcome_template_for(std::string_view provider, std::string_view model) {
  if (provider == "builtin-ai") {
    if (auto entry = llm::builtin_models::get_model_by_name(model); entry && entry->size_mb < 1500) return "standard_meeting_compact";
  }
  return "standard_meeting";
}

}  // namespace brisel_core::outcome
