// Deleted content overwritten in the file while a removal runs: the pages a deletion frees are
// zeroed rather than left readable in the file's free space. The removals of a person's data
// (a meeting, an expired meeting, an erasure, delete-everything, a voice) each hold one.
#pragma once

#include "database/connection.h"

namespace brisel_core::database {

// Turns secure_delete on for `c` for the guard's life and puts back what it was at its end, so a
// removal inside another keeps the outer one's setting. Best effort: a connection that refuses
// the pragma still deletes, only without overwriting.
class SecureDelete {
 public:
  explicit SecureDelete(Connection& c);
  ~SecureDelete();
  SecureDelete(const SecureDelete&) = delete;
  SecureDelete& operator=(const SecureDelete&) = delete;

 private:
  Connection& c_;
  bool was_on_;
};

}  // namespace brisel_core::database
