/*
 * Answers both correction calls without doing any learning: comparing a line gives an empty list,
 * and recording a pair writes a debug line and leaves the pool untouched.
 */
#include "dictionary/correction_stand_ins.h"

#include "log/log.h"

namespace brisel_core::dictionary::correction {

std::vector<Correction> line_edit_corrections(std::string_view, std::string_view, bool) { return {}; }

}  // namespace brisel_core::dictionary::correction

namespace brisel_core::dictionary {

void contribute_correction(database::Pool&, std::string_view, std::string_view, std::string_view) {
  log::debug("brisel_core::dictionary", "Learning from corrections is not part of this build");
}

}  // namespace brisel_core::dictionary
