// The schema migrations the program carries, oldest first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brisel_core::database {

struct Migration {
  std::int64_t version;          // YYYYMMDDhhmmss of its making; the order of application
  std::string_view description;  // stored in the ledger
  std::string_view script;       // one or more statements, run in one transaction
};

// Every migration, in ascending order of version. A released migration never changes: the
// ledger of every database that applied it holds its script's checksum.
std::span<const Migration> migrations();

}  // namespace brisel_core::database
