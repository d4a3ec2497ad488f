// The small, pure text functions around every language-model answer and prompt: the patterns that
// recognise reasoning ("think") markup, the cleaner that strips it and an enclosing code fence from
// an answer, the rough token estimate that decides on chunking, and the English names of language
// codes that the prompts insert.
//
// The patterns are compiled once, on first use, and shared by the whole process; RE2, so matching
// stays linear in the text's length whatever a model sends. Both ignore letter case, and their dot
// matches line ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A model answer after cleaning.
struct CleanedMarkdown {
  std::string markdown;
  // At least one complete reasoning block was removed.
  bool reasoning_stripped = false;
};

// Cleans a model's Markdown answer: every complete reasoning block removed, Unicode white space
// trimmed at both ends, and one enclosing fence ("```markdown" or "```", then LF or CRLF, up to a
// closing "```" at the very end) unwrapped and trimmed again. A leftover marker (a block never
// closed, a lone closing tag) is kept and logged as a warning; what it means is the caller's call.
// Bytes that are not UTF-8 become U+FFFD first, so what comes out can always be written as JSON.
CleanedMarkdown clean_llm_markdown_detailed(std::string_view text);

// The answer without control characters, which no write-up shows and a terminal or the Markdown
// file would act on: C0 controls but tab and line feed (CRLF and a lone CR become LF), DEL, the C1
// controls U+0080 to U+009F, and each terminal escape sequence as far as its form goes and no
// further: ESC "[" with its parameters and final byte; ESC "]" up to BEL, ESC "\" or U+009C on
// its line, or without one the ESC "]" alone; ESC with intermediate bytes and a final byte; ESC
// and one final byte that is not a letter. Any other ESC goes alone.
std::string without_control_characters(std::string_view text);

// Every text that comes from a language model's provider (an answer, an error text, a title),
// made safe in this one place before it is stored, logged or shown: bytes that are not UTF-8
// become U+FFFD, then without_control_characters.
std::string provider_text(std::string_view text);

// Whether an opening or closing reasoning tag stands anywhere in `text`.
bool contains_reasoning_marker(std::string_view text);

// Whether the Markdown shows any text: a character on some line that is neither white space nor
// one of the number signs that open (or close) a heading. "#\n\n# \n\n#" shows nothing.
bool has_visible_text(std::string_view markdown);

// The ceiling of 0.35 tokens per character (Unicode scalar values, not bytes). No tokenizer.
std::uint64_t rough_token_count(std::string_view text);

// The English name of a language code, as the prompts insert it: "pt-BR" and "PT_br" give
// "Portuguese", "zh-TW" "Traditional Chinese"; nothing for a code outside the table. Nothing is
// trimmed: " en" has no name.
std::optional<std::string_view> language_name_from_code(std::string_view code);

}  // namespace brisel_core::llm::text
