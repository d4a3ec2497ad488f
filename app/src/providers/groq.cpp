/*
 * Describes Groq's model list to the shared listing procedure and offers the result as a command.
 * The command takes the service address from the settings and passes the page's key along with the
 * process-wide cache. The static Provider supplies path, headers, reader and fallback, and its
 * reader uses the identifier alone to decide which models can chat.
 */
#include "providers/groq.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "model_lists/listing.h"

namespace app_lib::groq {
namespace {

const model_lists::Provider<GroqModel>& provider() {
  static const model_lists::Provider<GroqModel> groq{
      .label = "Groq",
      .target = "app_lib::groq",
      .path = "/openai/v1/models",
      .headers = [](const std::string& key) { return std::vector<brisel_core::http::Header>{{"Authorization", "Bearer " + key}}; },
      .read = [](std::string_view body) -> std::expected<std::vector<std::pair<GroqModel, bool>>, std::string> {
        // "id" is dereferenced unchecked below and so must stay in the first list. "object" is
        // asked for there too, although its value is not used.
        auto entries = model_lists::read_data_entries(body, {"id", "object"}, {"owned_by"});
        if (!entries) return std::unexpected(entries.error());
        std::vector<std::pair<GroqModel, bool>> out;
        for (auto& fields : *entries) {
          GroqModel model{*fields["id"], fields["owned_by"]};
          const bool chat = is_chat_model(model.id);
          out.emplace_back(std::move(model), chat);
        }
        return out;
      },
      .fallback = get_fallback_models,
  };
  return groq;
}

std::vector<GroqModel> get_groq_models(shell::AppHandle& app, std::optional<std::string> api_key) {
  return list_models(model_lists::config_from_settings(app, kBaseUrlSetting, kDefaultBaseUrl), models_cache(), api_key);
}

}  // namespace

void to_json(nlohmann::json& out, const GroqModel& model) {
  out = nlohmann::json{{"id", model.id}, {"owned_by", model.owned_by ? nlohmann::json(*model.owned_by) : nlohmann::json(nullptr)}};
}

bool is_chat_model(std::string_view id) {
  // Each word is searched for anywhere in the lower-cased identifier, so "Llama-Guard-3" is
  // refused through "guard". A new kind of model counts as chat until a word for it is added here.
  const std::string lower = brisel_core::text::to_lower(id);
  for (std::string_view excluded : {"whisper", "embed", "guard", "tool-use"}) {
    if (lower.find(excluded) != std::string::npos) return false;
  }
  return true;
}

std::vector<GroqModel> get_fallback_models() { return {GroqModel{"llama-3.3-70b-versatile", std::nullopt}}; }

model_lists::ModelsCache<GroqModel>& models_cache() {
  // Built on the first call and shared by every later one.
  static model_lists::ModelsCache<GroqModel> cache;
  return cache;
}

std::vector<GroqModel> list_models(const model_lists::ListingConfig& config, model_lists::ModelsCache<GroqModel>& cache,
                                   const std::optional<std::string>& api_key) {
  return model_lists::list_models(provider(), config, cache, api_key);
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("get_groq_models", ipc::Mode::Async, ipc::Area::LanguageModels, get_groq_models, "api_key"));
}

}  // namespace app_lib::groq
