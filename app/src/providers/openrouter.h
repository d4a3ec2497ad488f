// The OpenRouter service's public model list, for the model settings.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::openrouter {

struct OpenRouterModel {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> prompt_price;
  std::optional<std::string> completion_price;
  bool operator==(const OpenRouterModel&) const = default;
};
void to_json(nlohmann::json& out, const OpenRouterModel& model);

struct OpenRouterConfig {
  std::string base_url = "https://openrouter.ai";
  // The whole exchange ends after this long: the command that asks waits on the main thread.
  std::chrono::milliseconds timeout{15'000};
};

// The settings key that replaces the service's address (tests and proxies).
inline constexpr const char* kBaseUrlSetting = "openrouter.api_base_url";

// The service's answer as models, in its order; "Failed to parse JSON response: {}" when it is not
// an object whose "data" lists entries with an "id".
std::expected<std::vector<OpenRouterModel>, std::string> parse_model_list(std::string_view body);

// Fetches the list anew (no key, nothing cached). Errors: "Failed to make HTTP request: {}",
// "HTTP request failed with status: {}", "Failed to parse JSON response: {}".
std::expected<std::vector<OpenRouterModel>, std::string> get_openrouter_models(const OpenRouterConfig& config = {});

}  // namespace app_lib::openrouter
