// The token table of a Parakeet model, read from its "vocab.txt": one "<text> <id>" per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engines/parakeet/error.h"

namespace brisel_core::engines::parakeet::model {

// Token ids are 32-bit: a line with a larger id is skipped like one whose id does not parse.
inline constexpr std::uint64_t kMaxTokenId = 2'147'483'647;

// Held sparse, so its memory follows the lines read and not the highest id a line names.
class Vocabulary {
 public:
  // Highest id read plus one, the blank included; the joint output's token logits are this many.
  std::size_t size() const { return size_; }
  std::int32_t blank_idx() const { return blank_idx_; }
  // The text of `id` (U+2581 already a space); empty for ids no line defined.
  std::string_view text(std::int32_t id) const;

  // The reading rules:
  // - lines end at a line feed; trailing white space (a carriage return among it) is ignored,
  //   leading white space is kept;
  // - the line is cut at every single space: the first piece is the text, the second the id,
  //   further pieces are ignored, and a line with fewer than two pieces is skipped;
  // - the id is an unsigned decimal number, "+" allowed before it, at most kMaxTokenId;
  // - U+2581 in the text becomes a space; a later line with the same id replaces the text;
  // - the last line whose text is "<blk>" names the blank, and without one the table is refused
  //   (Io, "Missing <blk> token in vocabulary").
  // Text that is not UTF-8 is refused as well (Io).
  static std::expected<Vocabulary, ParakeetError> parse(std::string_view content);

 private:
  std::unordered_map<std::int32_t, std::string> texts_;
  std::size_t size_ = 0;
  std::int32_t blank_idx_ = 0;
};

}  // namespace brisel_core::engines::parakeet::model
