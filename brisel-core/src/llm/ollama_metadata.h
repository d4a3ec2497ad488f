// How many tokens of context an Ollama model accepts, asked of its server at most once per model,
// endpoint and cache every time-to-live while answers succeed. Users keep one cache each and put
// their own default in place of a failure; the cache never substitutes a value for a failed request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace brisel_core::llm::ollama_metadata {

// The server asked when the caller names none.
inline constexpr std::string_view kDefaultEndpoint = "http://localhost:11434";
// The context size the readers return when they find nothing.
inline constexpr std::uint64_t kNeutralContextSize = 4000;

struct ModelMetadata {
  std::string model_name;  // as the caller gave it
  std::uint64_t context_size = kNeutralContextSize;
  std::string family;
  std::string parameter_size;
  bool operator==(const ModelMetadata&) const = default;
};

struct FetchOptions {
  // Asked when the caller gives no endpoint (tests point it at a fake server).
  std::string default_endpoint = std::string(kDefaultEndpoint);
  // The whole request, answer included.
  std::chrono::milliseconds timeout{5000};
  // Ends the request within moments; the caller's default then applies.
  const sync::CancelToken* cancel = nullptr;
};

class ModelMetadataCache {
 public:
  explicit ModelMetadataCache(sync::Duration ttl = std::chrono::seconds(300), std::shared_ptr<sync::Clock> clock = nullptr);

  // The stored metadata while it is younger than the time-to-live, else a fresh request whose
  // success is stored. The request runs with no lock held; failures are never stored.
  std::expected<ModelMetadata, std::string> get_or_fetch(std::string_view model, const std::optional<std::string>& endpoint,
                                                         const FetchOptions& options = {});

 private:
  struct CacheEntry {
    ModelMetadata metadata;
    sync::SteadyTime stored;
  };
  sync::Duration ttl_;
  std::shared_ptr<sync::Clock> clock_;
  std::shared_mutex mutex_;
  std::map<std::string, CacheEntry> entries_;
};

// Asks the server's show request once. A status outside 200…299 yields `get_fallback_metadata`.
std::expected<ModelMetadata, std::string> fetch_model_info(std::string_view model, const std::optional<std::string>& endpoint,
                                                           const FetchOptions& options = {});

// The first non-negative integer among "{family}.context_length", "{family}.context_size",
// "context_length" and "context_size", or 4000.
std::uint64_t extract_context_from_model_info(const nlohmann::json& model_info, std::string_view family);

// The number of the modelfile's first "PARAMETER num_ctx N" line, or 4000.
std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile);

// The family table's context size for `text` (lower-cased, first pattern contained wins), or 4000.
std::uint64_t family_context_size(std::string_view text);

// Metadata from the model name alone: the family table's size, the name before its first ":" as
// family, parameter size "unknown".
ModelMetadata get_fallback_metadata(std::string_view model);

}  // namespace brisel_core::llm::ollama_metadata
