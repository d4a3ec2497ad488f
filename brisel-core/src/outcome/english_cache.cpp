/*
 * Turns texts into short fingerprints whose equality decides whether a stored English report still
 * fits.
 */
#include "outcome/english_cache.h"

#include <fmt/format.h>

#include <cstdint>

namespace brisel_core::outcome {

std::string fingerprint(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned, because a sign-extended byte from 0x80 up would disturb the upper hash bits.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}:{}", hash, text.size());
}

std::string template_cache_fingerprint(const llm::templates::Template& summary_template) {
  return fingerprint(summary_template.to_markdown_structure() + "\n---SECTION-INSTRUCTIONS---\n" + summary_template.to_section_instructions());
}

}  // namespace brisel_core::outcome
