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

DbResult<std::vector<models::Tag>> TagsRepository::list(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::Tag>("SELECT * FROM tags ORDER BY created_at ASC, name ASC", {}, models::Tag::from_row);
}

TagResult<models::Tag> TagsRepository::rename(Pool& pool, std::string_view from, std::string_view to) {
  const std::string target(text::trim_unicode_space(to));
  if (target.empty()) return std::unexpected(TagError::empty_name());
  auto found = get(pool, from);
  if (!found) return std::unexpected(TagError::database(found.error()));
  if (!*found) return std::unexpected(TagError::not_found());
  const models::Tag& tag = **found;
  if (!text::equals_ignoring_ascii_case(tag.name, target)) {
    auto other = get(pool, target);
    if (!other) return std::unexpected(TagError::database(other.error()));
    if (*other) return std::unexpected(TagError::name_taken((*other)->name));
  }
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(TagError::database(conn.error()));
    // The references in meetings and destinations follow through ON UPDATE CASCADE, except on a
    // change of letter case only: SQLite compares the old and new key under the column's NOCASE
    // collation, finds them equal and cascades nothing, so the new spelling is written into the
    // references here (leaving `meetings.updated_at` alone, as the cascade does). A tag created
    // meanwhile under the new name makes the update fail on the primary key, which is the answer.
    auto changed = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
      if (auto renamed = c.execute("UPDATE tags SET name = ? WHERE name = ?", {target, tag.name}); !renamed) {
        return std::unexpected(renamed.error());
      }
      if (tag.name == target || !text::equals_ignoring_ascii_case(tag.name, target)) return {};
      for (std::string_view sql : {"UPDATE meetings SET tag = ? WHERE tag = ?", "UPDATE webhooks SET auto_tag = ? WHERE auto_tag = ?"}) {
        if (auto followed = c.execute(sql, {target, tag.name}); !followed) return std::unexpected(followed.error());
      }
      return {};
    });
    if (!changed) return std::unexpected(TagError::database(changed.error()));
  }
  auto renamed = get(pool, target);
  if (!renamed) return std::unexpected(TagError::database(renamed.error()));
  if (!*renamed) return std::unexpected(TagError::not_found());
  return std::move(**renamed);
}

DbResult<bool> TagsRepository::remove(Pool& pool, std::string_view name) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM tags WHERE name = ?", {text::trim_unicode_space(name)});
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted > 0;
}

}  // namespace brisel_core::database::repositories::tag
