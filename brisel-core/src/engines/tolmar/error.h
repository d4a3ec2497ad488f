// The error value of the Danish engine: a message, and the lower errors it wraps (the runtime's,
// the file system's, the JSON reader's), outermost first. Callers show `message` alone; the trace
// log writes the whole chain.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brisel_core::engines::tolmar {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, std::string cause) : message(std::move(text)), causes{std::move(cause)} {}

  // The message followed by every cause, each after ": ".
  std::string chain() const {
    std::string out = message;
    for (const auto& cause : causes) out += ": " + cause;
    return out;
  }
};

}  // namespace brisel_core::engines::tolmar
