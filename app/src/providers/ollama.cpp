/*
 * Lists, pulls and deletes the models of an Ollama server and looks up their context size, each as
 * a command. Listing tries the HTTP interface up to three times under one deadline and, for a
 * local server, falls back to the command line tool. A pull streams the server's lines through
 * PullProgress, which turns them into progress events or a failure. The set of running pulls is
 * shared by the whole process, so a name must be taken out of it on every way out of a pull.
 */
#include "providers/ollama.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <shared_mutex>
#include <utility>

#include "http/http_client.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "llm/ollama_metadata.h"
#include "llm/text.h"
#include "log/log.h"
#include "process/child_process.h"
#include "shell/app_handle.h"
#include "text/json_read.h"
#include "text/unicode.h"

namespace app_lib::ollama {
namespace {

namespace http = brisel_core::http;
namespace log = brisel_core::log;
using nlohmann::json;
using brisel_core::sync::CancelToken;

constexpr std::string_view kTarget = "app_lib::ollama";

// The pulls running in this process, by exact model name.
struct DownloadingModels {
  // Guards names. A pull adds its model under this lock and untrack removes it under the same
  // lock.
  std::shared_mutex mutex;
  std::set<std::string> names;
};
DownloadingModels& DOWNLOADING_MODELS() {
  // A function-local static, so that its first use from several threads still constructs it once.
  static DownloadingModels set;
  return set;
}

brisel_core::llm::ollama_metadata::ModelMetadataCache& METADATA_CACHE() {
  static brisel_core::llm::ollama_metadata::ModelMetadataCache cache(std::chrono::seconds(300));
  return cache;
}

// Replaces only an absent endpoint; a given string is returned unchanged, and the callers append
// their path directly to it.
std::string endpoint_or_default(const std::optional<std::string>& endpoint) {
  return endpoint ? *endpoint : std::string(kDefaultEndpoint);
}

// One limit serves for connecting, for silence and for the whole exchange, so a server that keeps
// sending slowly is still cut off when the total runs out.
http::ClientOptions limited(std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.connect_timeout = limit;
  options.no_data_timeout = limit;
  options.total_timeout = limit;
  return options;
}

// Reads the answer strictly: the first missing, repeated or mistyped field fails the whole list,
// so a caller gets either every model or an error text and no partial list. Fields not named here
// are ignored.
std::expected<std::vector<OllamaModel>, std::string> read_model_list(std::string_view body) {
  namespace jr = brisel_core::text::json_read;
  auto document = jr::parse(body);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(jr::invalid_type("response", *document, "a map"));
  if (auto twice = jr::duplicated(*document, {"models"})) return std::unexpected(jr::duplicate_field(*twice));
  auto models = document->find("models");
  if (models == document->end()) return std::unexpected(jr::missing_field("models"));
  if (!models->is_array()) return std::unexpected(jr::invalid_type("models", *models, "a sequence"));
  std::vector<OllamaModel> out;
  for (const auto& entry : *models) {
    if (!entry.is_object()) return std::unexpected(jr::invalid_type("model", entry, "a map"));
    if (auto twice = jr::duplicated(entry, {"name", "model", "modified_at", "size"})) return std::unexpected(jr::duplicate_field(*twice));
    OllamaModel model;
    // Pairs each JSON key with the member it fills. The names differ: "model" goes to id and
    // "modified_at" to modified.
    for (auto [key, field] : {std::pair{"name", &model.name}, std::pair{"model", &model.id}, std::pair{"modified_at", &model.modified}}) {
      auto it = entry.find(key);
      if (it == entry.end()) return std::unexpected(jr::missing_field(key));
      if (!it->is_string()) return std::unexpected(jr::invalid_type(key, *it, "a string"));
      *field = it->get<std::string>();
    }
    auto size = entry.find("size");
    if (size == entry.end()) return std::unexpected(jr::missing_field("size"));
    // The parser keeps non-negative integers as unsigned, so only those can exceed the signed
    // range: 9223372036854775808 is refused here instead of wrapping to a negative size. Fractions
    // are refused as well, while negative integers pass.
    const bool fits = size->is_number_integer() && (size->is_number_unsigned() ? size->get<std::uint64_t>() <= INT64_MAX : true);
    if (!fits) return std::unexpected(jr::invalid_type("size", *size, "i64"));
    model.size = format_size(size->get<std::int64_t>());
    out.push_back(std::move(model));
  }
  return out;
}

// Makes a single request and sorts its failure into an OllamaError kind. The cancel token may be
// null, in which case only the attempt's own limit ends the request.
std::expected<std::vector<OllamaModel>, OllamaError> one_attempt(const std::string& endpoint, const OllamaConfig& config,
                                                                 const CancelToken* cancel) {
  const http::HttpClient client(limited(config.attempt_timeout));
  auto answer = client.send(http::Request{.url = endpoint + "/api/tags"}, cancel);
  if (!answer) {
    const auto& error = answer.error();
    // Tested first, because once the head has arrived the server was reached: whatever broke the
    // body then, even a time-out, counts as an unreadable answer and not as a network error.
    if (error.head_received) return std::unexpected(OllamaError{OllamaError::Kind::ParseError, error.message});
    // Comes before the connection test, so an error that is both a time-out and a failed
    // connection is reported as a time-out.
    if (error.kind == http::ErrorKind::TimedOut) return std::unexpected(OllamaError{OllamaError::Kind::NetworkError, "Connection timed out"});
    if (error.not_connected) {
      return std::unexpected(
          OllamaError{OllamaError::Kind::NetworkError, "Cannot connect to " + endpoint + ". Please check if the server is running."});
    }
    return std::unexpected(OllamaError{OllamaError::Kind::NetworkError, error.message});
  }
  if (!answer->success()) {
    return std::unexpected(
        OllamaError{OllamaError::Kind::ServerError, "HTTP " + http::status_text(answer->status) + ": Server returned an error"});
  }
  auto models = read_model_list(answer->body);
  if (!models) return std::unexpected(OllamaError{OllamaError::Kind::ParseError, models.error()});
  return std::move(*models);
}

// The retry loop; `deadline` (may be null) ends an attempt or a pause early, and the caller then
// reports the time-out rather than the text returned here.
std::expected<std::vector<OllamaModel>, std::string> with_retry(const std::optional<std::string>& endpoint, const OllamaConfig& config,
                                                                const CancelToken* deadline) {
  const std::string base = endpoint_or_default(endpoint);
  constexpr int kAttempts = 3;
  // Has no end condition of its own; every way out is a return in the body.
  for (int attempt = 1;; ++attempt) {
    auto models = one_attempt(base, config, deadline);
    if (models) return std::move(*models);
    const std::string text = models.error().display();
    // These failures are not retried. They are recognised by the displayed text and not by their
    // kind, so a change of wording in display() or in the server error message can change which
    // failures are repeated.
    if (text.find("Invalid endpoint") != std::string::npos || text.find("404") != std::string::npos) return std::unexpected(text);
    // Three attempts are one first try and two retries, hence the "2" in the text. Standing before
    // the pause, this check also avoids waiting after the last attempt.
    if (attempt == kAttempts) return std::unexpected("Failed after " + std::to_string(kAttempts - 1) + " retries: " + text);
    if (deadline && deadline->is_cancelled()) return std::unexpected(text);
    // The first pause follows attempt 1 and the second follows attempt 2. The deadline can cut a
    // pause short, and the next attempt then starts with an already cancelled token.
    config.clock->sleep_for(attempt == 1 ? config.first_pause : config.second_pause, deadline);
  }
}

// The tool as found in an absolute folder of PATH; relative entries are never searched.
std::optional<std::filesystem::path> find_cli(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // Without a further colon the count is npos and the folder is all that remains, so the last
    // entry is searched before the loop ends. For "/usr/bin:bin:/opt/x" the folders tried are
    // /usr/bin and /opt/x, in that order.
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      // The error code overload makes an unreadable folder a plain "no" instead of an exception.
      // The file type is checked as well because a directory can also carry the execute
      // permission.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Splits at runs of white space, so the padding between table columns yields no empty fields: "a
// b " gives "a" and "b". The casts are needed because isspace is undefined for negative char
// values.
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

// The pull's reading of the server's lines, shared by the stream and its leftover text.
class PullProgress {
 public:
  // Keeps references to both arguments, so the app handle and the model name must outlive the
  // object.
  PullProgress(shell::AppHandle& app, const std::string& model) : app_(app), model_(model) {}

  // Reads one line; the pull's failure text when the line carries an error.
  std::optional<std::string> read_line(std::string_view raw) {
    const std::string_view line = brisel_core::text::trim_unicode_space(raw);
    if (line.empty()) return std::nullopt;
    // The last argument turns parse exceptions off. A line that is not a JSON object is skipped
    // and does not end the pull.
    const json status = json::parse(line, nullptr, false);
    if (status.is_discarded() || !status.is_object()) return std::nullopt;
    auto completed = status.find("completed");
    auto total = status.find("total");
    // Progress needs both counts as non-negative integers, and a total above zero keeps the
    // division below defined.
    if (completed != status.end() && total != status.end() && completed->is_number_unsigned() && total->is_number_unsigned() &&
        total->get<std::uint64_t>() > 0) {
      const double share = static_cast<double>(completed->get<std::uint64_t>()) / static_cast<double>(total->get<std::uint64_t>()) * 100.0;
      // Whole percent, rounded down: 1 of 3 gives 33. The clamp comes before the cast because
      // converting a double outside the range of unsigned is undefined; a completed count above
      // the total can still give more than 100, such as 250 for 5 of 2.
      const auto percent = static_cast<unsigned>(std::clamp(std::trunc(share), 0.0, 255.0));
      // Only a changed whole percent is logged and sent, which keeps a stream of many small
      // updates from flooding the windows. A fall back to a lower value counts as a change too.
      if (percent != last_percent_) {
        log::info(kTarget, "Ollama download progress for {}: {}%", model_, percent);
        app_.emit("ollama-model-download-progress", json{{"modelName", model_}, {"progress", percent}});
        last_percent_ = percent;
      }
    }
    // Checked after the progress, so a line carrying both sends its progress first and then fails
    // the pull. An error that is not a string is ignored.
    if (auto error = status.find("error"); error != status.end() && error->is_string()) {
      return "Ollama error: " + brisel_core::llm::text::provider_text(error->get_ref<const std::string&>());
    }
    return std::nullopt;
  }

  // Appends a piece of the body and reads every whole line in it.
  std::optional<std::string> feed(std::string_view chunk) {
    buffer_ += brisel_core::text::replace_invalid_utf8(chunk);
    std::size_t newline;
    // A piece may hold several lines or only part of one. Whole lines are taken out before they
    // are read, and the unfinished tail stays in the buffer until a later piece or finish()
    // completes it.
    while ((newline = buffer_.find('\n')) != std::string::npos) {
      const std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (auto failure = read_line(line)) return failure;
    }
    return std::nullopt;
  }

  // The text after the last line feed, read as one more line: a last error line without its line
  // feed still fails the pull.
  std::optional<std::string> finish() {
    std::string rest;
    // Leaves the buffer empty, so a second call would read a blank line and report nothing.
    rest.swap(buffer_);
    return read_line(rest);
  }

 private:
  shell::AppHandle& app_;
  const std::string& model_;
  std::string buffer_;
  // Starts at 0, so a pull that begins at 0% sends no event until the first whole percent.
  unsigned last_percent_ = 0;
};

void untrack(const std::string& model) {
  auto& set = DOWNLOADING_MODELS();
  std::unique_lock write(set.mutex);
  set.names.erase(model);
}

// Ends a pull that failed after the server had answered. The name is released before the event
// goes out, so a page that reacts by starting again is not refused as a duplicate. The text is
// copied into the event first and only then moved into the result.
std::expected<void, std::string> fail_with_event(shell::AppHandle& app, const std::string& model, std::string text) {
  untrack(model);
  app.emit("ollama-model-download-error", json{{"modelName", model}, {"error", text}});
  return std::unexpected(std::move(text));
}

// The four functions from here on give the command table fixed parameter lists with strings of
// their own, and leave the OllamaConfig at its default.
std::expected<std::vector<OllamaModel>, std::string> list_command(std::optional<std::string> endpoint) {
  return get_ollama_models(endpoint);
}
std::expected<void, std::string> pull_command(shell::AppHandle& app, std::string model_name, std::optional<std::string> endpoint) {
  return pull_ollama_model(app, model_name, endpoint);
}
std::expected<void, std::string> delete_command(std::string model_name, std::optional<std::string> endpoint) {
  return delete_ollama_model(model_name, endpoint);
}
std::uint64_t context_command(std::string model_name, std::optional<std::string> endpoint) {
  return get_ollama_model_context(model_name, endpoint);
}

}  // namespace

void to_json(json& out, const OllamaModel& model) {
  out = json{{"name", model.name}, {"id", model.id}, {"size", model.size}, {"modified", model.modified}};
}

// Turns kind and cause into the text shown to the user. Timeout and NoModelsFound ignore the
// cause, which is why callers leave it empty. The "5 seconds" is fixed text and does not follow a
// changed list_deadline.
std::string OllamaError::display() const {
  switch (kind) {
    case Kind::Timeout: return "Request timed out after 5 seconds. Please check if the Ollama server is running.";
    case Kind::NetworkError: return "Network error: " + cause + ". Please check your connection and endpoint URL.";
    case Kind::InvalidEndpoint: return "Invalid endpoint: " + cause + ". Please check the URL format.";
    case Kind::ServerError: return "Ollama server error: " + cause;
    case Kind::NoModelsFound: return "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";
    case Kind::ParseError: return "Failed to parse server response: " + cause;
  }
  // Reached only if kind holds a value outside the cases above.
  return cause;
}

// Uses steps of 1024 and one decimal: 1536 gives "1.5 KB". The unit is chosen before rounding, so
// 1048575 bytes read "1024.0 KB" and not "1.0 MB". Negative values fall into the first branch and
// are shown as bytes.
std::string format_size(std::int64_t bytes) {
  constexpr double kKb = 1024.0, kMb = 1024.0 * 1024.0, kGb = 1024.0 * 1024.0 * 1024.0;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const double n = static_cast<double>(bytes);
  if (bytes < 1'048'576) return fmt::format("{:.1f} KB", n / kKb);
  if (bytes < 1'073'741'824) return fmt::format("{:.1f} MB", n / kMb);
  return fmt::format("{:.1f} GB", n / kGb);
}

std::expected<std::vector<OllamaModel>, OllamaError> get_models_via_http_async(const std::optional<std::string>& endpoint,
                                                                               const OllamaConfig& config) {
  return one_attempt(endpoint_or_default(endpoint), config, nullptr);
}

// Runs without an overall deadline, so the time taken is bounded only by the limit of each attempt
// and the pauses between them.
std::expected<std::vector<OllamaModel>, std::string> get_models_via_http_with_retry(const std::optional<std::string>& endpoint,
                                                                                   const OllamaConfig& config) {
  return with_retry(endpoint, config, nullptr);
}

std::expected<std::vector<OllamaModel>, std::string> get_models_via_cli(const OllamaConfig& config) {
  auto program = find_cli(config.cli_name);
  if (!program) {
    // find_cli gives no reason of its own, so the system's text for a missing file stands in for
    // it.
    return std::unexpected(
        OllamaError{OllamaError::Kind::NetworkError, "Ollama CLI not found or not in PATH: " + std::string(std::strerror(ENOENT))}.display());
  }
  auto run = brisel_core::process::run(*program, {program->string(), "list"});
  if (!run) return std::unexpected(OllamaError{OllamaError::Kind::NetworkError, "Ollama CLI not found or not in PATH: " + run.error()}.display());
  if (!run->success()) {
    return std::unexpected(
        OllamaError{OllamaError::Kind::ServerError, "Ollama CLI error: " + brisel_core::text::replace_invalid_utf8(run->stderr_text)}.display());
  }
  const std::string output = brisel_core::text::replace_invalid_utf8(run->stdout_text);
  std::vector<OllamaModel> models;
  std::size_t start = 0;
  bool header = true;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // True just once: the first line holds the column titles and is skipped, and the flag is
    // cleared in the same step.
    if (std::exchange(header, false)) continue;
    auto fields = fields_of(line);
    // Name, id and the two parts of the size are required; shorter lines, blank ones included, are
    // passed over.
    if (fields.size() < 4) continue;
    std::string modified;
    // The age is everything after the size, joined again with single spaces. A line "m:latest
    // abc123 4.7 GB 2 weeks ago" gives the size "4.7 GB" and the modified text "2 weeks ago"; with
    // exactly four fields it stays empty.
    for (std::size_t i = 4; i < fields.size(); ++i) modified += (i > 4 ? " " : "") + fields[i];
    models.push_back(OllamaModel{fields[0], fields[1], fields[2] + " " + fields[3], modified});
  }
  if (models.empty()) return std::unexpected(OllamaError{OllamaError::Kind::NoModelsFound, {}}.display());
  return models;
}

std::expected<std::vector<OllamaModel>, std::string> get_ollama_models(const std::optional<std::string>& endpoint, const OllamaConfig& config) {
  // An empty endpoint counts as not given: it skips the scheme check and is treated as local
  // further down.
  const bool given = endpoint && !endpoint->empty();
  if (given && !endpoint->starts_with("http://") && !endpoint->starts_with("https://")) {
    return std::unexpected(OllamaError{OllamaError::Kind::InvalidEndpoint, "URL must start with http:// or https://"}.display());
  }
  // One deadline over every attempt and pause, on the shared clock.
  CancelToken deadline;
  // The callback holds a reference to the token, so the token is declared first and outlives the
  // timer.
  auto timer = config.clock->after(config.list_deadline, [&deadline] { deadline.cancel(); });
  auto listed = with_retry(endpoint, config, &deadline);
  timer->cancel();
  // Only a failed listing becomes a time-out; a list that arrived just as the deadline passed is
  // kept. Returning here also means that the command line tool is not tried once the time is used
  // up.
  if (!listed && deadline.is_cancelled()) return std::unexpected(OllamaError{OllamaError::Kind::Timeout, {}}.display());
  if (listed) {
    // An empty list is a valid answer from the server and not a connection problem, so there is no
    // fallback in this case.
    if (listed->empty()) return std::unexpected(OllamaError{OllamaError::Kind::NoModelsFound, {}}.display());
    return listed;
  }
  // The tool is tried only where the endpoint looks like this machine, since its list would say
  // little about a remote server. The test looks for the loopback names anywhere in the string.
  const bool local = !given || endpoint->find("localhost") != std::string::npos || endpoint->find("127.0.0.1") != std::string::npos ||
                     endpoint->find("::1") != std::string::npos;
  if (!local) return std::unexpected(listed.error());
  auto cli = get_models_via_cli(config);
  if (cli) return cli;
  return std::unexpected(listed.error() + "\n\nAlso tried CLI: " + cli.error());
}

std::expected<void, std::string> pull_ollama_model(shell::AppHandle& app, const std::string& model, const std::optional<std::string>& endpoint,
                                                   const OllamaConfig& config) {
  {
    auto& set = DOWNLOADING_MODELS();
    std::unique_lock write(set.mutex);
    // Checking and adding are one step under the lock, so of two simultaneous requests for the
    // same name only one goes on. The block ends before the request, and the lock is not held
    // during the download.
    if (!set.names.insert(model).second) {
      log::warn(kTarget, "Model {} is already being downloaded, ignoring duplicate request", model);
      return std::unexpected("Model " + model + " is already being downloaded");
    }
  }
  // From here on each return has to release the name first, through untrack or fail_with_event;
  // otherwise later pulls of this model would be refused until the process ends.
  log::info(kTarget, "Started download tracking for model: {}", model);
  const std::string base = endpoint_or_default(endpoint);
  const http::HttpClient client(limited(config.pull_timeout));
  PullProgress progress(app, model);
  // Stays 0 until a response head arrives, and the code below treats that as outside the success
  // range.
  int status = 0;
  std::string error_body;
  std::optional<std::string> failure;
  auto streamed = client.stream(
      http::Request{.method = "POST",
                    .url = base + "/api/pull",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = json{{"name", model}, {"stream", true}}.dump()},
      [&](const http::ResponseHead& head) {
        status = head.status;
        // Goes on even for an error status, so that the body explaining it can be collected.
        return true;
      },
      [&](std::string_view chunk) {
        if (status < 200 || status > 299) {
          // Keeps at most 65536 bytes of an error body: with 65000 stored, 536 more are taken, and
          // after that nothing is appended while the rest is still read.
          error_body.append(chunk.substr(0, 65536 - std::min<std::size_t>(error_body.size(), 65536)));
          return true;
        }
        failure = progress.feed(chunk);
        // Returning false on a failure stops the stream at the first error line.
        return !failure;
      });
  // Tested before the stream's own result, because a stream stopped by the callback may itself
  // report an error, which would hide the server's message.
  if (failure) return fail_with_event(app, model, *failure);
  // No head arrived, so nothing was answered. The name is released and the text goes to the caller
  // alone, without an error event.
  if (!streamed && !streamed.error().head_received) {
    const auto& error = streamed.error();
    std::string text = error.kind == http::ErrorKind::TimedOut
                           ? "Download timed out. The model may be large, please try using the Ollama CLI: ollama pull " + model
                       : error.not_connected ? "Cannot connect to " + base + ". Please check if the Ollama server is running."
                                             : "Failed to download model: " + error.message;
    untrack(model);
    return std::unexpected(std::move(text));
  }
  if (status < 200 || status > 299) {
    // If the body broke off, the partial text is replaced by a general one.
    const std::string body = streamed ? brisel_core::llm::text::provider_text(error_body) : std::string("Unknown error");
    untrack(model);
    // The event and the returned text are worded differently, which is why fail_with_event is not
    // used here.
    app.emit("ollama-model-download-error", json{{"modelName", model}, {"error", "HTTP " + http::status_text(status) + ": " + body}});
    return std::unexpected("Failed to pull model (HTTP " + http::status_text(status) + "): " + body);
  }
  if (!streamed) return fail_with_event(app, model, "Failed to read stream: " + streamed.error().message);
  // Read only after the stream ended normally, and before success is announced, since the leftover
  // text may still hold an error.
  if (auto last = progress.finish()) return fail_with_event(app, model, *last);
  // Released before the completion event, so a page may start another pull of this model in
  // response to it.
  untrack(model);
  log::info(kTarget, "Removed {} from downloading set", model);
  app.emit("ollama-model-download-complete", json{{"modelName", model}});
  log::info(kTarget, "Ollama model {} downloaded successfully", model);
  return {};
}

std::expected<void, std::string> delete_ollama_model(const std::string& model, const std::optional<std::string>& endpoint,
                                                     const OllamaConfig& config) {
  log::info(kTarget, "Deleting Ollama model: {}", model);
  const std::string base = endpoint_or_default(endpoint);
  const http::HttpClient client(limited(config.delete_timeout));
  auto answer = client.send(http::Request{.method = "DELETE",
                                          .url = base + "/api/delete",
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = json{{"name", model}}.dump()});
  if (!answer && !answer.error().head_received) {
    const auto& error = answer.error();
    if (error.kind == http::ErrorKind::TimedOut) return std::unexpected("Delete request timed out for model: " + model);
    if (error.not_connected) return std::unexpected("Cannot connect to " + base + ". Please check if the Ollama server is running.");
    return std::unexpected("Failed to delete model: " + error.message);
  }
  // The head came but the body could not be read; this is reported as a failure whatever the
  // status was.
  if (!answer) return std::unexpected("Failed to delete model: " + answer.error().message);
  if (!answer->success()) {
    return std::unexpected("Failed to delete model (HTTP " + http::status_text(answer->status) +
                           "): " + brisel_core::text::replace_invalid_utf8(answer->body));
  }
  log::info(kTarget, "Successfully deleted Ollama model: {}", model);
  return {};
}

// Gives a number in either case: a failed lookup is logged and answered with the neutral size, so
// the caller cannot tell it from a real one by the result.
std::uint64_t get_ollama_model_context(const std::string& model, const std::optional<std::string>& endpoint) {
  log::info(kTarget, "Fetching context size for model: {}", model);
  auto metadata = METADATA_CACHE().get_or_fetch(model, endpoint);
  if (!metadata) {
    log::warn(kTarget, "Failed to fetch context for {}: {}. Returning default 4000", model, metadata.error());
    return brisel_core::llm::ollama_metadata::kNeutralContextSize;
  }
  log::info(kTarget, "Model {} context size: {} tokens", model, metadata->context_size);
  return metadata->context_size;
}

// The names after each handler are its arguments in order. The app handle of pull_command is not
// among them, so a new parameter needs its name added at the matching place.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_ollama_models", Mode::Async, Area::LanguageModels, list_command, "endpoint"));
  table.add(ipc::command("pull_ollama_model", Mode::Async, Area::LanguageModels, pull_command, "model_name", "endpoint"));
  table.add(ipc::command("delete_ollama_model", Mode::Async, Area::LanguageModels, delete_command, "model_name", "endpoint"));
  table.add(ipc::command("get_ollama_model_context", Mode::Async, Area::LanguageModels, context_command, "model_name", "endpoint"));
}

}  // namespace app_lib::ollama
