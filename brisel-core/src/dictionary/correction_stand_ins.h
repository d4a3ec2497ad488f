// Stand-ins for the vocabulary's correction learning, which the line-edit learning of the session
// actions calls. Each keeps the name, the namespace and the shape of the real call, so the
// vocabulary's own implementation replaces it by defining the same function and deleting this
// file; until then no correction is found and none is recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::dictionary::correction {

// One learned correction: the words that were replaced and the words that took their place,
// each side joined by single spaces.
struct Correction {
  std::string old_text;
  std::string new_text;
};

// The corrections between a line's recognised words and its corrected text; with
// `require_filter`, only those whose new words look like a name or a term. None here.
std::vector<Correction> line_edit_corrections(std::string_view before, std::string_view after, bool require_filter);

}  // namespace brisel_core::dictionary::correction

namespace brisel_core::dictionary {

// Records one correction as a vocabulary term (or strengthens the term); failures are logged,
// never returned. Records nothing here.
void contribute_correction(database::Pool& pool, std::string_view misheard, std::string_view term, std::string_view source);

}  // namespace brisel_core::dictionary
