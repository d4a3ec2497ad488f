// The one ONNX Runtime environment of the process, shared by every engine that runs ONNX graphs,
// and the record of a runtime that could not start.
#pragma once

// The CPU provider's factory comes first: the C++ API's inline code calls it.
#include <cpu_provider_factory.h>
#include <onnxruntime_cxx_api.h>

#include <expected>
#include <optional>
#include <string>

namespace brisel_core::engines {

// The process's environment, made on first use; its messages go to the log under "ort". Throws
// Ort::Exception when the runtime cannot make it (and records why in ONNX_RUNTIME_INIT_ERROR).
Ort::Env& onnx_environment();

// Why the runtime could not start, once known; empty while it works or has not been tried.
std::optional<std::string> onnx_runtime_init_error();

// Fails with the recorded start-up failure as the whole message; succeeds otherwise. Tries to
// make the environment first, so a runtime that cannot start is found out here.
std::expected<void, std::string> ensure_onnx_runtime_available();

}  // namespace brisel_core::engines
