#include "engines/onnx_runtime.h"

#include <exception>
#include <filesystem>
#include <mutex>

#include "log/log.h"
#include "process/deferred_library.h"

namespace {

// ONNX Runtime is opened when the first engine needs it: it is large, and a launch needs none.
// Ours is opened by its full path beside the program, so that the other ONNX Runtime, the one
// sherpa-onnx brings, never stands in for it.
brisel_core::process::DeferredLibrary& onnx_runtime_library() {
  static const std::string path = [] {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::string("libonnxruntime.so.1");
    return (exe.parent_path() / ".." / "lib" / "libonnxruntime.so.1").lexically_normal().string();
  }();
  static brisel_core::process::DeferredLibrary library(path.c_str());
  return library;
}

}  // namespace

// The two functions the program calls by name; everything else comes through the table the first
// one answers.
extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  static const auto fn = onnx_runtime_library().function<const OrtApiBase* (*)()>("OrtGetApiBase");
  return fn ? fn() : nullptr;
}

extern "C" OrtStatus* ORT_API_CALL OrtSessionOptionsAppendExecutionProvider_CPU(OrtSessionOptions* options, int use_arena) NO_EXCEPTION {
  static const auto fn =
      onnx_runtime_library().function<OrtStatus* (*)(OrtSessionOptions*, int)>("OrtSessionOptionsAppendExecutionProvider_CPU");
  // Reached only through a session's options, which a missing runtime never makes.
  return fn ? fn(options, use_arena) : nullptr;
}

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
  // The C++ interface reaches the runtime through OrtGetApiBase and would not survive its absence.
  if (!onnx_runtime_library().handle()) {
    ONNX_RUNTIME_INIT_ERROR = onnx_runtime_library().error();
    return;
  }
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
