/*
 * Answers the pages' commands for reading, checking and storing the summary model, the custom chat
 * endpoint and the transcription engine. Each settings command works through SettingsRepository,
 * which gets the database pool for the rows and, where a key is involved, the SecretStore. Saving
 * checks the input first, then writes the row, then the key if one was given. Failures travel back
 * as display text in std::expected, while a setting that was never stored is a success with null
 * or a default. The functions after the unnamed namespace are the parts that other code can call
 * directly.
 */
#include "api/settings_commands.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>

#include "audio/transcription/hardware_detector.h"
#include "database/repositories/setting.h"
#include "http/http_client.h"
#include "ipc/command_kit.h"
#include "llm/client.h"
#include "log/log.h"
#include "database/state.h"
#include "summary/summary_engine/client.h"
#include "text/unicode.h"

namespace app_lib::api::settings_commands {
namespace {

namespace log = brisel_core::log;
namespace http = brisel_core::http;
using nlohmann::json;
using brisel_core::custom_openai::CustomOpenAIConfig;
using brisel_core::database::DbError;
using brisel_core::database::Pool;
using brisel_core::database::repositories::setting::SettingsRepository;
using brisel_core::secrets::SecretStore;
using AppStateArg = ipc::State<state::AppState>;
using SecretsArg = ipc::State<SecretStore>;

// Each log line here carries this target, which differs from the namespace the code sits in, so a
// log filter has to name this string.
constexpr std::string_view kTarget = "app_lib::api::api";

// A key that could not be read. A desktop without a secret service fails every read the pages
// make at each start, for keys nobody stored: that is said once, in the debug log; any other
// failure is an error each time.
void log_key_failure(std::string_view what, std::string_view provider, const DbError& error) {
  // One flag for the whole process, shared by summary and transcript keys. The exchange lets a
  // single caller see false even when several commands fail at once. Only the log goes quiet: each
  // caller still returns the error to its page.
  static std::atomic<bool> store_unavailable_said{false};
  if (error.kind() == DbError::Kind::SecretStore) {
    if (!store_unavailable_said.exchange(true)) {
      log::debug(kTarget, "API keys cannot be read while the secret store is unavailable ({}); first asked for {} '{}'", error.display(), what,
                 provider);
    }
    return;
  }
  log::error(kTarget, "Failed to get {} for provider '{}': {}", what, provider, error.display());
}
// This pair stands in when no transcript row exists and is also the recommendation for machines
// without Metal. The provider has to stay in the list of known_transcript_provider, or saving the
// default back would be refused.
constexpr std::string_view kDefaultTranscriptProvider = "parakeet";
constexpr std::string_view kDefaultTranscriptModel = "parakeet-tdt-0.6b-v3-int8";

// Goes through DbError so that a refused name reads like the errors the repository returns. The
// summary and the transcript side both use it.
std::string invalid_provider(std::string_view provider) { return DbError::protocol("Invalid provider: " + std::string(provider)).display(); }

// Renders an optional for the log, so that an absent value (None) can be told from an empty one
// (Some("")).
std::string shown(const std::optional<std::string>& text) { return text ? "Some(\"" + *text + "\")" : "None"; }

// True for empty text and for text made only of Unicode white space. The caller's string is left
// untrimmed.
bool blank(const std::string& text) { return brisel_core::text::trim_unicode_space(text).empty(); }

// ---- Summary model --------------------------------------------------------------------------------

std::expected<json, std::string> api_get_model_config(AppStateArg state, SecretsArg secrets, std::optional<std::string>) {
  // The last, unnamed parameter receives the auth_token argument that register_commands lists; it
  // is accepted and not used.
  log::info(kTarget, "api_get_model_config called (native)");
  Pool& pool = *state->pool();
  // The row first, then only the key of its provider: a provider without a key (builtin-ai,
  // ollama) is read without the secret store.
  auto row = SettingsRepository::get_settings_choice(pool);
  if (!row) {
    log::error(kTarget, "❌ Failed to get model config from database: {}", row.error().display());
    return std::unexpected(row.error().display());
  }
  // Two layers are unwrapped here: the expected says whether the read worked, the optional inside
  // whether a row exists. No row is a success with null, so the page can tell "not configured yet"
  // from a failure.
  if (!*row) {
    log::warn(kTarget, "⚠️ No model config found in database - database may be empty or settings table not initialized");
    return json(nullptr);
  }
  const auto& s = **row;
  log::info(kTarget, "✅ Found model config in database: provider={}, model={}, whisperModel={}, ollamaEndpoint={}", s.provider, s.model,
            s.whisperModel, shown(s.ollamaEndpoint));
  // A failed key read fails the whole command, even though the row was found. A key that is simply
  // not stored is no failure: it comes back as an empty optional and becomes a null apiKey below.
  auto key = SettingsRepository::get_api_key(pool, *secrets, s.provider);
  if (!key) {
    log_key_failure("API key", s.provider, key.error());
    return std::unexpected(key.error().display());
  }
  log::info(kTarget, "Successfully retrieved model config and API key.");
  return json{{"provider", s.provider},
              {"model", s.model},
              {"whisperModel", s.whisperModel},
              {"apiKey", *key ? json(**key) : json(nullptr)},
              {"ollamaEndpoint", s.ollamaEndpoint ? json(*s.ollamaEndpoint) : json(nullptr)}};
}

// Normalises the provider name, writes the row, then the key, and shuts the sidecar down last.
// Each step returns on failure, so a refused name changes nothing, while a failed key write is
// reported after the row has already been stored.
std::expected<json, std::string> api_save_model_config(AppStateArg state, SecretsArg secrets, std::string provider,
                                                       std::string model, std::string whisper_model, std::optional<std::string> api_key,
                                                       std::optional<std::string> ollama_endpoint, std::optional<std::string>) {
  log::info(kTarget, "💾 api_save_model_config called (native): provider='{}', model='{}', whisperModel='{}', ollamaEndpoint={}", provider, model,
            whisper_model, shown(ollama_endpoint));
  // A name the reader cannot resolve would make every later read of the configuration fail (and
  // the outcome writing with it), so it never reaches the row.
  auto stored = normalised_summary_provider(provider);
  if (!stored) {
    log::error(kTarget, "❌ Failed to save model config to database: {}", stored.error());
    return std::unexpected(stored.error());
  }
  Pool& pool = *state->pool();
  if (auto saved = SettingsRepository::save_model_config(pool, *stored, model, whisper_model, ollama_endpoint); !saved) {
    log::error(kTarget, "❌ Failed to save model config to database: {}", saved.error().display());
    return std::unexpected(saved.error().display());
  }
  // An absent or empty key skips the key write, so a page can save a new model without sending the
  // key again. The key of custom-openai travels with its own configuration through
  // api_save_custom_openai_config. The comparison uses the normalised name, not the text the page
  // sent.
  if (api_key && !api_key->empty() && *stored != "custom-openai") {
    log::info(kTarget, "🔑 API key provided, saving...");
    if (auto saved = SettingsRepository::save_api_key(pool, *secrets, *stored, *api_key); !saved) {
      log::error(kTarget, "❌ Failed to save API key: {}", saved.error().display());
      return std::unexpected(saved.error().display());
    }
  }
  // Reached only once the row, and the key if there was one, are stored; a failed save leaves the
  // sidecar alone.
  summary::summary_engine::client::shutdown_sidecar_gracefully();
  log::info(kTarget, "✅ Successfully saved model configuration to database");
  return json{{"message", "Model configuration saved successfully"}, {"status", "success"}};
}

// A provider without a stored key gives an empty string, not an error; only a failed read is an
// error. The name is passed on as received, without the normalising that api_save_model_config
// does.
std::expected<std::string, std::string> api_get_api_key(AppStateArg state, SecretsArg secrets, std::string provider, std::optional<std::string>) {
  log::info(kTarget, "api_get_api_key called (native) for provider '{}'", provider);
  auto key = SettingsRepository::get_api_key(*state->pool(), *secrets, provider);
  if (!key) {
    log_key_failure("API key", provider, key.error());
    return std::unexpected(key.error().display());
  }
  log::info(kTarget, "Successfully retrieved API key for provider '{}'.", provider);
  return key->value_or("");
}

// ---- Custom endpoint ------------------------------------------------------------------------------

json config_json(const CustomOpenAIConfig& c) {
  // Generic because it serves the integer token limit as well as the fractional settings; an unset
  // one becomes null. JSON numbers are held as doubles, so a temperature saved as 0.7 comes back
  // as the widened 32-bit value, about 0.69999999.
  auto number = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  return json{{"endpoint", c.endpoint}, {"apiKey", c.apiKey ? json(*c.apiKey) : json(nullptr)}, {"model", c.model},
              {"maxTokens", number(c.maxTokens)}, {"temperature", number(c.temperature)}, {"topP", number(c.topP)}};
}

std::expected<json, std::string> api_get_custom_openai_config(AppStateArg state, SecretsArg secrets) {
  log::info(kTarget, "api_get_custom_openai_config called");
  auto config = SettingsRepository::get_custom_openai_config(*state->pool(), *secrets);
  if (!config) {
    log::error(kTarget, "❌ Failed to get custom OpenAI config: {}", config.error().display());
    return std::unexpected("Failed to get custom OpenAI configuration: " + config.error().display());
  }
  // As with the model configuration, nothing stored is a success with null.
  if (!*config) {
    log::info(kTarget, "No custom OpenAI config found");
    return json(nullptr);
  }
  log::info(kTarget, "✅ Found custom OpenAI config: endpoint='{}', model='{}'", (*config)->endpoint, (*config)->model);
  return config_json(**config);
}

bool http_scheme(std::string_view endpoint) { return endpoint.starts_with("http://") || endpoint.starts_with("https://"); }

// All checks come before the first write, and the first one that fails decides the message, so a
// refused form leaves the stored configuration as it was. The three numbers are optional, and an
// absent one passes its check and stays unset.
std::expected<json, std::string> api_save_custom_openai_config(AppStateArg state, SecretsArg secrets, std::string endpoint,
                                                               std::optional<std::string> api_key, std::string model,
                                                               std::optional<std::int32_t> max_tokens, std::optional<double> temperature,
                                                               std::optional<double> top_p) {
  log::info(kTarget, "api_save_custom_openai_config called: endpoint='{}', model='{}'", endpoint, model);
  if (blank(endpoint)) return std::unexpected(std::string("Endpoint URL is required"));
  if (blank(model)) return std::unexpected(std::string("Model name is required"));
  if (!http_scheme(endpoint)) return std::unexpected(std::string("Endpoint must start with http:// or https://"));
  // Compared as the 32-bit values that are stored.
  if (temperature && !(static_cast<float>(*temperature) >= 0.0f && static_cast<float>(*temperature) <= 2.0f)) {
    return std::unexpected(std::string("Temperature must be between 0.0 and 2.0"));
  }
  // The same negated form as for the temperature, with 1.0 as the upper end.
  if (top_p && !(static_cast<float>(*top_p) >= 0.0f && static_cast<float>(*top_p) <= 1.0f)) {
    return std::unexpected(std::string("Top P must be between 0.0 and 1.0"));
  }
  // Zero and negative limits are refused, 1 is the smallest accepted, and no limit at all is
  // allowed.
  if (max_tokens && *max_tokens < 1) return std::unexpected(std::string("Max tokens must be at least 1"));
  CustomOpenAIConfig config;
  // The scheme check above ran on the untrimmed text, so a leading space never gets this far and
  // trimming matters for what follows the address.
  config.endpoint = std::string(brisel_core::text::trim_unicode_space(endpoint));
  config.model = std::string(brisel_core::text::trim_unicode_space(model));
  // A blank key is stored as no key. Any other key is kept exactly as given, without the trimming
  // applied to endpoint and model.
  if (api_key && !blank(*api_key)) config.apiKey = *api_key;
  config.maxTokens = max_tokens;
  if (temperature) config.temperature = static_cast<float>(*temperature);
  if (top_p) config.topP = static_cast<float>(*top_p);
  if (auto saved = SettingsRepository::save_custom_openai_config(*state->pool(), *secrets, config); !saved) {
    log::error(kTarget, "❌ Failed to save custom OpenAI config: {}", saved.error().display());
    return std::unexpected("Failed to save custom OpenAI configuration: " + saved.error().display());
  }
  log::info(kTarget, "✅ Successfully saved custom OpenAI config for endpoint: {}", config.endpoint);
  return json{{"message", "Custom OpenAI configuration saved successfully"}, {"status", "success"}};
}

// Sends one small chat request with the values passed in, not the stored ones, so a form can be
// tried before it is saved; nothing is written. Success needs three things in turn: an answer with
// a 2xx status, a body that parses as JSON, and the shape of a chat completion.
std::expected<json, std::string> api_test_custom_openai_connection(shell::AppHandle& app, std::string endpoint, std::optional<std::string> api_key,
                                                                   std::string model) {
  log::info(kTarget, "api_test_custom_openai_connection called: endpoint='{}', model='{}'", endpoint, model);
  if (!http_scheme(endpoint)) return std::unexpected(std::string("Endpoint must start with http:// or https://"));
  std::string url = endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";
  // The smallest useful chat call: one user message, and a token cap of 5 so that the reply stays
  // short.
  const json body{{"max_tokens", 5}, {"messages", json::array({{{"content", "Hi"}, {"role", "user"}}})}, {"model", model}};
  // Limits registered in the application state win; without them the defaults of
  // ConnectionTestLimits apply.
  const auto registered = app.state().get<ConnectionTestLimits>();
  const auto limit = registered ? registered->whole_request : ConnectionTestLimits{}.whole_request;
  // The same limit goes to all three timeouts, so neither a slow connect nor a silent server is
  // cut off before the time for the whole request is used up.
  http::HttpClient client(http::ClientOptions{.connect_timeout = limit, .no_data_timeout = limit, .total_timeout = limit});
  // Like every chat call, the test keeps to the host the user named.
  http::Request request{
      .method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body.dump(), .redirect_to_other_hosts = false};
  // Without a usable key the header is left out entirely, rather than sent as an empty Bearer, so
  // endpoints that need no key can be tested.
  if (api_key && !blank(*api_key)) request.headers.push_back({"Authorization", "Bearer " + *api_key});
  auto response = client.send(request);
  if (!response) {
    log::error(kTarget, "❌ Custom OpenAI connection test failed: {}", response.error().message);
    if (response.error().kind == http::ErrorKind::TimedOut) return std::unexpected(std::string("Connection timed out. Please check the endpoint URL."));
    // Advice to check the address fits only when no response head arrived. A transport failure
    // after the head means a server did answer, so it falls through to the general message, as do
    // the remaining error kinds.
    if (response.error().kind == http::ErrorKind::Transport && !response.error().head_received) {
      return std::unexpected(std::string("Could not connect to endpoint. Please verify the URL is correct and the server is running."));
    }
    return std::unexpected("Connection failed: " + response.error().message);
  }
  const int status = response->status;
  // Anything outside 200 to 299 fails, a 3xx included. The body goes into the message because
  // servers often explain the refusal there.
  if (status < 200 || status > 299) {
    log::warn(kTarget, "⚠️ Custom OpenAI connection test failed with status {}: {}", status, response->body);
    return std::unexpected("Connection failed with status " + http::status_text(status) + ": " + response->body);
  }
  json reply;
  // json::parse throws on malformed text; catching it here turns that into an ordinary error
  // answer for the page.
  try {
    reply = json::parse(response->body);
  } catch (const json::parse_error& e) {
    log::warn(kTarget, "⚠️ Endpoint returned 200 but response is not valid JSON: {}", e.what());
    return std::unexpected(std::string("Endpoint is reachable but returned invalid JSON: ") + e.what() + ". Response: " + response->body);
  }
  // The order of the tests is needed: operator[] with a key throws on a value that is neither
  // object nor null, and on this non-const value it would insert a missing key, so each level is
  // checked before it is entered. {"choices":[{"message":{"content":"Hi"}}]} passes and
  // {"choices":[]} does not. Only the presence of content or reasoning_content counts, so a null
  // content passes too.
  const bool accepted = reply.is_object() && reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty() &&
                        reply["choices"][0].is_object() && reply["choices"][0].contains("message") && reply["choices"][0]["message"].is_object() &&
                        (reply["choices"][0]["message"].contains("content") || reply["choices"][0]["message"].contains("reasoning_content"));
  if (!accepted) {
    log::warn(kTarget, "⚠️ Endpoint returned 200 but response doesn't match OpenAI format: {}", response->body);
    return std::unexpected(std::string(
        "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array or 'message.content' / "
        "'message.reasoning_content' field."));
  }
  log::info(kTarget, "✅ Custom OpenAI connection test successful - response validated");
  return json{{"http_status", status}, {"message", "Connection successful and response validated"}, {"status", "success"}};
}

// ---- Transcription --------------------------------------------------------------------------------

std::expected<json, std::string> api_get_transcript_config(AppStateArg state, SecretsArg secrets) {
  // No logging here, since get_transcript_config logs its own failures.
  auto config = get_transcript_config(*state->pool(), *secrets);
  if (!config) return std::unexpected(config.error());
  return json{{"provider", config->provider}, {"model", config->model}, {"apiKey", config->apiKey ? json(*config->apiKey) : json(nullptr)}};
}

// Provider and model without the key: what the pages need to know which engine records, readable
// when the secret store is not (a desktop without a secret service).
std::expected<json, std::string> api_get_transcript_choice(AppStateArg state) {
  auto choice = read_transcript_choice(*state->pool());
  // read_transcript_choice does not log, so the failure is logged here.
  if (!choice) {
    log::error(kTarget, "Failed to get the transcript choice: {}", choice.error());
    return std::unexpected(choice.error());
  }
  return json{{"provider", choice->provider}, {"model", choice->model}};
}

// Follows the order of the summary save: check the name, write the row, then the key. The provider
// is stored exactly as sent, because known_transcript_provider accepts one spelling per engine and
// nothing needs normalising.
std::expected<json, std::string> api_save_transcript_config(AppStateArg state, SecretsArg secrets, std::string provider, std::string model,
                                                            std::optional<std::string> api_key) {
  log::info(kTarget, "api_save_transcript_config called (native) for provider '{}'", provider);
  // An unknown name would make the reader fail from then on, and the recording stop and the
  // engine selection rely on it.
  if (!known_transcript_provider(provider)) {
    log::error(kTarget, "Failed to save transcript config: {}", invalid_provider(provider));
    return std::unexpected(invalid_provider(provider));
  }
  Pool& pool = *state->pool();
  if (auto saved = SettingsRepository::save_transcript_config(pool, provider, model); !saved) {
    log::error(kTarget, "Failed to save transcript config: {}", saved.error().display());
    return std::unexpected(saved.error().display());
  }
  // An absent or empty key means no key write. If the write fails, the page gets an error although
  // the new provider and model are already stored.
  if (api_key && !api_key->empty()) {
    log::info(kTarget, "API key provided, saving for transcript provider...");
    if (auto saved = SettingsRepository::save_transcript_api_key(pool, *secrets, provider, *api_key); !saved) {
      log::error(kTarget, "Failed to save transcript API key: {}", saved.error().display());
      return std::unexpected(saved.error().display());
    }
  }
  log::info(kTarget, "Successfully saved transcript configuration.");
  return json{{"message", "Transcript configuration saved successfully"}, {"status", "success"}};
}

// Counterpart of api_get_api_key for the transcript keys: no stored key gives an empty string, a
// failed read an error.
std::expected<std::string, std::string> api_get_transcript_api_key(AppStateArg state, SecretsArg secrets, std::string provider) {
  log::info(kTarget, "api_get_transcript_api_key called (native) for provider '{}'", provider);
  auto key = SettingsRepository::get_transcript_api_key(*state->pool(), *secrets, provider);
  if (!key) {
    log_key_failure("transcript API key", provider, key.error());
    return std::unexpected(key.error().display());
  }
  log::info(kTarget, "Successfully retrieved transcript API key for provider '{}'.", provider);
  return key->value_or("");
}

// Only a suggestion drawn from the detected hardware: it neither reads nor changes the stored
// choice. A Metal GPU gets localWhisper, and everything else, including other GPU types, gets the
// default pair.
json api_get_recommended_transcript_engine() {
  const auto& profile = audio::hardware_detector::HardwareProfile::detect();
  if (profile.gpu_type == audio::hardware_detector::GpuType::Metal) return json{{"provider", "localWhisper"}, {"model", "large-v3-turbo"}};
  return json{{"provider", kDefaultTranscriptProvider}, {"model", kDefaultTranscriptModel}};
}

}  // namespace

// The key is not looked up, so an empty apiKey in the result does not mean that none is stored.
// Callers that need the key use get_transcript_config.
std::expected<TranscriptConfig, std::string> read_transcript_choice(Pool& pool) {
  auto row = SettingsRepository::get_transcript_choice(pool);
  if (!row) return std::unexpected(row.error().display());
  if (!*row) return TranscriptConfig{std::string(kDefaultTranscriptProvider), std::string(kDefaultTranscriptModel), std::nullopt};
  return TranscriptConfig{(*row)->provider, (*row)->model, std::nullopt};
}

std::expected<TranscriptConfig, std::string> get_transcript_config(Pool& pool, SecretStore& secrets) {
  log::info(kTarget, "api_get_transcript_config called (native)");
  // The row first, then only the key of its provider (none for the local engines).
  auto row = SettingsRepository::get_transcript_choice(pool);
  if (!row) {
    log::error(kTarget, "Failed to get transcript config: {}", row.error().display());
    return std::unexpected(row.error().display());
  }
  // Returning here skips the key lookup, so a fresh installation gets its default even when the
  // secret store cannot be read.
  if (!*row) {
    log::info(kTarget, "No transcript config found, returning default.");
    return TranscriptConfig{std::string(kDefaultTranscriptProvider), std::string(kDefaultTranscriptModel), std::nullopt};
  }
  const auto& s = **row;
  log::info(kTarget, "Found transcript config: provider={}, model={}", s.provider, s.model);
  // Once a row exists, a failed key read fails the whole call; callers that can do without the key
  // have read_transcript_choice.
  auto key = SettingsRepository::get_transcript_api_key(pool, secrets, s.provider);
  if (!key) {
    log_key_failure("transcript API key", s.provider, key.error());
    return std::unexpected(key.error().display());
  }
  log::info(kTarget, "Successfully retrieved transcript config and API key.");
  return TranscriptConfig{s.provider, s.model, *key};
}

// Parses the name and writes it back in the form stored_name gives, so whatever spellings the
// parser accepts for one provider end up as the same stored text. An unknown name is an error.
std::expected<std::string, std::string> normalised_summary_provider(std::string_view provider) {
  auto parsed = brisel_core::llm::client::provider_from_str(provider);
  if (!parsed) return std::unexpected(invalid_provider(provider));
  return std::string(brisel_core::llm::client::stored_name(*parsed));
}

// An exact, case-sensitive match: "parakeet" is known, "Parakeet" is not. A new engine has to be
// added here, or api_save_transcript_config refuses to store it.
bool known_transcript_provider(std::string_view provider) {
  for (std::string_view known : {"localWhisper", "deepgram", "elevenLabs", "groq", "openai", "parakeet", "tolmar"}) {
    if (provider == known) return true;
  }
  return false;
}

// The strings after each function name its arguments in parameter order, leaving out the state,
// secrets and app handle, which are not sent by the page. Keep both orders in step: provider and
// model are both strings, so a swap would store one as the other.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_get_model_config", Mode::Async, Area::MeetingData, api_get_model_config, "auth_token"));
  table.add(ipc::command("api_save_model_config", Mode::Async, Area::MeetingData, api_save_model_config, "provider", "model", "whisperModel",
                         "api_key", "ollama_endpoint", "auth_token"));
  table.add(ipc::command("api_get_api_key", Mode::Async, Area::MeetingData, api_get_api_key, "provider", "auth_token"));
  table.add(ipc::command("api_get_custom_openai_config", Mode::Async, Area::MeetingData, api_get_custom_openai_config));
  table.add(ipc::command("api_save_custom_openai_config", Mode::Async, Area::MeetingData, api_save_custom_openai_config, "endpoint", "api_key",
                         "model", "max_tokens", "temperature", "top_p"));
  table.add(ipc::command("api_test_custom_openai_connection", Mode::Async, Area::MeetingData, api_test_custom_openai_connection, "endpoint",
                         "api_key", "model"));
  table.add(ipc::command("api_get_transcript_choice", Mode::Async, Area::MeetingData, api_get_transcript_choice));
  table.add(ipc::command("api_get_transcript_config", Mode::Async, Area::MeetingData, api_get_transcript_config));
  table.add(ipc::command("api_save_transcript_config", Mode::Async, Area::MeetingData, api_save_transcript_config, "provider", "model",
                         "api_key"));
  table.add(ipc::command("api_get_transcript_api_key", Mode::Async, Area::MeetingData, api_get_transcript_api_key, "provider"));
  table.add(ipc::command("api_get_recommended_transcript_engine", Mode::Async, Area::MeetingData, api_get_recommended_transcript_engine));
}

}  // namespace app_lib::api::settings_commands
