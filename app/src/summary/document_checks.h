// The checks a stored outcome document passes before it is saved or shown: well formed and free
// of model reasoning (saveable), showing anything at all (classify), and the reasoning cleaned out
// of a document about to be shown (redact). Pure functions over a JSON value.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace app_lib::summary::commands {

enum class CompletedSummaryClass { HasContent, Empty, Invalid };

// A reasoning marker in a "text", "content" or "markdown" string, searched through arrays and
// through "children" and "summary_json"; other members ("english_cache", "blocks", sections) are
// not searched.
bool summary_contains_reasoning_marker(const nlohmann::json& value);
// An object without reasoning markers whose "markdown", when present, is a string and whose
// "summary_json", when present, is an array.
bool summary_is_saveable(const nlohmann::json& value);
bool blocknote_has_visible_text(const nlohmann::json& value);
CompletedSummaryClass classify_completed_summary(const std::optional<nlohmann::json>& value);
// Reasoning removed from "markdown" and "english_cache.markdown"; a flagged document loses its
// top-level "reasoning" member and carries "reasoning_stripped": true.
nlohmann::json redact_flagged_reasoning(nlohmann::json value);

}  // namespace app_lib::summary::commands
