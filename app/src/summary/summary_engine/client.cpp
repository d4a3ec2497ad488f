#include "summary/summary_engine/client.h"

#include <map>
#include <utility>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "llm/builtin.h"
#include "llm/builtin_models.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::summary::summary_engine::client {
namespace {

namespace fs = std::filesystem;
using brisel_core::sync::CancelToken;
using sidecar::SidecarError;
using sidecar::SidecarManager;

constexpr std::string_view kTarget = "app_lib::summary::summary_engine::client";
constexpr std::int32_t kMaxTokens = 4096;
// Fifteen minutes for send_request alone; waiting for the exchange and making the child ready come
// before it and are not counted.
constexpr auto kGenerationLimit = std::chrono::seconds(900);

bool cancelled(const CancelToken* cancel) { return cancel && cancel->is_cancelled(); }

constexpr std::string_view kUnreadableAnswer = "The answer could not be read. Try asking again.";

SidecarError failure(std::string message, std::string cause = {}) { return SidecarError::failed(std::move(message), std::move(cause)); }

bool file_exists(const fs::path& path) {
  // The error_code overload does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// MODEL_PATH_CACHE: only grows; an entry counts only while its file exists.
// Where a model's file was found, by data folder and model: each application's data folder
// holds its own models, so a name alone would hand one application another's file.
struct ModelPathCache {
  std::shared_mutex lock;
  std::map<std::pair<fs::path, std::string>, fs::path> paths;
};
ModelPathCache& model_path_cache() {
  static ModelPathCache cache;
  return cache;
}

// Moving the pointer out leaves the slot null, so when two shutdowns meet only the first gets the
// manager and the other returns at once.
std::shared_ptr<SidecarManager> take_manager() {
  auto& slot = sidecar_manager_slot();
  std::lock_guard lock(slot.lock);
  return std::move(slot.manager);
}

// Creation happens under the slot's lock, so two first generations cannot each make a manager. A
// failed creation leaves the slot empty, and the next call tries again.
std::expected<std::shared_ptr<SidecarManager>, SidecarError> get_or_create_manager(const sidecar::SidecarOptions& options) {
  auto& slot = sidecar_manager_slot();
  std::lock_guard lock(slot.lock);
  if (!slot.manager) {
    brisel_core::log::info(kTarget, "Initializing sidecar manager");
    auto manager = SidecarManager::create(options);
    if (!manager) return std::unexpected(manager.error());
    slot.manager = std::move(*manager);
  }
  return slot.manager;
}

// The answer line for `request_line` from a child running `model_file`.
std::expected<std::string, SidecarError> generate_with_sidecar(const fs::path& model_file, std::string_view request_line,
                                                               const CancelToken* cancel, const sidecar::SidecarOptions& options) {
  auto manager = get_or_create_manager(options);
  if (!manager) return std::unexpected(manager.error());
  // The exchange is held from before the child is made ready until the answer is in or the child
  // is stopped: no other generation can restart this child or read this answer meanwhile.
  auto exchange = (*manager)->begin_exchange(cancel);
  // A null exchange means the wait was cancelled; nothing has been sent by then, so the child is
  // left alone.
  if (!exchange) return std::unexpected(SidecarError::cancelled("Generation cancelled by user"));
  if (auto running = (*manager)->ensure_running(*exchange, model_file); !running) return std::unexpected(running.error());
  // Nothing has been sent yet, so this return does not shut the child down, unlike a cancel during
  // the exchange below.
  if (cancelled(cancel)) return std::unexpected(failure("Generation cancelled during sidecar startup"));
  brisel_core::log::info(kTarget, "Sending generation request to sidecar");
  auto answer = (*manager)->send_request(*exchange, request_line, kGenerationLimit, cancel);
  // The child may still be working on the abandoned answer. It is stopped while the exchange is
  // still held, so that no later request can read that answer as its own. The manager stays in the
  // slot, and the next generation makes a child ready again through ensure_running.
  if (!answer && answer.error().kind == SidecarError::Kind::Cancelled) {
    brisel_core::log::warn(kTarget, "Generation cancelled by user, shutting down sidecar");
    (*manager)->shutdown();
    return std::unexpected(SidecarError::cancelled("Generation cancelled by user"));
  }
  return answer;
}

std::string request_line_for(const brisel_core::llm::builtin_models::ModelDef& model, std::string prompt, const fs::path& model_file) {
  // The penalties and sampling limits sent to the child are taken from this sanitized copy, not
  // from the catalogue entry directly.
  const auto sampling = model.sampling.sanitize_for_vendrel();
  brisel_core::llm::builtin::Request request{
      .prompt = std::move(prompt),
      .max_tokens = kMaxTokens,
      .context_size = model.context_size,
      .model_path = brisel_core::text::replace_invalid_utf8(model_file.native()),
      .temperature = sampling.temperature,
      .top_k = sampling.top_k,
      .top_p = sampling.top_p,
      .presence_penalty = sampling.presence_penalty,
      .frequency_penalty = sampling.frequency_penalty,
      .repeat_penalty = sampling.repeat_penalty,
      .penalty_last_n = sampling.penalty_last_n,
      .stop_tokens = sampling.stop_tokens,
  };
  return brisel_core::llm::builtin::request_line(request);
}

}  // namespace

SidecarSlot& sidecar_manager_slot() {
  // Never destroyed: a manager left in it at exit is not stopped after the logger is gone; its
  // child reads the end of its input when this process ends, and ends too.
  static SidecarSlot& slot = *new SidecarSlot();
  return slot;
}

void shutdown_sidecar_gracefully() {
  auto manager = take_manager();
  if (!manager) return;
  brisel_core::log::info(kTarget, "Detaching sidecar manager for graceful shutdown");
  // The thread owns the last reference it needs: the manager lives until its child is stopped.
  std::thread([manager = std::move(manager)]() mutable {
    manager->shutdown_gracefully();
    manager.reset();
  }).detach();
}

void force_shutdown_sidecar() {
  auto manager = take_manager();
  if (!manager) return;
  brisel_core::log::info(kTarget, "Force shutting down sidecar for app exit");
  manager->shutdown();
}

std::expected<fs::path, std::string> get_cached_model_path(const fs::path& app_data_dir, std::string_view model_name) {
  auto& cache = model_path_cache();
  const auto key = std::make_pair(app_data_dir, std::string(model_name));
  {
    std::shared_lock read(cache.lock);
    if (auto it = cache.paths.find(key); it != cache.paths.end() && file_exists(it->second)) return it->second;
  }
  std::unique_lock write(cache.lock);
  if (auto it = cache.paths.find(key); it != cache.paths.end() && file_exists(it->second)) return it->second;
  auto path = brisel_core::llm::builtin_models::get_model_path(app_data_dir, model_name);
  if (!path) return std::unexpected(path.error());
  if (!file_exists(*path)) {
    // Named as Settings lists it ("Qwen 3.5 4B (High Quality)"), not by its catalogue id.
    const auto def = brisel_core::llm::builtin_models::get_model_by_name(model_name);
    const std::string shown = def && !def->display_name.empty() ? def->display_name : std::string(model_name);
    return std::unexpected("Model file not found: " + path->string() + ". Please download the model '" + shown + "' first.");
  }
  cache.paths.insert_or_assign(key, *path);
  return *path;
}

std::expected<std::string, SidecarError> generate_with_builtin(const fs::path& app_data_dir, std::string_view model, std::string_view system_prompt,
                                                               std::string_view user_prompt, const CancelToken* cancel,
                                                               const sidecar::SidecarOptions& options) {
  // Built with failure(), as are the other cancel checks outside the exchange; the cancelled kind
  // comes from waiting for the exchange or from the exchange itself.
  if (cancelled(cancel)) return std::unexpected(failure("Generation cancelled before starting"));
  brisel_core::log::info(kTarget, "Built-in AI generation request");
  brisel_core::log::info(kTarget, "Model: {}", model);

  auto entry = brisel_core::llm::builtin_models::get_model_by_name(model);
  if (!entry) return std::unexpected(failure("Unknown model: " + std::string(model)));
  auto model_file = get_cached_model_path(app_data_dir, model);
  if (!model_file) return std::unexpected(failure(model_file.error()));
  auto prompt = brisel_core::llm::builtin_models::format_prompt(entry->template_id, system_prompt, user_prompt);
  if (!prompt) return std::unexpected(failure(prompt.error()));

  const std::string line = request_line_for(*entry, std::move(*prompt), *model_file);
  auto answer = generate_with_sidecar(*model_file, line, cancel, options);
  if (!answer) return std::unexpected(answer.error());
  // A cancel that arrives together with the answer still wins, and the finished text is dropped.
  if (cancelled(cancel)) return std::unexpected(failure("Generation cancelled"));

  auto response = brisel_core::llm::builtin::parse_response(*answer);
  // The line itself is neither shown nor kept: it may hold any byte, a NUL among them.
  if (response && response->text.find('\0') != std::string::npos) response = std::unexpected(std::string("the text holds a NUL"));
  if (!response) {
    brisel_core::log::warn(kTarget, "The on-device answer ({} bytes) could not be read: {}", answer->size(), response.error());
    return std::unexpected(failure(std::string(kUnreadableAnswer)));
  }
  using Type = brisel_core::llm::builtin::Response::Type;
  // Failure comes in two forms: a response that is an error as a whole, and a completion that
  // carries an error beside its text. In the second case the text is discarded.
  if (response->type == Type::Error) return std::unexpected(failure("Sidecar error: " + response->message));
  if (response->error) return std::unexpected(failure("Generation failed: " + *response->error));
  brisel_core::log::info(kTarget, "Generation completed: {} chars", response->text.size());
  return std::move(response->text);
}

}  // namespace app_lib::summary::summary_engine::client
