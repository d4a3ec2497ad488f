// The recognition prompt built from the vocabulary.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::dictionary {

// How much prompt a recogniser reads, counted in the tokens of its own model. A longer prompt is
// not refused but cut (Whisper keeps its end), which would drop the most used terms first.
struct PromptWindow {
  std::size_t max_tokens = 0;
  std::function<std::size_t(std::string_view)> count_tokens;
};

struct FittedPrompt {
  std::string text;
  std::size_t terms = 0;  // how many of the terms it holds
};

// The terms in their order, joined by ", ": each one goes in when the prompt with it still fits
// the window, so the most used terms are kept and a term too long for what is left is passed
// over for the shorter ones after it. Empty when none fits.
FittedPrompt fit_terms(const std::vector<std::string>& terms, const PromptWindow& window);

// Up to 50 vocabulary terms, most frequent first, then most recently used, joined by ", ", within
// `window` when given; nothing when the vocabulary is empty or cannot be read (the failure is
// logged), or when no term fits the window.
std::optional<std::string> build_initial_prompt(database::Pool& pool, const std::optional<PromptWindow>& window = std::nullopt);

}  // namespace brisel_core::dictionary
