// Finding and reading the JSON object in a model's free-form reply.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ask/answer.h"

namespace brisel_core::ask {

// The first object in the cleaned reply (reasoning and code fences removed) that parses and has
// "found", "answer" or "cited_line_ids"; each "{" is tried in turn, also inside a rejected object.
std::optional<nlohmann::json> extract_json_object(std::string_view reply);

// Each key read on its own; none is required.
ModelReply parse_reply(const nlohmann::json& object);

}  // namespace brisel_core::ask
