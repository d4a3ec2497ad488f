// The chat models Groq offers, for the model settings: fetched with the page's key, kept 300 s,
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

namespace app_lib::groq {

struct GroqModel {
  std::string id;
  std::optional<std::string> owned_by;
  bool operator==(const GroqModel&) const = default;
};
void to_json(nlohmann::json& out, const GroqModel& model);

// The settings key that replaces the service's address (tests and proxies).
inline constexpr const char* kBaseUrlSetting = "groq.api_base_url";
inline constexpr std::string_view kDefaultBaseUrl = "https://api.groq.com";

// False for speech, embedding, guard and tool-use models; true for every other identifier.
bool is_chat_model(std::string_view id);
std::vector<GroqModel> get_fallback_models();

// The process-wide slot.
model_lists::ModelsCache<GroqModel>& models_cache();

// The listing procedure against `config`, with `cache` as the slot.
std::vector<GroqModel> list_models(const model_lists::ListingConfig& config, model_lists::ModelsCache<GroqModel>& cache,
                                   const std::optional<std::string>& api_key);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::groq
