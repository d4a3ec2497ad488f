#include "inline_scripts.h"

#include <array>
#include <cctype>

namespace pack_assets {
namespace {

// Elements whose content the HTML tokenizer reads as text up to the matching end tag: a "<script"
// inside them starts no element. Script itself is one of them.
constexpr std::array<std::string_view, 8> kRawTextElements{
    "script", "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes"};

bool is_tag_name_end(char c) {
  return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c));
}

bool starts_with_no_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return true;
}

// Whether a tag named `name` opens (or, with `closing`, ends) at `at`.
bool tag_at(std::string_view html, std::size_t at, std::string_view name, bool closing) {
  std::size_t p = at + 1;
  if (closing) {
    if (p >= html.size() || html[p] != '/') return false;
    ++p;
  }
  if (!starts_with_no_case(html, p, name)) return false;
  p += name.size();
  return p == html.size() || is_tag_name_end(html[p]);
}

// The position just past the '>' that ends the tag starting at `at`; quoted attribute values may hold
// a '>' of their own.
std::size_t tag_end(std::string_view html, std::size_t at) {
  char quote = 0;
  for (std::size_t p = at + 1; p < html.size(); ++p) {
    char c = html[p];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return p + 1;
    }
  }
  return html.size();
}

// The position of the end tag of raw-text element `name` at or after `from`, or the end of the text.
std::size_t end_tag_from(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t p = html.find('<', from); p != std::string_view::npos; p = html.find('<', p + 1)) {
    if (tag_at(html, p, name, true)) return p;
  }
  return html.size();
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t p = html.find('<');
  while (p != std::string_view::npos) {
    std::size_t next = p + 1;
    if (html.compare(p, 4, "<!--") == 0) {
      // "<!-->" and "<!--->" are complete comments too, hence the search from the second character.
      std::size_t close = html.find("-->", p + 2);
      next = close == std::string_view::npos ? html.size() : close + 3;
    } else {
      for (std::string_view name : kRawTextElements) {
        if (!tag_at(html, p, name, false)) continue;
        std::size_t content = tag_end(html, p);
        std::size_t end = end_tag_from(html, content, name);
        if (name == "script" && end > content) scripts.push_back(html.substr(content, end - content));
        next = end < html.size() ? tag_end(html, end) : end;
        break;
      }
    }
    p = html.find('<', next);
  }
  return scripts;
}

}  // namespace pack_assets
