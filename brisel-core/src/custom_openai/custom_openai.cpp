#include "custom_openai/custom_openai.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "database/models/json_writer.h"

namespace brisel_core::custom_openai {
namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reader's text.
std::string reader_message(const json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

const char* kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    case json::value_t::number_float: return "a floating point number";
    default: return "an integer";
  }
}

std::string invalid_type(std::string_view key, const json& v, std::string_view expected) {
  return "invalid type: " + std::string(kind_of(v)) + ", expected " + std::string(expected) + " for `" + std::string(key) + "`";
}

}  // namespace

std::expected<CustomOpenAIConfig, std::string> CustomOpenAIConfig::parse(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(reader_message(e));
  }
  if (!doc.is_object()) return std::unexpected("invalid type: " + std::string(kind_of(doc)) + ", expected struct CustomOpenAIConfig");

  CustomOpenAIConfig config;
  for (const char* key : {"endpoint", "model"}) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return std::unexpected(invalid_type(key, *it, "a string"));
    (std::string_view(key) == "endpoint" ? config.endpoint : config.model) = it->get<std::string>();
  }
  if (auto it = doc.find("apiKey"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(invalid_type("apiKey", *it, "a string"));
    config.apiKey = it->get<std::string>();
  }
  if (auto it = doc.find("maxTokens"); it != doc.end() && !it->is_null()) {
    const bool fits = (it->is_number_integer() && it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) &&
                      !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max());
    if (!fits) return std::unexpected(invalid_type("maxTokens", *it, "i32"));
    config.maxTokens = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  for (auto [key, field] : {std::pair{"temperature", &config.temperature}, std::pair{"topP", &config.topP}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_number()) return std::unexpected(invalid_type(key, *it, "f32"));
    *field = static_cast<float>(it->get<double>());
  }
  return config;
}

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
