// Small UTF-8 helpers that work on scalar values, never splitting a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::text {

// The byte length of the well-formed UTF-8 sequence at `s[pos]`, or 0 when the bytes there are
// not one: overlong forms, surrogates and code points past U+10FFFF count as malformed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);

// Whether all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The byte lower-cased when it is an ASCII capital A-Z, else as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with the ASCII letters A-Z lower-cased and every other byte as it is: for matching
// names against fixed keywords, where letters outside ASCII need no folding. It never depends
// on the process's locale.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are the same bytes but for the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Appends the UTF-8 form of the scalar value `c` (the caller passes a valid one).
void append_utf8(std::string& out, char32_t c);

// `s` with each malformed byte replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

// `s` with each maximal invalid subsequence (the longest start of a well-formed sequence, at least
// one byte) replaced by one U+FFFD, as browsers decode UTF-8; well-formed text comes back as it is.
std::string utf8_lossy(std::string_view s);

// Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the scalar value at `pos` and its length in bytes; a malformed byte reads as U+FFFD of
// length 1.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t* length);

// `s` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s);

// `s` without Unicode white space at its end.
std::string_view trim_end_unicode_space(std::string_view s);

// The pieces of `s` between runs of Unicode white space, joined by single spaces.
std::string collapse_unicode_space(std::string_view s);

// Number of scalar values.
std::size_t count_chars(std::string_view s);

// The first `n` scalar values of `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// Unicode's Alphabetic property (letters of any script, and marks and numbers counted as letters).
bool is_alphabetic(char32_t c);
// A numeric character: general category Nd, Nl or No.
bool is_numeric(char32_t c);
// Unicode's Uppercase property.
bool is_uppercase(char32_t c);

// `s` in lower case by Unicode's full mappings with the root locale, so the result never depends
// on the user's language settings. Lengths in bytes may change ("İ" becomes two characters), and a
// capital sigma that ends a word becomes "ς". Malformed bytes become U+FFFD.
std::string to_lower(std::string_view s);

// `s` in upper case by Unicode's full mappings with the root locale ("ß" becomes "SS").
std::string to_upper(std::string_view s);

// The full lower-case mapping of `c` taken on its own: no context and no language rules, so
// U+0130 always gives U+0069 U+0307 and U+03A3 always gives U+03C3. Writes the one to three code
// points into `out` and returns how many.
std::size_t lower_char(char32_t c, char32_t out[3]);

}  // namespace brisel_core::text
