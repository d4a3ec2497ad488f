// The effective log filter the program starts with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// The environment variable that holds the log filter.
inline constexpr const char* kLogFilterVariable = "BRISEL_LOG";
// The target under which the ONNX Runtime layer logs; it is quiet (warnings) unless asked.
inline constexpr std::string_view kOnnxRuntimeTarget = "ort";

// The filter to use given the variable's raw bytes (nullopt when unset): the default
// "info,ort=warn" for an unset, blank or non-UTF-8 value; the value as read when one of its
// directives names the ONNX Runtime target (or a target below it); otherwise the value as read
// with ",ort=warn" appended.
std::string effective_log_filter(const std::optional<std::string>& raw);

}  // namespace brisel
