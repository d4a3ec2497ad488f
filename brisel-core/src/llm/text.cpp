#include "llm/text.h"

#include <re2/re2.h>

namespace brisel_core::llm::text {

const re2::RE2& think_marker_regex() {
  static const re2::RE2 re(R"((?is)</?think(?:ing)?(?:\s+[^>]*)?>)");
  return re;
}

const re2::RE2& think_envelope_regex() {
  static const re2::RE2 re(R"((?is)<think(?:ing)?(?:\s+[^>]*)?>.*?</think(?:ing)?\s*>)");
  return re;
}

}  // namespace brisel_core::llm::text
