/*
 * Fetches the model list with one GET and turns the answer into records. get_openrouter_models
 * runs the request beside a watchdog thread that enforces the overall deadline, then gives a
 * successful body to parse_model_list. That function checks the outer shape and passes each entry
 * to read_entry, which reads its optional fields through optional_member. Reading is strict: one
 * entry of the wrong shape fails the whole list, and its message travels up as the error text.
 */
#include "providers/openrouter.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "http/http_client.h"
#include "sync/cancel_token.h"

namespace app_lib::openrouter {
namespace {

namespace http = brisel_core::http;
using nlohmann::json;

// The list is a few hundred entries; anything near this is not the list.
constexpr std::size_t kMaxBodyBytes = 32u * 1024 * 1024;

// An optional member: absent or null is nothing; another type is refused.
template <typename T>
std::expected<std::optional<T>, std::string> optional_member(const json& object, const char* key) {
  // The result has two layers: the outer one is a type error, the inner one tells an absent value
  // from a present one. That is why callers test the result first and then dereference twice.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
    return std::optional<T>(it->get<std::string>());
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // The parser stores whole numbers without a sign as unsigned, so -1 and 4096.0 are both
    // refused. The range is tested at 64 bits before the cast: 4294967295 passes, while 4294967296
    // would otherwise wrap to 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
      return std::unexpected("invalid value for `" + std::string(key) + "`: expected u32");
    }
    return std::optional<T>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
  } else {
    if (!it->is_object()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a map");
    return std::optional<T>(*it);
  }
}

std::expected<OpenRouterModel, std::string> read_entry(const json& entry) {
  if (!entry.is_object()) return std::unexpected(std::string("invalid type: expected a model entry"));
  auto id = entry.find("id");
  if (id == entry.end()) return std::unexpected(std::string("missing field `id`"));
  if (!id->is_string()) return std::unexpected(std::string("invalid type for `id`: expected a string"));
  OpenRouterModel model;
  model.id = id->get<std::string>();
  // Stays when the name is absent or null; an empty name that was sent replaces it.
  model.name = "Unknown";
  auto name = optional_member<std::string>(entry, "name");
  if (!name) return std::unexpected(name.error());
  auto own_context = optional_member<std::uint32_t>(entry, "context_length");
  if (!own_context) return std::unexpected(own_context.error());
  auto pricing = optional_member<json>(entry, "pricing");
  if (!pricing) return std::unexpected(pricing.error());
  auto top = optional_member<json>(entry, "top_provider");
  if (!top) return std::unexpected(top.error());
  if (*name) model.name = **name;
  std::optional<std::uint32_t> top_context;
  if (*top) {
    auto read = optional_member<std::uint32_t>(**top, "context_length");
    if (!read) return std::unexpected(read.error());
    top_context = *read;
  }
  // The top provider's limit wins over the entry's own, even when it is larger: 128000 there and
  // 200000 on the entry give 128000. With no limit there the entry's 200000 is used, and with
  // neither the field stays empty.
  model.context_length = top_context ? top_context : *own_context;
  if (*pricing) {
    // Prices are kept as the text that was sent, with no conversion. A price sent as a JSON number
    // is an error, not a missing price.
    auto prompt = optional_member<std::string>(**pricing, "prompt");
    auto completion = optional_member<std::string>(**pricing, "completion");
    if (!prompt) return std::unexpected(prompt.error());
    if (!completion) return std::unexpected(completion.error());
    model.prompt_price = *prompt;
    model.completion_price = *completion;
  }
  return model;
}

}  // namespace

void to_json(json& out, const OpenRouterModel& model) {
  // Both arms are json so that the conditional has one type; an empty value keeps its key and goes
  // out as null.
  auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  out = json{{"id", model.id},
             {"name", model.name},
             {"context_length", optional(model.context_length)},
             {"prompt_price", optional(model.prompt_price)},
             {"completion_price", optional(model.completion_price)}};
}

std::expected<std::vector<OpenRouterModel>, std::string> parse_model_list(std::string_view body) {
  // The false turns off exceptions: a malformed body comes back as a discarded value, which the
  // next line tests.
  const json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("Failed to parse JSON response: the body is not JSON"));
  if (!document.is_object()) return std::unexpected(std::string("Failed to parse JSON response: invalid type: expected a map"));
  auto data = document.find("data");
  if (data == document.end()) return std::unexpected(std::string("Failed to parse JSON response: missing field `data`"));
  if (!data->is_array()) return std::unexpected(std::string("Failed to parse JSON response: invalid type for `data`: expected a sequence"));
  std::vector<OpenRouterModel> models;
  models.reserve(data->size());
  for (const auto& entry : *data) {
    // The first bad entry ends the reading and drops the models gathered so far. An empty "data"
    // array is a success with no models.
    auto model = read_entry(entry);
    if (!model) return std::unexpected("Failed to parse JSON response: " + model.error());
    models.push_back(std::move(*model));
  }
  return models;
}

std::expected<std::vector<OpenRouterModel>, std::string> get_openrouter_models(const OpenRouterConfig& config) {
  http::ClientOptions options;
  options.connect_timeout = config.timeout;
  options.no_data_timeout = config.timeout;
  options.max_body_bytes = kMaxBodyBytes;
  const http::HttpClient client(options);

  // A deadline for the whole exchange: a server that trickles bytes must not hold the window.
  brisel_core::sync::CancelToken deadline;
  // Two tokens with opposite directions: `finished` wakes the watchdog, `deadline` cuts off the
  // request.
  brisel_core::sync::CancelToken finished;
  std::thread watchdog([&] {
    if (!finished.wait_for(config.timeout)) deadline.cancel();
  });
  auto response = client.send(http::Request{.method = "GET", .url = http::join_url(config.base_url, "/api/v1/models")}, &deadline);
  // Must come before the join: otherwise a quick answer would still wait until the watchdog's
  // timeout had run out. The join in turn must come before the return, since the thread holds
  // references to both tokens.
  finished.cancel();
  watchdog.join();

  if (!response) {
    const auto& error = response.error();
    // Only the watchdog cancels `deadline`, so a cancelled request is reported as a timeout, for
    // example "no answer within 15000 ms".
    const bool timed_out = error.kind == http::ErrorKind::Cancelled || error.kind == http::ErrorKind::TimedOut;
    return std::unexpected("Failed to make HTTP request: " +
                           (timed_out ? "no answer within " + std::to_string(config.timeout.count()) + " ms" : error.message));
  }
  // Tested before parsing, so an error page is reported by its status and not as bad JSON.
  if (!response->success()) return std::unexpected("HTTP request failed with status: " + http::status_text(response->status));
  return parse_model_list(response->body);
}

}  // namespace app_lib::openrouter
