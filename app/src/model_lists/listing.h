// The one procedure by which the cloud providers' model lists are fetched for the pages: a key or
// the fallback list, a fresh cached list, else one request whose chat models are kept and cached.
// Every path ends in a list; a failure only costs a warn line and gives the fallback.
// Included only by the provider modules (groq, openai, anthropic).
#pragma once

#include <chrono>
#include <expected>
#include <initializer_list>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "log/log.h"
#include "sync/clock.h"
#include "text/unicode.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::model_lists {

// Where one provider's list is asked for; tests point it at a fake server.
struct ListingConfig {
  std::string base_url;
  // The whole exchange, from connecting until the body is read.
  std::chrono::milliseconds timeout{5000};
};

// The provider's address: the app setting `setting` when the database is open and holds an http(s)
// address, else `default_base`.
ListingConfig config_from_settings(shell::AppHandle& app, const char* setting, std::string_view default_base);

// The entries of an answer {"data": [ {...}, ... ]}, read strictly: each entry's `required` keys
// must be strings, its `optional` keys strings or null (absent reads as null); a named key given
// twice, a wrong type or text after the JSON value refuses the whole answer. Other keys are ignored.
using Fields = std::map<std::string, std::optional<std::string>, std::less<>>;
std::expected<std::vector<Fields>, std::string> read_data_entries(std::string_view body, std::initializer_list<std::string_view> required,
                                                                  std::initializer_list<std::string_view> optional);

// One provider's process-wide slot: the last list fetched, whatever key fetched it.
template <typename Record>
class ModelsCache {
 public:
  explicit ModelsCache(std::shared_ptr<brisel_core::sync::Clock> clock = nullptr)
      : clock_(clock ? std::move(clock) : brisel_core::sync::system_clock()) {}

  // A copy of the list while it is younger than 300 s.
  std::optional<std::vector<Record>> fresh() const {
    std::shared_lock read(mutex_);
    if (!entry_) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - entry_->stored);
    if (age >= std::chrono::seconds(300)) return std::nullopt;
    return entry_->models;
  }
  void store(std::vector<Record> models) {
    std::unique_lock write(mutex_);
    entry_ = Entry{std::move(models), clock_->now()};
  }

 private:
  struct Entry {
    std::vector<Record> models;
    brisel_core::sync::SteadyTime stored;
  };
  std::shared_ptr<brisel_core::sync::Clock> clock_;
  mutable std::shared_mutex mutex_;
  std::optional<Entry> entry_;
};

// What differs between the providers.
template <typename Record>
struct Provider {
  std::string_view label;   // "Groq", "OpenAI", "Anthropic": in the log lines
  std::string_view target;  // the module's log target
  std::string_view path;    // the list's path under the base address
  std::function<std::vector<brisel_core::http::Header>(const std::string& key)> headers;
  // The answer's entries in the service's order, each with whether its identifier is a chat
  // model; an unreadable answer is the reader's description.
  std::function<std::expected<std::vector<std::pair<Record, bool>>, std::string>(std::string_view body)> read;
  std::function<std::vector<Record>()> fallback;
};

// The listing procedure: never fails.
template <typename Record>
std::vector<Record> list_models(const Provider<Record>& provider, const ListingConfig& config, ModelsCache<Record>& cache,
                                const std::optional<std::string>& api_key) {
  namespace log = brisel_core::log;
  namespace http = brisel_core::http;
  const std::string key = api_key ? std::string(brisel_core::text::trim_unicode_space(*api_key)) : std::string();
  if (key.empty()) {
    log::info(provider.target, "No {} API key provided, returning fallback models", provider.label);
    return provider.fallback();
  }
  if (auto cached = cache.fresh()) {
    log::info(provider.target, "Returning cached {} models ({} models)", provider.label, cached->size());
    return *cached;
  }
  log::info(provider.target, "Fetching {} models from API...", provider.label);
  http::ClientOptions options;
  options.connect_timeout = config.timeout;
  options.no_data_timeout = config.timeout;
  options.total_timeout = config.timeout;
  const http::HttpClient client(options);
  auto answer = client.send(http::Request{.url = http::join_url(config.base_url, provider.path), .headers = provider.headers(key)});
  if (!answer && !answer.error().head_received) {
    log::warn(provider.target, "Failed to fetch {} models: {}. Using fallback.", provider.label, answer.error().message);
    return provider.fallback();
  }
  if (!answer) {
    log::warn(provider.target, "Failed to parse {} response: {}. Using fallback.", provider.label, answer.error().message);
    return provider.fallback();
  }
  if (!answer->success()) {
    log::warn(provider.target, "{} API returned status {}. Using fallback models.", provider.label, http::status_text(answer->status));
    return provider.fallback();
  }
  auto entries = provider.read(answer->body);
  if (!entries) {
    log::warn(provider.target, "Failed to parse {} response: {}. Using fallback.", provider.label, entries.error());
    return provider.fallback();
  }
  std::vector<Record> kept;
  for (auto& [record, chat] : *entries) {
    if (chat) kept.push_back(std::move(record));
  }
  if (kept.empty()) {
    log::warn(provider.target, "No chat models returned from {} API. Using fallback.", provider.label);
    return provider.fallback();
  }
  log::info(provider.target, "Fetched {} {} models from API", kept.size(), provider.label);
  cache.store(kept);
  return kept;
}

}  // namespace app_lib::model_lists
