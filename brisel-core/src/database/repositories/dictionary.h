// The vocabulary: terms that bias recognition, most used first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/dictionary_entry.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::dictionary {

// The longest term, in characters.
inline constexpr std::size_t kMaxTermChars = 80;

// Why a term was not added; display() is the text the pages show.
class CreateTermError {
 public:
  enum class Kind { Empty, TooLong, ControlCharacter, Database };
  static CreateTermError empty() { return CreateTermError(Kind::Empty, std::nullopt); }
  static CreateTermError too_long() { return CreateTermError(Kind::TooLong, std::nullopt); }
  static CreateTermError control_character() { return CreateTermError(Kind::ControlCharacter, std::nullopt); }
  static CreateTermError database(DbError error) { return CreateTermError(Kind::Database, std::move(error)); }

  Kind kind() const { return kind_; }
  // "Type a word or name to add", "A vocabulary entry can be at most 80 characters",
  // kControlCharacterText, or "Failed to add the word: " and the SQL layer's text.
  std::string display() const;

 private:
  CreateTermError(Kind kind, std::optional<DbError> error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<DbError> error_;
};

// Why a term holding a control character is refused, on add and on rename alike.
inline constexpr std::string_view kControlCharacterText = "A vocabulary entry cannot contain control characters";

// Whether `term` holds a C0 control character other than the white space the add splits at (tab,
// line feed, vertical tab, form feed, carriage return). A NUL would cut the recognition prompt
// short where it stands; the others are nothing anyone says.
bool has_control_character(std::string_view term);

// The term as it is stored: split at white space and joined with single blanks; empty, holding a
// control character, or longer than kMaxTermChars characters fails.
std::expected<std::string, CreateTermError> normalize_term(std::string_view term);

struct DictionaryRepository {
  // Every term, highest frequency first, then most recently seen.
  static DbResult<std::vector<models::DictionaryEntry>> list_all(Pool& pool);
  // Adds a term from the settings page: normalised (normalize_term), and answered unchanged when
  // an entry already holds it in any letter case (full Unicode lower-casing), also when another
  // writer stored it between the check and the insert.
  static std::expected<models::DictionaryEntry, CreateTermError> create_term(Pool& pool, std::string_view term);
  // At most `limit` terms in the order of list_all.
  static DbResult<std::vector<std::string>> top_terms(Pool& pool, std::int64_t limit);
  // One learned contribution: a new entry, or one more use of the entry that holds the term
  // without regard to ASCII case (its own letter case, id and first_seen stay; source and
  // misheard take the new values).
  static DbResult<void> record_correction(Pool& pool, std::string_view term, std::string_view misheard, std::string_view source);
};

}  // namespace brisel_core::database::repositories::dictionary
