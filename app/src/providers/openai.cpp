/*
 * Describes OpenAI to the shared model listing and leaves the procedure itself to it. The provider
 * record holds the path, the bearer header, the body reader and the fallback list; list_models
 * hands it over with a config and a cache slot. The page's command builds its config from the
 * settings and uses the process-wide slot, while other callers may pass a slot of their own.
 */
#include "providers/openai.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "model_lists/listing.h"

namespace app_lib::openai {
namespace {

const model_lists::Provider<OpenAIModel>& provider() {
  static const model_lists::Provider<OpenAIModel> openai{
      .label = "OpenAI",
      .target = "app_lib::openai",
      .path = "/v1/models",
      .headers = [](const std::string& key) { return std::vector<brisel_core::http::Header>{{"Authorization", "Bearer " + key}}; },
      .read = [](std::string_view body) -> std::expected<std::vector<std::pair<OpenAIModel, bool>>, std::string> {
        // "id" has to stay among these names: the loop dereferences its value without a check.
        auto entries = model_lists::read_data_entries(body, {"id", "object", "owned_by"}, {});
        if (!entries) return std::unexpected(entries.error());
        std::vector<std::pair<OpenAIModel, bool>> out;
        for (auto& fields : *entries) {
          OpenAIModel model{*fields["id"]};
          // Judged before the move below, which leaves model.id unspecified.
          const bool chat = is_chat_model(model.id);
          out.emplace_back(std::move(model), chat);
        }
        return out;
      },
      .fallback = get_fallback_models,
  };
  return openai;
}

std::vector<OpenAIModel> get_openai_models(shell::AppHandle& app, std::optional<std::string> api_key) {
  return list_models(model_lists::config_from_settings(app, kBaseUrlSetting, kDefaultBaseUrl), models_cache(), api_key);
}

}  // namespace

void to_json(nlohmann::json& out, const OpenAIModel& model) { out = nlohmann::json{{"id", model.id}}; }

// Works on a lowercase copy, so case does not matter. A prefix is required first, then an excluded
// word anywhere refuses the id: "gpt-4o-realtime-preview" passes on "gpt-" and falls on
// "realtime".
bool is_chat_model(std::string_view id) {
  const std::string lower = brisel_core::text::to_lower(id);
  if (lower.size() < 3) return false;
  bool prefixed = false;
  // The hyphen is part of each prefix, so a bare "gpt4" does not count. "chatgpt-" needs its own
  // entry because only the start of the id is compared.
  for (std::string_view prefix : {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"}) prefixed = prefixed || lower.starts_with(prefix);
  if (!prefixed) return false;
  for (std::string_view excluded : {"embedding", "tts", "whisper", "dall-e", "babbage", "davinci", "instruct", "realtime", "audio"}) {
    if (lower.find(excluded) != std::string::npos) return false;
  }
  return true;
}

std::vector<OpenAIModel> get_fallback_models() {
  std::vector<OpenAIModel> models;
  for (const char* id : {"gpt-5", "gpt-5-mini", "gpt-4o", "gpt-4.1", "gpt-4-turbo", "gpt-3.5-turbo", "gpt-4o-2024-11-20",
                         "gpt-4o-2024-08-06", "gpt-4o-mini-2024-07-18", "gpt-4.1-2025-04-14", "gpt-4.1-nano-2025-04-14",
                         "gpt-4.1-mini-2025-04-14", "o4-mini-2025-04-16", "o3-2025-04-16", "o3-mini-2025-01-31", "o1-2024-12-17",
                         "o1-mini-2024-09-12", "gpt-4-turbo-2024-04-09", "gpt-4-0125-Preview", "gpt-4-vision-preview",
                         "gpt-4-1106-Preview", "gpt-3.5-turbo-0125", "gpt-3.5-turbo-1106"}) {
    models.push_back(OpenAIModel{id});
  }
  return models;
}

model_lists::ModelsCache<OpenAIModel>& models_cache() {
  // Built on the first call, which C++ makes thread-safe; later calls get the same object.
  static model_lists::ModelsCache<OpenAIModel> cache;
  return cache;
}

std::vector<OpenAIModel> list_models(const model_lists::ListingConfig& config, model_lists::ModelsCache<OpenAIModel>& cache,
                                     const std::optional<std::string>& api_key) {
  return model_lists::list_models(provider(), config, cache, api_key);
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("get_openai_models", ipc::Mode::Async, ipc::Area::LanguageModels, get_openai_models, "api_key"));
}

}  // namespace app_lib::openai
