/*
 * Opens web and mail addresses outside the application and probes the legacy local backend over
 * HTTP. An address must first pass a scheme check; it then goes to the desktop's handler, or to a
 * configured program looked up on the search path and run with a time limit. The two probes fetch
 * the /docs page at the configured base address and answer with text for the page. Both settings
 * live in this file behind one mutex, and each function that needs one takes a copy under the lock
 * before doing anything slow.
 */
#include "api/links.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "http/http_client.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "platform/open_path.h"
#include "process/child_process.h"
#include "sync/process_state.h"
#include "text/unicode.h"

namespace app_lib::api::links {
namespace {

namespace fs = std::filesystem;
namespace log = brisel_core::log;
namespace http = brisel_core::http;

constexpr std::string_view kTarget = "app_lib::api::api";
constexpr std::string_view kLegacyBackend = "http://127.0.0.1:5167";

// Guards both opener_program and server_address, which save and restore handle as a pair.
std::mutex settings_mutex;
std::optional<std::string> opener_program;
std::string server_address(kLegacyBackend);
// Process-wide, as the program that opens paths is: set by the start-up (and by tests), read by
// every link opened and every probe of the legacy server. Enrolled, so a case that leaves one
// changed is told.
const bool kLinksEnrolled = brisel_core::process_state::enrol({
    .name = "the program that opens links and the legacy server's address",
    .read =
        [] {
          std::lock_guard lock(settings_mutex);
          return opener_program.value_or("(the desktop's)") + ", " + server_address;
        },
    .save =
        [] {
          std::lock_guard lock(settings_mutex);
          // The captures are copies taken under the lock. That lock is gone by the time the
          // returned function runs, so it has to take the mutex again itself.
          return [program = opener_program, address = server_address] {
            std::lock_guard again(settings_mutex);
            opener_program = program;
            server_address = address;
          };
        },
});

// `program` as a path: itself when it names one, else the first executable of that name in the
// search path.
std::optional<fs::path> find_program(const std::string& program) {
  // A name with a slash, such as "./opener", is returned unchecked; if it cannot be run, that
  // shows up when it is started.
  if (program.find('/') != std::string::npos) return fs::path(program);
  const char* path = std::getenv("PATH");
  // The fallback list applies when PATH is unset. A PATH that is set but empty skips the loop and
  // finds nothing.
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // The last entry has no colon, and npos + 1 wraps to 0: without this case the whole list would
    // be searched again, endlessly.
    folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
    // An empty entry, as in "/a::/b", is skipped rather than read as the current folder.
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// 404 gives "404 Not Found"; a status without a known phrase gives the number alone.
std::string status_of(int status) {
  const auto phrase = http::reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

// Whatever status comes back, even 404 or 500, counts as reachable; an error means that no
// response was received.
std::expected<std::string, std::string> test_backend_connection(std::optional<std::string> auth_token) {
  log::debug(kTarget, "Testing backend connection...");
  http::HttpClient client;
  const std::string base = get_server_address();
  log::debug(kTarget, "Testing connection to: {}", base);
  http::Request request{.method = "GET", .url = base + "/docs"};
  if (auth_token) request.headers.push_back({"Authorization", "Bearer " + *auth_token});
  auto response = client.send(request);
  if (!response) {
    const std::string text = "Failed to connect to backend: " + response.error().message;
    log::debug(kTarget, "{}", text);
    return std::unexpected(text);
  }
  log::debug(kTarget, "Backend responded with status: {}", status_of(response->status));
  return "Backend is reachable. Status: " + status_of(response->status);
}

std::expected<std::string, std::string> debug_backend_connection() {
  log::debug(kTarget, "=== DEBUG: Testing backend connection ===");
  const std::string base = get_server_address();
  log::debug(kTarget, "✓ Server URL from store: {}", base);
  http::HttpClient client;
  const std::string url = base + "/docs";
  log::debug(kTarget, "Testing connection to: {}", url);
  auto response = client.send({.method = "GET", .url = url});
  if (!response) {
    log::error(kTarget, "✗ Backend connection failed: {}", response.error().message);
    return std::unexpected("Backend connection failed: " + response.error().message);
  }
  log::debug(kTarget, "✓ Backend responded with status: {}", status_of(response->status));
  return "Backend connection successful! Status: " + status_of(response->status) + ", URL: " + base;
}

}  // namespace

std::expected<void, std::string> open_external_url(std::string url) {
  // Checked before the opener is chosen, so a configured program is held to the same rule as the
  // desktop's handler.
  if (!allowed_url(url)) {
    log::warn(kTarget, "Refusing to open an address that is not http, https or mailto");
    return std::unexpected(std::string("Failed to open URL: unsupported address"));
  }
  std::optional<std::string> program;
  {
    // Copied in a scope of its own, so that the lock is not held while the opener runs, which can
    // take many seconds.
    std::lock_guard lock(settings_mutex);
    program = opener_program;
  }
  if (!program) {
    auto opened = platform::open_path::open_uri(url);
    if (!opened) {
      log::warn(kTarget, "Could not open an address: {}", opened.error());
      return std::unexpected("Failed to open URL: " + opened.error());
    }
    return {};
  }
  const auto found = find_program(*program);
  if (!found) return std::unexpected("Failed to open URL: " + *program + " was not found");
  brisel_core::process::RunOptions options;
  // The opener normally hands the address on and ends; one that hangs must not hold the task.
  options.timeout = std::chrono::seconds(30);
  auto ran = brisel_core::process::run(*found, {found->string(), url}, options);
  if (!ran) return std::unexpected("Failed to open URL: " + ran.error());
  if (!ran->success()) return std::unexpected("Failed to open URL: " + found->filename().string() + " ended with " + ran->status_text());
  return {};
}


bool allowed_url(std::string_view url) {
  // Read as unsigned: where char is signed, the bytes of a UTF-8 letter would be negative and be
  // refused as control characters.
  for (unsigned char ch : url) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = brisel_core::text::ascii_lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  return scheme == "mailto";
}

void set_url_opener_program(std::optional<std::string> program) {
  std::lock_guard lock(settings_mutex);
  opener_program = std::move(program);
}

std::string get_server_address() {
  std::string base;
  {
    std::lock_guard lock(settings_mutex);
    base = server_address;
  }
  log::info(kTarget, "Using hardcoded server URL: {}", base);
  return base;
}

void set_server_address(std::string base) {
  std::lock_guard lock(settings_mutex);
  server_address = std::move(base);
}

// The trailing names follow the order of each handler's parameters, so changing a signature means
// changing its entry here.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("open_external_url", Mode::Async, Area::MeetingData, open_external_url, "url"));
  table.add(ipc::command("test_backend_connection", Mode::Async, Area::MeetingData, test_backend_connection, "auth_token"));
  table.add(ipc::command("debug_backend_connection", Mode::Async, Area::MeetingData, debug_backend_connection));
}

}  // namespace app_lib::api::links
