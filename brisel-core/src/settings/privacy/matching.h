// Where a person's name occurs in a stored text, and how it is replaced: the one definition every
// part of the erasure uses. Whole words, case-insensitive through each character's full lower-case
// mapping, any run of white space between the words; no accent folding, no normalisation, no
// language rules. Matches are byte ranges of the text as given, so a replacement leaves every
// other byte alone. Pure functions: any thread may call them with the same needle.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::settings::privacy::matching {

// What stands in place of every match.
inline constexpr std::string_view kReplacement = "[removed]";

// The name as it is searched for: its words, each character lower-cased, joined by one U+0020.
// Never starts or ends with a space and holds at least two characters other than spaces.
class Needle {
 public:
  // The needle of `name` as the user typed it; nothing when it has fewer than two characters
  // other than white space.
  static std::optional<Needle> create(std::string_view name);

  const std::u32string& chars() const { return chars_; }
  // Whether the first (last) character is a word character: only then must the text character
  // before (after) a match not be one.
  bool starts_with_word_char() const { return first_is_word_; }
  bool ends_with_word_char() const { return last_is_word_; }
  // The needle holds only ASCII, so a text of ASCII can be searched byte by byte.
  bool ascii() const { return ascii_; }

 private:
  Needle() = default;
  std::u32string chars_;
  bool first_is_word_ = false;
  bool last_is_word_ = false;
  bool ascii_ = false;
};

// A half-open byte range [start, end) of the searched text.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Match&) const = default;
};

// A text with every match replaced, and how many were.
struct Scrubbed {
  std::string text;
  std::uint64_t count = 0;
};

// Alphabetic, or of a numeric category (Nd, Nl, No).
bool is_word_char(char32_t c);

// The matches of `needle` in `text`, ascending and never overlapping.
std::vector<Match> find_all(std::string_view text, const Needle& needle);

// Whether `text` holds at least one match.
bool contains(std::string_view text, const Needle& needle);

// Whether `text` holds the name in any form a match takes, word bounds aside: for bytes that are
// no one text, such as a database file's pages, where the columns of a row touch.
bool contains_anywhere(std::string_view text, const Needle& needle);

// `text` with each match replaced by "[removed]" (white space and line breaks inside a match go
// with it); an unchanged copy and 0 without a match.
Scrubbed scrub(std::string_view text, const Needle& needle);

// The name removed from the string values of the JSON document `text` holds, written back as
// compact JSON with members in name order; `text` byte for byte when nothing matched. A text that
// is not one strict JSON document is scrubbed as plain text.
Scrubbed scrub_json_text(std::string_view text, const Needle& needle);

// Scrubs every string inside `value` in place (member names are left alone); returns the count.
std::uint64_t scrub_value(nlohmann::json& value, const Needle& needle);

}  // namespace brisel_core::settings::privacy::matching
