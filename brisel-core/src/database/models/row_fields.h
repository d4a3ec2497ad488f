// Reads a record's fields from a row in field order and keeps the first failure, so that each
// from_row reads as the list of its fields and never returns a half-filled record.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "database/connection.h"

namespace brisel_core::database::models {

class RowFields {
 public:
  explicit RowFields(const Row& row) : row_(row) {}

  // Reads `column` with one of Row's readers into `field`, unless an earlier field failed.
  template <typename T>
  RowFields& read(T& field, DbResult<T> (Row::*reader)(std::string_view) const, std::string_view column) {
    if (error_) return *this;
    auto value = (row_.*reader)(column);
    if (value) field = std::move(*value);
    else error_ = std::move(value.error());
    return *this;
  }

  // The record, or the first field's failure.
  template <typename T>
  DbResult<T> finish(T&& record) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(record);
  }

  const Row& row() const { return row_; }

 private:
  const Row& row_;
  std::optional<DbError> error_;
};

}  // namespace brisel_core::database::models
