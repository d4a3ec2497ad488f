/*
 * Builds the id-to-text table in one pass over the file's bytes, with each line cut as views into
 * the input and only the final texts copied. Lines that do not fit are skipped silently, so
 * parsing fails only on invalid UTF-8 or a missing blank.
 */
#include "engines/parakeet/vocabulary.h"

#include <charconv>
#include <optional>

#include "text/unicode.h"

namespace brisel_core::engines::parakeet::model {

namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

// An unsigned decimal with an optional "+" that fits in 64 bits, as the file's ids are written.
std::optional<std::uint64_t> parse_id(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  // A lone "+" ends here. from_chars takes no sign for an unsigned type, so "-5" and "++5" fail
  // below.
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The number must fill the piece: "12a" stops at the "a" and is rejected.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::string with_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(kWordStart)) {
      out.push_back(' ');
      i += kWordStart.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

// The view points into the table's own string, so it must not outlive the Vocabulary.
std::string_view Vocabulary::text(std::int32_t id) const {
  auto found = texts_.find(id);
  return found == texts_.end() ? std::string_view() : std::string_view(found->second);
}

std::expected<Vocabulary, ParakeetError> Vocabulary::parse(std::string_view content) {
  if (!text::is_valid_utf8(content)) return std::unexpected(ParakeetError::io("stream did not contain valid UTF-8"));
  Vocabulary vocab;
  std::optional<std::int32_t> blank;
  while (!content.empty()) {
    const std::size_t feed = content.find('\n');
    std::string_view line = content.substr(0, feed);
    // The last line may lack a line feed; npos + 1 would wrap to 0 and read the same content
    // forever.
    content = feed == std::string_view::npos ? std::string_view() : content.substr(feed + 1);
    line = text::trim_end_unicode_space(line);

    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view token = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    const auto id = parse_id(rest.substr(0, rest.find(' ')));
    if (!id || *id > kMaxTokenId) continue;

    const auto key = static_cast<std::int32_t>(*id);
    vocab.texts_[key] = with_spaces(token);
    // Ids may come in any order or with gaps: ids 5 and 2 give a size of 6.
    vocab.size_ = std::max(vocab.size_, static_cast<std::size_t>(*id) + 1);
    if (token == "<blk>") blank = key;
  }
  if (!blank) return std::unexpected(ParakeetError::io("Missing <blk> token in vocabulary"));
  vocab.blank_idx_ = *blank;
  return vocab;
}

}  // namespace brisel_core::engines::parakeet::model
