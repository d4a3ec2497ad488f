#include "llm/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "log/log.h"
#include "text/unicode.h"

namespace brisel_core::llm::text {
namespace {

constexpr std::string_view kTarget = "brisel_core::llm::text";

constexpr std::string_view kFence = "```";

// Tried in this order; the opener must match exactly ("```md", "``` \n" or "```Markdown" do not).
constexpr std::array<std::string_view, 4> kFenceOpeners = {"```markdown\n", "```\n", "```markdown\r\n", "```\r\n"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kLanguageNames = {{
    {"en", "English"}, {"zh", "Chinese"},    {"de", "German"},     {"es", "Spanish"},   {"ru", "Russian"},
    {"ko", "Korean"},  {"fr", "French"},     {"ja", "Japanese"},   {"pt", "Portuguese"}, {"it", "Italian"},
    {"nl", "Dutch"},   {"pl", "Polish"},     {"ar", "Arabic"},     {"hi", "Hindi"},     {"ta", "Tamil"},
    {"tr", "Turkish"}, {"vi", "Vietnamese"}, {"th", "Thai"},       {"id", "Indonesian"}, {"uk", "Ukrainian"},
    {"sv", "Swedish"}, {"cs", "Czech"},      {"da", "Danish"},     {"fi", "Finnish"},   {"el", "Greek"},
    {"he", "Hebrew"},  {"hu", "Hungarian"},  {"no", "Norwegian"},  {"ro", "Romanian"},
}};

// The fenced body of `text` when the whole text is one fence, else `text` itself.
std::string_view unwrap_fence(std::string_view text) {
  if (text.size() < 4 || !text.ends_with(kFence)) return text;
  for (std::string_view opener : kFenceOpeners) {
    if (text.starts_with(opener) && text.size() >= opener.size() + kFence.size()) {
      return brisel_core::text::trim_unicode_space(text.substr(opener.size(), text.size() - opener.size() - kFence.size()));
    }
  }
  return text;
}

}  // namespace

const re2::RE2& think_marker_regex() {
  static const re2::RE2 re(R"((?is)</?think(?:ing)?(?:\s+[^>]*)?>)");
  return re;
}

const re2::RE2& think_envelope_regex() {
  static const re2::RE2 re(R"((?is)<think(?:ing)?(?:\s+[^>]*)?>.*?</think(?:ing)?\s*>)");
  return re;
}

namespace {

bool is_ascii_letter(unsigned c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One past the escape sequence whose ESC stands at `at`: as far as its form goes and no further,
// so that a sequence cut short or a stray ESC costs the text none of its words.
std::size_t escape_end(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const std::size_t next = at + 1;
  if (byte(next) == '[') {
    // CSI: parameter bytes, intermediate bytes, then its final byte.
    std::size_t end = next + 1;
    while (byte(end) >= 0x30 && byte(end) <= 0x3f) ++end;
    while (byte(end) >= 0x20 && byte(end) <= 0x2f) ++end;
    if (byte(end) >= 0x40 && byte(end) <= 0x7e) ++end;
    return end;
  }
  if (byte(next) == ']') {
    // OSC: its text up to BEL, ESC "\" or U+009C on the same line. Without one (a line end,
    // another ESC or the end first) it is no sequence: the introducer alone goes.
    for (std::size_t k = next + 1; k < text.size(); ++k) {
      const unsigned c = byte(k);
      if (c == 0x07) return k + 1;
      if (c == 0x1b) return byte(k + 1) == '\\' ? k + 2 : next + 1;
      if (c == 0xc2 && byte(k + 1) == 0x9c) return k + 2;
      if (c == '\n' || c == '\r') break;
    }
    return next + 1;
  }
  // Intermediate bytes and a final byte ("ESC ( B", a character-set choice).
  std::size_t end = next;
  while (byte(end) >= 0x21 && byte(end) <= 0x2f) ++end;
  if (end > next) return byte(end) >= 0x30 && byte(end) <= 0x7e ? end + 1 : next;
  // A two-byte escape: ESC and one final byte. Before a letter the ESC is a stray one and the
  // letter the word's (without its ESC no letter does anything): the ESC alone goes.
  const unsigned final_byte = byte(next);
  if (final_byte >= 0x30 && final_byte <= 0x7e && !is_ascii_letter(final_byte)) return next + 1;
  return next;
}

}  // namespace

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      i = std::min(escape_end(text, i), text.size());
      continue;
    }
    if (c == '\r') {
      // CRLF becomes LF; a lone CR ends its line too, rather than gluing two lines together.
      if (i + 1 >= text.size() || text[i + 1] != '\n') out.push_back('\n');
      ++i;
      continue;
    }
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      i += 2;  // U+0080 to U+009F
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string provider_text(std::string_view text) {
  if (brisel_core::text::is_valid_utf8(text)) return without_control_characters(text);
  return without_control_characters(brisel_core::text::replace_invalid_utf8(text));
}

CleanedMarkdown clean_llm_markdown_detailed(std::string_view answer) {
  std::string text = brisel_core::text::is_valid_utf8(answer) ? std::string(answer) : brisel_core::text::replace_invalid_utf8(answer);
  const bool stripped = re2::RE2::GlobalReplace(&text, think_envelope_regex(), "") > 0;
  std::string cleaned(unwrap_fence(brisel_core::text::trim_unicode_space(text)));
  if (contains_reasoning_marker(cleaned)) log::warn(kTarget, "LLM output contains an unterminated reasoning marker");
  return CleanedMarkdown{.markdown = std::move(cleaned), .reasoning_stripped = stripped};
}

bool contains_reasoning_marker(std::string_view text) { return re2::RE2::PartialMatch(text, think_marker_regex()); }

bool has_visible_text(std::string_view markdown) {
  while (!markdown.empty()) {
    const auto newline = markdown.find('\n');
    std::string_view line = brisel_core::text::trim_unicode_space(markdown.substr(0, newline));
    markdown.remove_prefix(newline == std::string_view::npos ? markdown.size() : newline + 1);
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = brisel_core::text::trim_unicode_space(line);
    while (!line.empty() && line.back() == '#') line.remove_suffix(1);
    if (!brisel_core::text::trim_unicode_space(line).empty()) return true;
  }
  return false;
}

std::uint64_t rough_token_count(std::string_view text) {
  const double tokens = std::ceil(static_cast<double>(brisel_core::text::count_chars(text)) * 0.35);
  if (tokens >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(tokens);
}

std::optional<std::string_view> language_name_from_code(std::string_view code) {
  std::string normalised = brisel_core::text::ascii_lower(code);
  std::ranges::replace(normalised, '_', '-');
  if (normalised == "zh-cn") return "Chinese";
  if (normalised == "zh-tw") return "Traditional Chinese";
  const std::string_view base = std::string_view(normalised).substr(0, normalised.find('-'));
  if (base.size() != 2) return std::nullopt;
  for (const auto& [known, name] : kLanguageNames) {
    if (known == base) return name;
  }
  return std::nullopt;
}

}  // namespace brisel_core::llm::text
