// The models of an Ollama server, for the pages: the installed list (the command-line tool stands
// in when a local server cannot be reached), a pull with progress events, deletion, and a model's
// context size from this module's own metadata cache.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/clock.h"

namespace app_lib::ipc {
class CommandTable;
}
namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::ollama {

inline constexpr std::string_view kDefaultEndpoint = "http://localhost:11434";

// One installed model as the pages receive it.
struct OllamaModel {
  std::string name;
  std::string id;
  std::string size;
  std::string modified;
  bool operator==(const OllamaModel&) const = default;
};
void to_json(nlohmann::json& out, const OllamaModel& model);

// A failure of the listing; `display()` is what the pages show.
struct OllamaError {
  enum class Kind { Timeout, NetworkError, InvalidEndpoint, ServerError, NoModelsFound, ParseError };
  Kind kind = Kind::NetworkError;
  std::string cause;
  std::string display() const;
};

// The limits and outside programs of this module; tests shorten the limits and move the clock.
struct OllamaConfig {
  // Covers every listing attempt and pause.
  std::chrono::milliseconds list_deadline{5000};
  std::chrono::milliseconds attempt_timeout{3000};
  std::chrono::milliseconds first_pause{300};
  std::chrono::milliseconds second_pause{600};
  std::chrono::milliseconds pull_timeout{600'000};
  std::chrono::milliseconds delete_timeout{30'000};
  // The tool's name, looked up in the absolute folders of PATH.
  std::string cli_name = "ollama";
  std::shared_ptr<brisel_core::sync::Clock> clock = brisel_core::sync::system_clock();
};

// "{n} B", "{x.x} KB", "{x.x} MB", "{x.x} GB" in units of 1,024, the unit chosen before rounding.
std::string format_size(std::int64_t bytes);

// One GET of the list.
std::expected<std::vector<OllamaModel>, OllamaError> get_models_via_http_async(const std::optional<std::string>& endpoint,
                                                                               const OllamaConfig& config = {});
// Up to three attempts, 300 ms and 600 ms apart; an "Invalid endpoint" or "404" failure ends at once.
std::expected<std::vector<OllamaModel>, std::string> get_models_via_http_with_retry(const std::optional<std::string>& endpoint,
                                                                                   const OllamaConfig& config = {});
// "ollama list", read as a table after its header line.
std::expected<std::vector<OllamaModel>, std::string> get_models_via_cli(const OllamaConfig& config = {});

// The listing command's body: the server's list, or the tool's for a local or absent endpoint.
std::expected<std::vector<OllamaModel>, std::string> get_ollama_models(const std::optional<std::string>& endpoint,
                                                                       const OllamaConfig& config = {});
// Pulls `model`, sending the progress, complete and error events through `app`; answers once the
// pull has ended.
std::expected<void, std::string> pull_ollama_model(shell::AppHandle& app, const std::string& model,
                                                   const std::optional<std::string>& endpoint, const OllamaConfig& config = {});
std::expected<void, std::string> delete_ollama_model(const std::string& model, const std::optional<std::string>& endpoint,
                                                     const OllamaConfig& config = {});
// The model's context size; 4000 when it cannot be learnt.
std::uint64_t get_ollama_model_context(const std::string& model, const std::optional<std::string>& endpoint);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::ollama
