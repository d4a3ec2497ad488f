#include "database/repositories/tag.h"

#include "text/unicode.h"

namespace brisel_core::database::repositories::tag {

std::string TagError::display() const {
  switch (kind_) {
    case Kind::EmptyName: return "A tag needs a name";
    case Kind::NameTaken: return "There is already a tag called \"" + name_ + "\"";
    case Kind::NotFound: return "Tag not found";
    case Kind::Database: return error_ ? error_->display() : std::string();
  }
  return {};
}

DbResult<std::optional<models::Tag>> TagsRepository::get(Pool& pool, std::string_view name) {
  const auto trimmed = text::trim_unicode_space(name);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The column's NOCASE collation finds the tag in any letter case.
  return (*conn)->fetch_optional<models::Tag>("SELECT * FROM tags WHERE name = ?", {trimmed}, models::Tag::from_row);
}

TagResult<models::Tag> TagsRepository::ensure(Pool& pool, std::string_view name) {
  const auto trimmed = text::trim_unicode_space(name);
  if (trimmed.empty()) return std::unexpected(TagError::empty_name());
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(TagError::database(conn.error()));
    auto inserted = (*conn)->execute("INSERT OR IGNORE INTO tags (name, created_at) VALUES (?, ?)", {trimmed, now_utc()});
    if (!inserted) return std::unexpected(TagError::database(inserted.error()));
  }
  auto found = get(pool, trimmed);
  if (!found) return std::unexpected(TagError::database(found.error()));
  if (!*found) return std::unexpected(TagError::not_found());
  return std::move(**found);
}

TagResult<std::optional<models::Tag>> TagsRepository::set_meeting_tag(Pool& pool, std::string_view meeting_id,
                                                                      const std::optional<std::string>& name) {
  std::optional<models::Tag> tag;
  if (name && !text::trim_unicode_space(*name).empty()) {
    auto ensured = ensure(pool, *name);
    if (!ensured) return std::unexpected(ensured.error());
    tag = std::move(*ensured);
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(TagError::database(conn.error()));
  auto changed = (*conn)->execute("UPDATE meetings SET tag = ?, updated_at = ? WHERE id = ?",
                                  {tag ? Value(tag->name) : Value(Null{}), now_utc(), meeting_id});
  if (!changed) return std::unexpected(TagError::database(changed.error()));
  // A tag created above stays: it may serve the next meeting.
  if (*changed == 0) return std::unexpected(TagError::database(DbError::row_not_found()));
  return tag;
}

}  // namespace brisel_core::database::repositories::tag
