// The recognition prompt built from the vocabulary.
#pragma once

#include <optional>
#include <string>

#include "database/pool.h"

namespace brisel_core::dictionary {

// Up to 50 vocabulary terms, most frequent first, then most recently used, joined by ", "; nothing
// when the vocabulary is empty or cannot be read (the failure is logged).
std::optional<std::string> build_initial_prompt(database::Pool& pool);

}  // namespace brisel_core::dictionary
