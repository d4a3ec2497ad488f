// The on-device generator as the chat call sees it. The desktop application implements it over its
// helper program; the core only holds a borrowed reference, and callers without one pass none.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sync/cancel_token.h"

namespace brisel_core::llm::builtin {

class BuiltinGenerator {
 public:
  virtual ~BuiltinGenerator() = default;

  // Runs one generation and blocks until it ends: the completion text as the model wrote it, or an
  // error text for the user. Must return soon after `cancel` (when given) is cancelled; any result
  // it returns then is discarded in favour of the cancellation.
  virtual std::expected<std::string, std::string> generate(std::string_view model, std::string_view system_prompt,
                                                           std::string_view user_prompt, const sync::CancelToken* cancel) = 0;
};

}  // namespace brisel_core::llm::builtin
