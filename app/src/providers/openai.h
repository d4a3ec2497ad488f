// The chat models OpenAI offers, for the model settings: fetched with the page's key, kept 300 s,
// and the fallback list whenever that fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::ipc {
class CommandTable;
}
namespace app_lib::model_lists {
struct ListingConfig;
template <typename Record>
class ModelsCache;
}  // namespace app_lib::model_lists

namespace app_lib::openai {

struct OpenAIModel {
  std::string id;
  bool operator==(const OpenAIModel&) const = default;
};
void to_json(nlohmann::json& out, const OpenAIModel& model);

// The settings key that replaces the service's address (tests and proxies).
inline constexpr const char* kBaseUrlSetting = "openai.api_base_url";
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com";

// True for identifiers that start with "gpt-", "o1-", "o3-", "o4-" or "chatgpt-" and name no
// embedding, speech, image, legacy completion, instruct, realtime or audio model.
bool is_chat_model(std::string_view id);
std::vector<OpenAIModel> get_fallback_models();

// The process-wide slot.
model_lists::ModelsCache<OpenAIModel>& models_cache();

// The listing procedure against `config`, with `cache` as the slot.
std::vector<OpenAIModel> list_models(const model_lists::ListingConfig& config, model_lists::ModelsCache<OpenAIModel>& cache,
                                   const std::optional<std::string>& api_key);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::openai
