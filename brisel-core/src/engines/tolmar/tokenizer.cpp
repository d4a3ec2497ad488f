/*
 * Builds a two-way table between piece texts and ids from a tokenizer.json, and turns generated
 * ids back into text. load reads the file and hands its text to parse, which descends to the
 * vocabulary and fills both maps, or drops them and returns an error. decode looks up each id,
 * leaves out special pieces, collects byte pieces until a run of them can be converted, and writes
 * spaces where the marker stands.
 */
#include "engines/tolmar/tokenizer.h"

#include <fmt/format.h>

#include <limits>

#include "engines/tolmar/file_read.h"
#include "text/json_read.h"
#include "text/unicode.h"

namespace brisel_core::engines::tolmar::model {

namespace {

namespace json_read = brisel_core::text::json_read;

constexpr std::int64_t kLargestId = std::numeric_limits<std::int32_t>::max();

Error parse_error(std::string cause) { return Error("parse tokenizer.json", std::move(cause)); }

bool is_special(std::string_view piece) {
  return (piece.size() >= 2 && piece.starts_with("<|")) || piece == "<s>" || piece == "</s>" || piece == "<pad>" || piece == "<unk>";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a piece "<0xHH>", or -1 for any other piece.
int byte_of(std::string_view piece) {
  // For <0xC3> the digits are 12 and 3, giving 12 * 16 + 3 = 195.
  if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return -1;
  const int hi = hex_value(piece[3]);
  const int lo = hex_value(piece[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Copies the stretches between markers whole, so a marker followed by "hej" becomes " hej".
void append_piece(std::string& out, std::string_view piece) {
  static constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t found = piece.find(kSpaceMark, pos);
    if (found == std::string_view::npos) {
      out.append(piece.substr(pos));
      break;
    }
    out.append(piece.substr(pos, found - pos));
    out.push_back(' ');
    pos = found + kSpaceMark.size();
  }
}

}  // namespace

std::expected<Tokenizer, Error> Tokenizer::load(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  return parse(*text);
}

std::expected<Tokenizer, Error> Tokenizer::parse(std::string_view json) {
  auto doc = json_read::parse(json);
  if (!doc) return std::unexpected(parse_error(doc.error()));
  if (!doc->is_object()) return std::unexpected(parse_error(json_read::invalid_type("tokenizer", *doc, "a map")));
  const auto model = doc->find("model");
  if (model == doc->end()) return std::unexpected(parse_error(json_read::missing_field("model")));
  if (!model->is_object()) return std::unexpected(parse_error(json_read::invalid_type("model", *model, "a map")));
  const auto vocab = model->find("vocab");
  if (vocab == model->end()) return std::unexpected(parse_error(json_read::missing_field("vocab")));
  if (!vocab->is_object()) return std::unexpected(parse_error(json_read::invalid_type("vocab", *vocab, "a map")));

  Tokenizer tokenizer;
  tokenizer.vocab_.reserve(vocab->size());
  tokenizer.pieces_.reserve(vocab->size());
  for (const auto& [piece, value] : vocab->items()) {
    if (!value.is_number_integer()) return std::unexpected(parse_error(json_read::invalid_type(piece, value, "i64")));
    // The sign is settled first, because a negative number read as unsigned below would wrap.
    const bool negative = value.is_number_unsigned() ? false : value.get<std::int64_t>() < 0;
    if (negative || value.get<std::uint64_t>() > static_cast<std::uint64_t>(kLargestId)) {
      return std::unexpected(parse_error(fmt::format("id {} of `{}` is outside 0..{}", value.dump(), piece, kLargestId)));
    }
    const auto id = value.get<std::int64_t>();
    tokenizer.vocab_[piece] = id;
    // When two pieces share an id, the one read later names it, while both can still be looked up
    // by text.
    tokenizer.pieces_[id] = piece;
    // Ids may leave gaps: entries 0 and 7 alone give a length of 8.
    tokenizer.length_ = std::max(tokenizer.length_, static_cast<std::size_t>(id) + 1);
  }
  return tokenizer;
}

std::optional<std::int64_t> Tokenizer::id_of(std::string_view piece) const {
  // The map's transparent hash and comparison allow this lookup without building a std::string.
  const auto found = vocab_.find(piece);
  if (found == vocab_.end()) return std::nullopt;
  return found->second;
}

std::string_view Tokenizer::piece(std::int64_t id) const {
  const auto found = pieces_.find(id);
  // The view points into pieces_ and must not outlive the tokenizer.
  return found == pieces_.end() ? std::string_view{} : std::string_view(found->second);
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
  std::string out;
  // Bytes C3 and A5 come as two pieces and only together form one character, so they wait here
  // until a text piece or the end.
  std::string pending;
  for (const std::int64_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= length_) continue;
    const std::string_view p = piece(id);
    // Skipped without flushing pending, so bytes on both sides of a special piece still join.
    if (is_special(p)) continue;
    if (const int byte = byte_of(p); byte >= 0) {
      pending.push_back(static_cast<char>(byte));
      continue;
    }
    out += text::utf8_lossy(pending);
    pending.clear();
    append_piece(out, p);
  }
  // Flushes bytes that no text piece followed.
  out += text::utf8_lossy(pending);
  return std::string(text::trim_unicode_space(out));
}

}  // namespace brisel_core::engines::tolmar::model
