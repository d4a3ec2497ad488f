// Brings a database's schema forward with the program's migrations, keeping a ledger of what was
// applied and refusing databases whose ledger does not match the program.
#pragma once

#include <span>

#include "database/connection.h"
#include "database/migrations.h"

namespace brisel_core::database {

// The ledger's table name.
inline constexpr std::string_view kLedgerTable = "_brisel_migrations";

// Applies every migration the ledger lacks, in order, each in its own transaction with its ledger
// row. Refuses a ledger that names a version the program lacks, a changed script, or a
// half-applied version.
DbResult<void> run_migrations(Connection& connection, std::span<const Migration> migrations);

// SHA-384 of the script's bytes, as stored in the ledger.
Bytes migration_checksum(std::string_view script);

}  // namespace brisel_core::database
