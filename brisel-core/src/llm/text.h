// The patterns that recognise reasoning ("think") markup in model output. Compiled once, on first
// use, and shared by the whole process; RE2, so matching stays linear in the text's length.
// Both ignore letter case, and their dot matches line ends.
#pragma once

namespace re2 {
class RE2;
}

namespace brisel_core::llm::text {

// One opening or closing think/thinking tag, with optional attributes after white space:
// (?is)</?think(?:ing)?(?:\s+[^>]*)?>
const re2::RE2& think_marker_regex();

// One whole block, from an opening tag to the nearest closing tag (white space may stand before its
// ">"; the names need not agree): (?is)<think(?:ing)?(?:\s+[^>]*)?>.*?</think(?:ing)?\s*>
const re2::RE2& think_envelope_regex();

}  // namespace brisel_core::llm::text
