/*
 * Converts the endpoint settings between JSON text and a struct, checking types strictly on the
 * way in. Reading goes from syntax to object shape, then repeated keys, then each member, and the
 * first problem found is returned as the error text. Nothing half-filled escapes, because the
 * struct is returned only after every check has passed. Writing goes through the shared object
 * writer and cannot report an error.
 */
#include "custom_openai/custom_openai.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "database/models/json_writer.h"
#include "text/json_read.h"

namespace brisel_core::custom_openai {

namespace json_read = text::json_read;
using nlohmann::json;
using json_read::invalid_type;
using json_read::kind_of;

std::expected<CustomOpenAIConfig, std::string> CustomOpenAIConfig::parse(std::string_view text) {
  auto parsed = json_read::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected("invalid type: " + std::string(kind_of(doc)) + ", expected struct CustomOpenAIConfig");
  if (auto twice = json_read::duplicated(doc, {"endpoint", "apiKey", "model", "maxTokens", "temperature", "topP"})) {
    return std::unexpected(json_read::duplicate_field(*twice));
  }

  CustomOpenAIConfig config;
  // Both are required, and null is refused as a wrong type; an empty string passes.
  for (const char* key : {"endpoint", "model"}) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::unexpected(json_read::missing_field(key));
    if (!it->is_string()) return std::unexpected(invalid_type(key, *it, "a string"));
    (std::string_view(key) == "endpoint" ? config.endpoint : config.model) = it->get<std::string>();
  }
  // Null counts as missing here and for the members below, leaving the optional empty.
  if (auto it = doc.find("apiKey"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(invalid_type("apiKey", *it, "a string"));
    config.apiKey = it->get<std::string>();
  }
  if (auto it = doc.find("maxTokens"); it != doc.end() && !it->is_null()) {
    // The unsigned test catches values too big for int64: 18446744073709551615 would convert to -1
    // and pass the range test. A number written as 40.0 is not an integer and fails too.
    const bool fits = (it->is_number_integer() && it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) &&
                      !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max());
    if (!fits) return std::unexpected(invalid_type("maxTokens", *it, "i32"));
    config.maxTokens = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  for (auto [key, field] : {std::pair{"temperature", &config.temperature}, std::pair{"topP", &config.topP}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    // Whole numbers are accepted as well, so 1 is stored as 1.0f; no range is enforced.
    if (!it->is_number()) return std::unexpected(invalid_type(key, *it, "f32"));
    *field = static_cast<float>(it->get<double>());
  }
  return config;
}

// The key is written as held, so text that must not carry it needs apiKey emptied first.
std::string CustomOpenAIConfig::to_json() const {
  std::string out;
  database::models::json::ObjectWriter w(out);
  w.text("endpoint", endpoint).text("apiKey", apiKey).text("model", model);
  w.integer("maxTokens", maxTokens ? std::optional<std::int64_t>(*maxTokens) : std::nullopt);
  w.real32("temperature", temperature).real32("topP", topP);
  w.close();
  return out;
}

}  // namespace brisel_core::custom_openai
