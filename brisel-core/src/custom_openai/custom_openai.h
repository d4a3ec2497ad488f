// The settings of a custom OpenAI-compatible endpoint, as stored in `settings.customOpenAIConfig`
// and exchanged with the pages. Its key is a secret: the stored text carries "apiKey" null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::custom_openai {

struct CustomOpenAIConfig {
  std::string endpoint{};               // base URL; chat calls append "/chat/completions"
  std::optional<std::string> apiKey{};  // bearer key; secret
  std::string model{};
  std::optional<std::int32_t> maxTokens{};
  std::optional<float> temperature{};
  std::optional<float> topP{};

  // Reads JSON text: an object with "endpoint" and "model" texts; the other members may be
  // missing or null. Fails with the reader's message otherwise (an empty text included).
  static std::expected<CustomOpenAIConfig, std::string> parse(std::string_view text);

  // Compact JSON, keys in field order, every key present, floats in their shortest 32-bit form.
  std::string to_json() const;
};

}  // namespace brisel_core::custom_openai
