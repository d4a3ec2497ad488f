/*
 * Describes to the shared model listing how to ask Anthropic for its models and how to read the
 * answer, and offers the result to the pages as a command. A call builds its config from the
 * settings, then hands it over with the process-wide cache and the page's key. The request path,
 * headers, reader and fallback list travel in one static Provider.
 */
#include "providers/anthropic.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "model_lists/listing.h"

namespace app_lib::anthropic {
namespace {

const model_lists::Provider<AnthropicModel>& provider() {
  static const model_lists::Provider<AnthropicModel> anthropic{
      .label = "Anthropic",
      .target = "app_lib::anthropic",
      .path = "/v1/models",
      .headers = [](const std::string& key) {
        return std::vector<brisel_core::http::Header>{{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
      },
      .read = [](std::string_view body) -> std::expected<std::vector<std::pair<AnthropicModel, bool>>, std::string> {
        // Names in the first list are the ones the loop below dereferences unchecked, so "id" has
        // to stay there; "display_name" may be absent and is copied as an optional.
        auto entries = model_lists::read_data_entries(body, {"id"}, {"display_name", "created_at"});
        if (!entries) return std::unexpected(entries.error());
        std::vector<std::pair<AnthropicModel, bool>> out;
        for (auto& fields : *entries) {
          AnthropicModel model{*fields["id"], fields["display_name"]};
          // Other models are not dropped here, only paired with false. The comparison ignores
          // case, so "Claude-X" counts as chat.
          const bool chat = brisel_core::text::to_lower(model.id).starts_with("claude-");
          out.emplace_back(std::move(model), chat);
        }
        return out;
      },
      .fallback = get_fallback_models,
  };
  return anthropic;
}

std::vector<AnthropicModel> get_anthropic_models(shell::AppHandle& app, std::optional<std::string> api_key) {
  return list_models(model_lists::config_from_settings(app, kBaseUrlSetting, kDefaultBaseUrl), models_cache(), api_key);
}

}  // namespace

void to_json(nlohmann::json& out, const AnthropicModel& model) {
  // An absent name is written as null, so the key is present in every object.
  out = nlohmann::json{{"id", model.id},
                       {"display_name", model.display_name ? nlohmann::json(*model.display_name) : nlohmann::json(nullptr)}};
}

std::vector<AnthropicModel> get_fallback_models() {
  return {{"claude-sonnet-4-5-20250929", "Claude 4.5 Sonnet"},
          {"claude-haiku-4-5-20251001", "Claude 4.5 Haiku"},
          {"claude-opus-4-1-20250805", "Claude 4.1 Opus"},
          {"claude-sonnet-4-20250514", "Claude 4 Sonnet"}};
}

model_lists::ModelsCache<AnthropicModel>& models_cache() {
  static model_lists::ModelsCache<AnthropicModel> cache;
  return cache;
}

std::vector<AnthropicModel> list_models(const model_lists::ListingConfig& config, model_lists::ModelsCache<AnthropicModel>& cache,
                                        const std::optional<std::string>& api_key) {
  return model_lists::list_models(provider(), config, cache, api_key);
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("get_anthropic_models", ipc::Mode::Async, ipc::Area::LanguageModels, get_anthropic_models, "api_key"));
}

}  // namespace app_lib::anthropic
