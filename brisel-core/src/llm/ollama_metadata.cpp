/*
 * Finds a model's context size by posting to an Ollama server's show path, with a cache in front.
 * get_or_fetch looks under a shared lock, calls fetch_model_info with no lock held, and stores a
 * success under an exclusive one. The size is sought in model_info, then in the modelfile, then in
 * the family table, with kNeutralContextSize passed between these steps as the sign that nothing
 * was found. An error status falls back to the model name alone, while transport and parse
 * failures return as error text.
 */
#include "llm/ollama_metadata.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <charconv>
#include <mutex>

#include "http/http_client.h"
#include "log/log.h"
#include "text/json_read.h"
#include "text/unicode.h"

namespace brisel_core::llm::ollama_metadata {
namespace {

constexpr std::string_view kTarget = "brisel_core::llm::ollama_metadata";
using nlohmann::json;

// The pattern is searched for in lower-cased text, so a new row matches only if it is written in
// lower case.
struct FamilyRow {
  std::string_view pattern;
  std::uint64_t context_size;
};
// Tried in order: "codellama" must win over "llama".
constexpr FamilyRow kFamilies[] = {{"codellama", 16384}, {"llama", 4096},    {"mistral", 8192},     {"phi", 2048},
                                   {"qwen", 8192},       {"gemma", 8192},    {"deepseek", 16384},   {"neural-chat", 4096}};

// Without an endpoint "llama3" gives "llama3::default". The address in FetchOptions is not part of
// the key, so one cache assumes one default endpoint.
std::string cache_key(std::string_view model, const std::optional<std::string>& endpoint) {
  return std::string(model) + "::" + (endpoint ? *endpoint : std::string("default"));
}

// An optional text member: absent is empty; null, another type or a second occurrence is refused.
std::expected<std::string, std::string> optional_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::unexpected(brisel_core::text::json_read::invalid_type(key, *it, "a string"));
  return it->get<std::string>();
}

// The defaults stand for absent members: an empty object and empty texts. Only the modelfile has
// to be in the reply.
struct ShowResponse {
  std::string modelfile;
  json model_info = json::object();
  std::string family;
  std::string parameter_size;
};

// Each member's type is tested before it is read, and one wrong type fails the whole read instead
// of falling through to the family table.
std::expected<ShowResponse, std::string> read_show_response(std::string_view body) {
  namespace jr = brisel_core::text::json_read;
  auto document = jr::parse(body);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(jr::invalid_type("response", *document, "a map"));
  if (auto twice = jr::duplicated(*document, {"modelfile", "model_info", "details"})) return std::unexpected(jr::duplicate_field(*twice));
  ShowResponse show;
  auto modelfile = document->find("modelfile");
  if (modelfile == document->end()) return std::unexpected(jr::missing_field("modelfile"));
  if (!modelfile->is_string()) return std::unexpected(jr::invalid_type("modelfile", *modelfile, "a string"));
  show.modelfile = modelfile->get<std::string>();
  if (auto info = document->find("model_info"); info != document->end()) {
    if (!info->is_object()) return std::unexpected(jr::invalid_type("model_info", *info, "a map"));
    show.model_info = *info;
  }
  if (auto details = document->find("details"); details != document->end()) {
    if (!details->is_object()) return std::unexpected(jr::invalid_type("details", *details, "a map"));
    // This has to come before the two reads below, which test only presence and type.
    if (auto twice = jr::duplicated(*details, {"family", "parameter_size"})) return std::unexpected(jr::duplicate_field(*twice));
    auto family = optional_text(*details, "family");
    if (!family) return std::unexpected(family.error());
    auto size = optional_text(*details, "parameter_size");
    if (!size) return std::unexpected(size.error());
    show.family = std::move(*family);
    show.parameter_size = std::move(*size);
  }
  return show;
}

// Sizes stated by the server come before guesses: a context length in model_info wins over
// num_ctx, and the family table is reached only when both readers return the neutral size.
std::uint64_t context_size_of(std::string_view model, const ShowResponse& show) {
  if (auto size = extract_context_from_model_info(show.model_info, show.family); size != kNeutralContextSize) return size;
  if (auto size = parse_num_ctx_from_modelfile(show.modelfile); size != kNeutralContextSize) return size;
  // The model name counts only when the server names no family. With family "llama" the model
  // "codellama:7b" gets 4096 here, not the 16384 its name would give.
  const std::uint64_t size = family_context_size(show.family.empty() ? model : std::string_view(show.family));
  if (size != kNeutralContextSize) {
    log::info(kTarget, "No num_ctx in modelfile for {}, using family-based default: {} tokens", model, size);
  }
  return size;
}

}  // namespace

// A null clock is replaced here, so get_or_fetch can use clock_ without a check.
ModelMetadataCache::ModelMetadataCache(sync::Duration ttl, std::shared_ptr<sync::Clock> clock)
    : ttl_(ttl), clock_(clock ? std::move(clock) : sync::system_clock()) {}

std::expected<ModelMetadata, std::string> ModelMetadataCache::get_or_fetch(std::string_view model, const std::optional<std::string>& endpoint,
                                                                           const FetchOptions& options) {
  const std::string key = cache_key(model, endpoint);
  {
    std::shared_lock read(mutex_);
    // The comparison is strict: with a time-to-live of 300 seconds an entry aged 299 is served and
    // one aged 300 is asked for again. An expired entry stays in the map until a later success
    // overwrites it.
    if (auto it = entries_.find(key); it != entries_.end() && clock_->now() - it->second.stored < ttl_) {
      log::debug(kTarget, "Cache hit for model {}: context_size={}", model, it->second.metadata.context_size);
      return it->second.metadata;
    }
  }
  log::info(kTarget, "Fetching metadata for model: {}", model);
  auto fetched = fetch_model_info(model, endpoint, options);
  if (!fetched) return fetched;
  // Two callers that miss on the same key may both fetch, and the later store wins. The time is
  // read after the answer, so the duration of the request does not count towards the entry's age.
  std::unique_lock write(mutex_);
  entries_[key] = CacheEntry{*fetched, clock_->now()};
  return fetched;
}

std::expected<ModelMetadata, std::string> fetch_model_info(std::string_view model, const std::optional<std::string>& endpoint,
                                                           const FetchOptions& options) {
  const std::string base = endpoint ? *endpoint : options.default_endpoint;
  http::ClientOptions client_options;
  client_options.connect_timeout = options.timeout;
  client_options.no_data_timeout = options.timeout;
  client_options.total_timeout = options.timeout;
  const http::HttpClient client(client_options);
  const json body{{"name", model}, {"verbose", true}};
  // The endpoint is joined as text: a trailing slash gives two before the path.
  auto answer = client.send({.method = "POST", .url = base + "/api/show", .headers = {{"Content-Type", "application/json"}}, .body = body.dump()},
                            options.cancel);
  if (!answer) {
    const auto& error = answer.error();
    // This test must stay first: once the response head has arrived, even a timeout is reported as
    // a reply that could not be parsed.
    if (error.head_received) return std::unexpected("Failed to parse API response: " + error.message);
    if (error.kind == http::ErrorKind::TimedOut) return std::unexpected("Request timed out while fetching metadata for " + std::string(model));
    if (error.not_connected) return std::unexpected("Cannot connect to " + base + ". Ollama server may not be running.");
    return std::unexpected("Network error: " + error.message);
  }
  // The fallback is returned as a success, so get_or_fetch stores it for the full time-to-live
  // like a real answer.
  if (!answer->success()) return get_fallback_metadata(model);
  auto show = read_show_response(answer->body);
  if (!show) return std::unexpected("Failed to parse API response: " + show.error());
  return ModelMetadata{std::string(model), context_size_of(model, *show), show->family, show->parameter_size};
}

std::uint64_t extract_context_from_model_info(const json& model_info, std::string_view family) {
  if (!model_info.is_object()) return kNeutralContextSize;
  const std::string f(family);
  // Keys with the family prefix go first, so for family "llama" the entry "llama.context_length"
  // beats a plain "context_length". An empty family turns the first two into ".context_length" and
  // ".context_size".
  for (const std::string& key : {f + ".context_length", f + ".context_size", std::string("context_length"), std::string("context_size")}) {
    auto it = model_info.find(key);
    // Integers only: a fraction, an exponent (both read as floating point), text or a negative number is passed over.
    if (it == model_info.end() || !it->is_number_unsigned()) continue;
    const auto size = it->get<std::uint64_t>();
    log::info(kTarget, "Found context size in model_info[{}]: {} tokens", key, size);
    return size;
  }
  return kNeutralContextSize;
}

std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile) {
  // Compiled once on first use; a const RE2 may be shared between threads. The match is
  // case-sensitive and takes the leftmost hit.
  static const re2::RE2 num_ctx(R"(PARAMETER\s+num_ctx\s+(\d+))");
  std::string digits;
  if (re2::RE2::PartialMatch(modelfile, num_ctx, &digits)) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The pattern admits digits without limit, so a number above 64 bits, such as
    // 18446744073709551616, fails to convert and ends in the neutral size.
    if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  }
  log::debug(kTarget, "num_ctx not found in modelfile, using default {}", kNeutralContextSize);
  return kNeutralContextSize;
}

// Patterns match anywhere in the text: "my-Llama-3" finds "llama" and gives 4096. Empty text
// contains no pattern and gives the neutral size.
std::uint64_t family_context_size(std::string_view text) {
  const std::string lower = brisel_core::text::ascii_lower(text);
  for (const auto& row : kFamilies) {
    if (lower.find(row.pattern) != std::string::npos) return row.context_size;
  }
  return kNeutralContextSize;
}

// "mistral:7b" gives size 8192 and family "mistral". Without a colon find returns npos, and substr
// then keeps the whole name.
ModelMetadata get_fallback_metadata(std::string_view model) {
  const std::uint64_t size = family_context_size(model);
  log::warn(kTarget, "Using fallback metadata for {}: context_size={}", model, size);
  return ModelMetadata{std::string(model), size, std::string(model.substr(0, model.find(':'))), "unknown"};
}

}  // namespace brisel_core::llm::ollama_metadata
