#include "database/repositories/dictionary.h"

#include "text/unicode.h"

namespace brisel_core::database::repositories::dictionary {

std::string CreateTermError::display() const {
  switch (kind_) {
    case Kind::Empty: return "Type a word or name to add";
    case Kind::TooLong: return "A vocabulary entry can be at most " + std::to_string(kMaxTermChars) + " characters";
    case Kind::Database: return "Failed to add the word: " + (error_ ? error_->display() : std::string());
  }
  return {};
}

std::expected<std::string, CreateTermError> normalize_term(std::string_view term) {
  std::string joined = text::collapse_unicode_space(term);
  if (joined.empty()) return std::unexpected(CreateTermError::empty());
  if (text::count_chars(joined) > kMaxTermChars) return std::unexpected(CreateTermError::too_long());
  return joined;
}

DbResult<std::vector<models::DictionaryEntry>> DictionaryRepository::list_all(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::DictionaryEntry>("SELECT * FROM dictionary ORDER BY frequency DESC, last_seen DESC", {},
                                                     models::DictionaryEntry::from_row);
}

}  // namespace brisel_core::database::repositories::dictionary
