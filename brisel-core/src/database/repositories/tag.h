// Tags: at most one per meeting, named without regard to letter case; the first spelling stored
// is the one kept.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
};

}  // namespace brisel_core::database::repositories::tag
