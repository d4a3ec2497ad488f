// The Danish model's vocabulary: piece texts to ids for the decoder prompt, and ids back to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engines/tolmar/error.h"

namespace brisel_core::engines::tolmar::model {

class Tokenizer {
 public:
  // Reads `model` -> `vocab` of a "tokenizer.json". Ids must lie in 0..2,147,483,647.
  static std::expected<Tokenizer, Error> load(const std::filesystem::path& file);
  // The same from the file's text.
  static std::expected<Tokenizer, Error> parse(std::string_view json);

  // The id of a piece, if the vocabulary has it.
  std::optional<std::int64_t> id_of(std::string_view piece) const;
  // Largest id + 1 (0 for an empty vocabulary); ids no piece names read as the empty text.
  std::size_t table_length() const { return length_; }
  std::string_view piece(std::int64_t id) const;

  // The text of generated ids: special pieces skipped, byte pieces gathered into UTF-8 (invalid
  // sequences become U+FFFD), U+2581 as a space, trimmed. Never fails.
  std::string decode(std::span<const std::int64_t> ids) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> vocab_;
  // Held sparse: its memory follows the entries read, whatever the largest id.
  std::unordered_map<std::int64_t, std::string> pieces_;
  std::size_t length_ = 0;
};

}  // namespace brisel_core::engines::tolmar::model
