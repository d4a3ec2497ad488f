/*
 * Stores vocabulary terms on two paths. A typed term is cleaned, compared with the stored ones in
 * any letter case and only then inserted; a learned correction goes straight into one upsert that
 * counts a repeated term up. Both readers sort by frequency and then by last use, so each recorded
 * correction moves its term forward for them. The typed path reports its own error type, which
 * wraps a database error where there is one.
 */
#include "database/repositories/dictionary.h"

#include <algorithm>

#include "text/unicode.h"
#include "text/uuid.h"

#include <sqlite3.h>

namespace brisel_core::database::repositories::dictionary {

std::string CreateTermError::display() const {
  switch (kind_) {
    case Kind::Empty: return "Type a word or name to add";
    case Kind::TooLong: return "A vocabulary entry can be at most " + std::to_string(kMaxTermChars) + " characters";
    case Kind::ControlCharacter: return std::string(kControlCharacterText);
    case Kind::Database: return "Failed to add the word: " + (error_ ? error_->display() : std::string());
  }
  return {};
}

// The cast matters for UTF-8: where char is signed, the lead byte 0xC3 of "æ" would be negative,
// count as below 0x20 and get the term refused. As unsigned it is 195 and passes, while 0x00 and
// 0x1B are caught and a tab (0x09) is let through.
bool has_control_character(std::string_view term) {
  return std::ranges::any_of(term, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && !(byte >= 0x09 && byte <= 0x0D);
  });
}

// White space is collapsed before the checks, so input of blanks alone counts as empty and surplus
// blanks don't use up the length. The limit counts characters, not bytes: 80 letters "æ" take 160
// bytes and still fit, 81 do not.
std::expected<std::string, CreateTermError> normalize_term(std::string_view term) {
  std::string joined = text::collapse_unicode_space(term);
  if (joined.empty()) return std::unexpected(CreateTermError::empty());
  if (has_control_character(joined)) return std::unexpected(CreateTermError::control_character());
  if (text::count_chars(joined) > kMaxTermChars) return std::unexpected(CreateTermError::too_long());
  return joined;
}

DbResult<std::vector<models::DictionaryEntry>> DictionaryRepository::list_all(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::DictionaryEntry>("SELECT * FROM dictionary ORDER BY frequency DESC, last_seen DESC", {},
                                                     models::DictionaryEntry::from_row);
}

namespace {

// A column name cannot be bound as a parameter, so it is spliced into the SQL: pass only fixed
// names, as create_term does with "id" and "term". The value is bound.
DbResult<models::DictionaryEntry> entry_where(Connection& conn, std::string_view column, std::string_view value) {
  const std::string sql = "SELECT * FROM dictionary WHERE " + std::string(column) + " = ?";
  return conn.fetch_one<models::DictionaryEntry>(sql, {value}, models::DictionaryEntry::from_row);
}

// Matches only SQLite's extended code for a UNIQUE violation; a NOT NULL or primary key violation
// has another code and stays an error for create_term.
bool unique_refused(const DbError& error) {
  return error.kind() == DbError::Kind::Database && error.code() == SQLITE_CONSTRAINT_UNIQUE;
}

}  // namespace

// The check and the insert don't share a transaction, so a term may appear between them; the
// UNIQUE rule on the table then decides, and the refused insert is answered with the row already
// there.
std::expected<models::DictionaryEntry, CreateTermError> DictionaryRepository::create_term(Pool& pool, std::string_view term) {
  auto normalized = normalize_term(term);
  if (!normalized) return std::unexpected(normalized.error());
  auto existing = list_all(pool);
  if (!existing) return std::unexpected(CreateTermError::database(existing.error()));
  // The table's NOCASE rule folds ASCII letters only; Æ and æ are the same term to the user too.
  const std::string wanted = text::to_lower(*normalized);
  for (auto& entry : *existing) {
    // With "Ærø" stored, typing "ÆRØ" gives "ærø" on both sides and answers the stored entry; its
    // frequency and last_seen do not move.
    if (text::to_lower(entry.term) == wanted) return std::move(entry);
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(CreateTermError::database(conn.error()));
  const std::string id = "dict-" + text::new_uuid_v4();
  const DateTimeUtc now = now_utc();
  auto inserted = (*conn)->execute(
      "INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen, misheard) VALUES (?, ?, 'manual', 1, ?, ?, NULL)",
      {id, *normalized, now, now});
  DbResult<models::DictionaryEntry> row = inserted ? entry_where(**conn, "id", id)
                                          : unique_refused(inserted.error())
                                              // Another writer stored the term meanwhile: theirs is the entry.
                                              ? entry_where(**conn, "term", *normalized)
                                              : DbResult<models::DictionaryEntry>(std::unexpected(inserted.error()));
  if (!row) return std::unexpected(CreateTermError::database(row.error()));
  return std::move(*row);
}

// A limit of 0 gives no terms, and SQLite reads a negative one as no limit.
DbResult<std::vector<std::string>> DictionaryRepository::top_terms(Pool& pool, std::int64_t limit) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<std::string>("SELECT term FROM dictionary ORDER BY frequency DESC, last_seen DESC LIMIT ?", {limit},
                                         [](const Row& r) { return r.text("term"); });
}

// The term is stored as passed, without normalize_term. On a conflict `frequency` is the stored
// count and `excluded` the row that could not be inserted: a term at 3 goes to 4, and the new id
// made for this call is dropped.
DbResult<void> DictionaryRepository::record_correction(Pool& pool, std::string_view term, std::string_view misheard,
                                                       std::string_view source) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const DateTimeUtc now = now_utc();
  auto done = (*conn)->execute(
      "INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen, misheard) VALUES (?, ?, ?, 1, ?, ?, ?) "
      "ON CONFLICT(term) DO UPDATE SET frequency = frequency + 1, last_seen = excluded.last_seen, source = excluded.source, "
      "misheard = excluded.misheard",
      {"dict-" + text::new_uuid_v4(), term, source, now, now, misheard});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace brisel_core::database::repositories::dictionary
