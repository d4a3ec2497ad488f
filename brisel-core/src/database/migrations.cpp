#include "database/migrations.h"

#include <array>

namespace brisel_core::database {
namespace {

// Filled in with the schema.
constexpr std::array<Migration, 0> kMigrations{};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

}  // namespace brisel_core::database
