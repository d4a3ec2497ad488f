#include "settings/privacy/matching.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "text/unicode.h"

namespace brisel_core::settings::privacy::matching {
namespace {

bool is_space(char32_t c) { return text::is_unicode_space(c); }

bool all_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The text as the scan reads it: every text character's lower-case mapping in order, each folded
// character paired with the index of the text character it came from. Offsets are 32-bit: SQLite
// keeps no text near 4 GiB.
class FoldedText {
 public:
  explicit FoldedText(std::string_view s) {
    folded_.reserve(s.size());
    source_.reserve(s.size());
    begin_.reserve(s.size() + 1);
    chars_.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
      std::size_t length = 0;
      const char32_t c = text::decode_at(s, at, &length);
      const auto index = static_cast<std::uint32_t>(chars_.size());
      char32_t lowered[3];
      const std::size_t n = text::lower_char(c, lowered);
      for (std::size_t k = 0; k < n; ++k) {
        folded_.push_back(lowered[k]);
        source_.push_back(index);
      }
      chars_.push_back(c);
      begin_.push_back(static_cast<std::uint32_t>(at));
      at += length;
    }
    begin_.push_back(static_cast<std::uint32_t>(s.size()));
  }

  std::size_t size() const { return folded_.size(); }
  char32_t at(std::size_t i) const { return folded_[i]; }
  std::size_t source(std::size_t i) const { return source_[i]; }
  std::size_t char_count() const { return chars_.size(); }
  char32_t char_at(std::size_t k) const { return chars_[k]; }
  std::size_t char_begin(std::size_t k) const { return begin_[k]; }
  std::size_t char_end(std::size_t k) const { return begin_[k + 1]; }

 private:
  std::vector<char32_t> folded_;
  std::vector<std::uint32_t> source_;
  std::vector<std::uint32_t> begin_;  // per text character, and the text's length last
  std::vector<char32_t> chars_;
};

// An ASCII text read in place: every character is one byte and folds to one character, so the
// three positions (folded, character, byte) are the same number.
class AsciiText {
 public:
  explicit AsciiText(std::string_view s) : s_(s) {}
  std::size_t size() const { return s_.size(); }
  char32_t at(std::size_t i) const {
    return static_cast<char32_t>(text::ascii_lower(s_[i]));
  }
  std::size_t source(std::size_t i) const { return i; }
  std::size_t char_count() const { return s_.size(); }
  char32_t char_at(std::size_t k) const { return static_cast<char32_t>(s_[k]); }
  std::size_t char_begin(std::size_t k) const { return k; }
  std::size_t char_end(std::size_t k) const { return k + 1; }

 private:
  std::string_view s_;
};

// Calls `found` with each match in order until it returns false. Without `bounded`, a match may
// also lie inside longer words.
template <typename Text, typename Found>
void scan(const Text& t, const Needle& needle, bool bounded, Found&& found) {
  const std::u32string& chars = needle.chars();
  const std::size_t length = t.size();
  std::size_t i = 0;
  while (i < length) {
    // A match starts only at the first folded character of a text character.
    if (i > 0 && t.source(i - 1) == t.source(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool ok = true;
    for (const char32_t c : chars) {
      if (j >= length) {
        ok = false;
        break;
      }
      if (c == U' ') {
        if (!is_space(t.at(j))) {
          ok = false;
          break;
        }
        do ++j;
        while (j < length && is_space(t.at(j)));
      } else {
        if (t.at(j) != c) {
          ok = false;
          break;
        }
        ++j;
      }
    }
    // Nor does it end inside one text character's mapping.
    if (ok && j < length && t.source(j - 1) == t.source(j)) ok = false;
    std::size_t first = 0, last = 0;
    if (ok) {
      // Word boundaries are tested on the text's own characters, not on their mappings.
      first = t.source(i);
      last = t.source(j - 1);
      if (bounded && needle.starts_with_word_char() && first > 0 && is_word_char(t.char_at(first - 1))) ok = false;
      if (bounded && ok && needle.ends_with_word_char() && last + 1 < t.char_count() && is_word_char(t.char_at(last + 1))) ok = false;
    }
    if (!ok) {
      ++i;
      continue;
    }
    if (!found(Match{t.char_begin(first), t.char_end(last)})) return;
    i = j;
  }
}

template <typename Found>
void each_match(std::string_view text, const Needle& needle, Found&& found, bool bounded = true) {
  if (text.empty()) return;
  if (all_ascii(text)) {
    // A needle character beyond ASCII can never meet an ASCII text's character.
    if (needle.ascii()) scan(AsciiText(text), needle, bounded, found);
    return;
  }
  scan(FoldedText(text), needle, bounded, found);
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<Needle> Needle::create(std::string_view name) {
  Needle needle;
  bool in_word = false;
  std::size_t letters = 0;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t length = 0;
    const char32_t c = text::decode_at(name, at, &length);
    at += length;
    if (is_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && !needle.chars_.empty()) needle.chars_.push_back(U' ');
    in_word = true;
    char32_t lowered[3];
    const std::size_t n = text::lower_char(c, lowered);
    needle.chars_.append(lowered, n);
    letters += n;
  }
  if (letters < 2) return std::nullopt;
  needle.first_is_word_ = is_word_char(needle.chars_.front());
  needle.last_is_word_ = is_word_char(needle.chars_.back());
  needle.ascii_ = true;
  for (const char32_t c : needle.chars_) needle.ascii_ = needle.ascii_ && c < 0x80;
  return needle;
}

std::vector<Match> find_all(std::string_view text, const Needle& needle) {
  std::vector<Match> matches;
  each_match(text, needle, [&](Match m) {
    matches.push_back(m);
    return true;
  });
  return matches;
}

bool contains(std::string_view text, const Needle& needle) {
  bool any = false;
  each_match(text, needle, [&](Match) {
    any = true;
    return false;
  });
  return any;
}

bool contains_anywhere(std::string_view text, const Needle& needle) {
  bool any = false;
  each_match(
      text, needle,
      [&](Match) {
        any = true;
        return false;
      },
      /*bounded=*/false);
  return any;
}

Scrubbed scrub(std::string_view text, const Needle& needle) {
  Scrubbed result;
  std::size_t copied = 0;
  each_match(text, needle, [&](Match m) {
    if (result.count == 0) result.text.reserve(text.size());
    result.text.append(text.substr(copied, m.start - copied));
    result.text.append(kReplacement);
    copied = m.end;
    ++result.count;
    return true;
  });
  if (result.count == 0) {
    result.text.assign(text);
  } else {
    result.text.append(text.substr(copied));
  }
  return result;
}

std::uint64_t scrub_value(nlohmann::json& value, const Needle& needle) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      auto& s = value.get_ref<std::string&>();
      Scrubbed scrubbed = scrub(s, needle);
      if (scrubbed.count > 0) s = std::move(scrubbed.text);
      return scrubbed.count;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      // Iterating an object visits its values only; member names stay as they are.
      std::uint64_t count = 0;
      for (auto& element : value) count += scrub_value(element, needle);
      return count;
    }
    default:
      return 0;
  }
}

Scrubbed scrub_json_text(std::string_view text, const Needle& needle) {
  // Strict: no comments, nothing after the document. Objects are held as maps ordered by member
  // name, so a name written twice keeps its last value.
  nlohmann::json document = nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
  if (document.is_discarded()) return scrub(text, needle);
  const std::uint64_t count = scrub_value(document, needle);
  if (count == 0) return Scrubbed{std::string(text), 0};
  return Scrubbed{document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace), count};
}

}  // namespace brisel_core::settings::privacy::matching
