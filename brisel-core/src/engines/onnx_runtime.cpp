#include "engines/onnx_runtime.h"

#include <exception>
#include <mutex>

#include "log/log.h"

namespace brisel_core::engines {

namespace {

// ONNX Runtime's own messages go to the log under the target the log filter keeps at warnings.
constexpr auto kOrtTarget = "ort";

void forward_ort_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char* code_location,
                     const char* message) {
  const log::Level level = severity >= ORT_LOGGING_LEVEL_ERROR     ? log::Level::Error
                           : severity == ORT_LOGGING_LEVEL_WARNING ? log::Level::Warn
                           : severity == ORT_LOGGING_LEVEL_INFO    ? log::Level::Info
                                                                   : log::Level::Debug;
  log::emit(level, kOrtTarget, "[{}] {} ({})", category ? category : "", message ? message : "", code_location ? code_location : "");
}

// Set once, never cleared.
std::once_flag g_init_once;
std::optional<std::string> ONNX_RUNTIME_INIT_ERROR;
Ort::Env* g_env = nullptr;

void make_environment() {
  try {
    // Never destroyed: sessions of process-wide engines may outlive any static order.
    g_env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "brisel", forward_ort_log, nullptr);
  } catch (const std::exception& e) {
    ONNX_RUNTIME_INIT_ERROR = e.what();
  }
}

}  // namespace

Ort::Env& onnx_environment() {
  std::call_once(g_init_once, make_environment);
  if (!g_env) throw Ort::Exception(std::string(*ONNX_RUNTIME_INIT_ERROR), ORT_FAIL);
  return *g_env;
}

std::optional<std::string> onnx_runtime_init_error() {
  std::call_once(g_init_once, make_environment);
  return ONNX_RUNTIME_INIT_ERROR;
}

std::expected<void, std::string> ensure_onnx_runtime_available() {
  if (auto failure = onnx_runtime_init_error()) return std::unexpected(*failure);
  return {};
}

}  // namespace brisel_core::engines
