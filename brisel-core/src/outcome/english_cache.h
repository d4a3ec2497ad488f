// What keys the English cache of a write-up: fingerprints of the texts that produced it, so that a
// change of transcript, prompt or template makes the cache miss.
#pragma once

#include <string>
#include <string_view>

#include "llm/templates/types.h"

namespace brisel_core::outcome {

// The 64-bit FNV-1a hash of the text's bytes as 16 lowercase hex digits, ":", and the byte count:
// "" gives "cbf29ce484222325:0", "abc" gives "e71fa2190541574b:3".
std::string fingerprint(std::string_view text);

// The fingerprint of the template's Markdown structure, "\n---SECTION-INSTRUCTIONS---\n" and its
// section instructions: any change to a title, instruction or item pattern changes it.
std::string template_cache_fingerprint(const llm::templates::Template& summary_template);

}  // namespace brisel_core::outcome
