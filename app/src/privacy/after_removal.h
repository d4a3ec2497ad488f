// Every place where the program keeps, shows or will send a meeting's words, and who clears it when
// an erasure, a single delete or delete-everything acts on the meeting. The removal answers only
// once all of them are done; what must stay is counted, and the erasure is then not complete.
//
//   the meeting's rows                  the run or the delete, one transaction per meeting
//                                       (settings/privacy/erasure_session.h); held meetings never
//   its folder, held audio and          recording/meeting_places.h: removed with the meeting, moved
//   per-source audio                    when an erasure renames its folder
//   work in flight that writes, sends   sync/meeting_work.h: each holds the meeting's claim and writes
//   or shows its words                  under its write; the removal stops them and waits first
//   webhook deliveries awaiting retry   their rows are scrubbed or deleted with the meeting; an
//                                       attempt sends the row as stored when it sends
//   tags and send rules                 the erasure takes a tag naming the person off its meetings
//   copies of the database kept at      counted by the erasure when their bytes hold the name
//   start-up
//   staged exports in the cache folder  below: emptied
//   files opened with the program,      below: delete-everything empties the inbox, an erasure
//   waiting in the import inbox         takes the files named after the person
//   the clipboard the program holds     below: cleared when it names the person (an erasure)
//   notifications on screen             below: those of the meetings acted on are closed
//   the pages' own copies               below: the pages drop them (privacy/page_copies.h)
//   where a recording's folder went,    below: delete-everything removes it, an erasure drops the
//   kept for a start after a kill       entries naming the person, the single delete the meeting's
//   (audio/recording/followed_record.h)
//   the calendar event carried for the  below: dropped when it names the person (an erasure), or by
//   next recording, which its save      delete-everything
//   stores with its attendees
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::privacy::after_removal {

struct Removal {
  std::vector<std::string> meeting_ids{};  // the meetings acted on: deleted or changed
  bool everything = false;                 // delete-everything: every meeting that is not held
  std::optional<std::string> name{};       // an erasure: the person's name as typed
  std::vector<std::string> folders{};      // the folders of the meetings acted on, as their rows named them
};

// The places outside the meetings' rows and files, cleared after the removal; answers how many
// could not be (counted among the folders left).
std::uint64_t clear(shell::AppHandle& app, const Removal& removal);

}  // namespace app_lib::privacy::after_removal
