// Tags: at most one per meeting, named without regard to letter case; the first spelling stored
// is the one kept.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/models/tag.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::tag {

// Why a tag operation failed; display() is the text the pages show.
class TagError {
 public:
  enum class Kind { EmptyName, NameTaken, NotFound, Database };

  static TagError empty_name() { return TagError(Kind::EmptyName, {}, std::nullopt); }
  // A rename would give the tag the name another tag has.
  static TagError name_taken(std::string name) { return TagError(Kind::NameTaken, std::move(name), std::nullopt); }
  static TagError not_found() { return TagError(Kind::NotFound, {}, std::nullopt); }
  static TagError database(DbError error) { return TagError(Kind::Database, {}, std::move(error)); }

  Kind kind() const { return kind_; }
  // "A tag needs a name", "There is already a tag called "<name>"", "Tag not found", or the SQL
  // layer's own text.
  std::string display() const;

 private:
  TagError(Kind kind, std::string name, std::optional<DbError> error) : kind_(kind), name_(std::move(name)), error_(std::move(error)) {}
  Kind kind_;
  std::string name_;
  std::optional<DbError> error_;
};

template <typename T>
using TagResult = std::expected<T, TagError>;

struct TagsRepository {
  // The tag named `name` (trimmed; any letter case), or nothing.
  static DbResult<std::optional<models::Tag>> get(Pool& pool, std::string_view name);
  // The tag named `name` (trimmed), created when no tag has that name in any letter case.
  static TagResult<models::Tag> ensure(Pool& pool, std::string_view name);
  // Sets the meeting's tag (ensured first), or clears it when `name` is absent or blank; the
  // tag now set, nothing when cleared. A missing meeting fails with the row-not-found error.
  static TagResult<std::optional<models::Tag>> set_meeting_tag(Pool& pool, std::string_view meeting_id,
                                                              const std::optional<std::string>& name);
  // Every tag, oldest first, ties by name.
  static DbResult<std::vector<models::Tag>> list(Pool& pool);
  // Gives the tag `from` the name `to` (trimmed), in every meeting and destination rule that has it
  // (the references cascade); a change of letter case only is allowed. Fails with EmptyName before
  // any lookup, NotFound, or NameTaken naming the other tag's stored name.
  static TagResult<models::Tag> rename(Pool& pool, std::string_view from, std::string_view to);
  // True when a tag named `name` (trimmed, any letter case) was deleted; its meetings become
  // untagged and its destination rule is cleared.
  static DbResult<bool> remove(Pool& pool, std::string_view name);
};

}  // namespace brisel_core::database::repositories::tag
